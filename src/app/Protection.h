// The program protection on the command line: which commands are
// protected, and the password asked at the terminal (not echoed, three
// tries a run) or read from the first line of standard input with
// --password-stdin.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>

namespace tarvio::app {

// Adds --password-stdin to every protected command that is registered.
void AddProtectionOptions(CLI::App& root);

// After the command line was parsed and the context started: loads the
// machine's access record (a damaged one is reported and protects
// nothing), then checks the whole program and the chosen command's
// function. 0 when the command may run, else its exit code after saying
// why. firmwareMode: the line is the firmware mode ("tarvio FILE.hex").
int CheckCommandAccess(const CLI::App& root, bool firmwareMode);

// For a command that checks a right itself (access set and clear): true
// when it may go on; otherwise it said why and the command ends with exit 1.
// Commands protected in one of their forms ("config import --store",
// "lintable write") are listed with that form and checked before they run.
bool RequireRight(uint32_t right, const std::string& command);

// The current password for a command that asks for it itself (tarvio
// access): the same prompt and --password-stdin.
void UsePasswordStdin(bool on);

}  // namespace tarvio::app
