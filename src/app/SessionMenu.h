// A session's menu on the command line: read whole with the terminal's
// progress bar, and its edits stored: the passes with the progress bar and a clean stop on Ctrl+C (the write under way
// completes; nothing is half written), the instrument's menu access renewed
// around them when it was opened, and what a changed address or rate means
// for the next command.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "access/MenuAccess.h"
#include "app/LinkOptions.h"
#include "config/SessionConfig.h"
#include "link/QXComm.h"

namespace tarvio::app {

// Reads the whole menu through the configuration's one read step with a
// progress bar; Ctrl+C stops it cleanly. tick runs between the steps (the
// menu access is renewed there). 0 or the exit code after saying why.
int ReadWholeMenuOrPrint(config::TSessionConfig& config, const std::function<void()>& tick = {});

using config::TStoreRun;

// Stores item (nullptr: every edit) through the configuration's one store
// sequence with the terminal's progress bar; Ctrl+C or SIGTERM stops it
// (stopped). access and prompt may be null (no menu access opened).
TStoreRun RunStore(config::TSessionConfig& config, config::TMItem* item, access::TMenuAccess* access,
                   access::IMenuAccessPrompt* prompt, std::vector<std::string>* notStored);

// The connection followed a new address or rate while storing: says which
// options the next command needs.
void PrintNewLinkParameters(const link::TQXComm& comm, const TLinkOptions& link);

}  // namespace tarvio::app
