// The subcommands of the tarvio program. Each group registers its
// subcommands on the parser; a subcommand's callback stores the action to run
// once the application context is up.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace tarvio::app {

// Exit codes of every command. A job that a stop request (Ctrl+C,
// SIGTERM) cut off ends with StoppedExitCode (Interrupt.h).
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the job failed: the reason is on stderr
constexpr int kExitUsage = 2;   // the command line is wrong; nothing was done

// An action returns one of the exit codes.
using TAction = std::function<int()>;

// Every Register function adds its subcommands to app and, when one of them
// is chosen, sets action.
void RegisterPortsCommands(CLI::App& app, TAction& action);
void RegisterSettingsCommands(CLI::App& app, TAction& action);
void RegisterConfigCommands(CLI::App& app, TAction& action);
void RegisterConfigFileCommands(CLI::App& app, TAction& action);
void RegisterScriptCommands(CLI::App& app, TAction& action);
// `tarvio script package ...`, registered under the script command.
void RegisterScriptPackageCommands(CLI::App& script, TAction& action);
void RegisterLinkCommands(CLI::App& app, TAction& action);
void RegisterInstrumentCommands(CLI::App& app, TAction& action);
void RegisterMemoryCommands(CLI::App& app, TAction& action);
void RegisterConsoleCommands(CLI::App& app, TAction& action);
void RegisterMenuCommands(CLI::App& app, TAction& action);
void RegisterServicesCommands(CLI::App& app, TAction& action);
// Sends file by e-mail from the command line (the settings asked on a
// terminal); to empty: the maker's support. The exit code.
int MailFile(const std::string& file, const std::string& subject, const std::string& to);
void RegisterQxdbCommands(CLI::App& app, TAction& action);

// `tarvio menu --offline ID`: the off-line menu of the description database.
int PrintOfflineMenu(const std::string& id, bool values, const std::string& itemPath);
void RegisterTableCommands(CLI::App& app, TAction& action);
void RegisterRecordCommands(CLI::App& app, TAction& action);
void RegisterMsrCommands(CLI::App& app, TAction& action);
void RegisterFirmwareCommands(CLI::App& app, TAction& action);
void RegisterEepromCommands(CLI::App& app, TAction& action);
void RegisterRtcCommands(CLI::App& app, TAction& action);
void RegisterWorkspaceCommands(CLI::App& app, TAction& action);
void RegisterMsfCommands(CLI::App& app, TAction& action);
void RegisterAccessCommands(CLI::App& app, TAction& action);
// tarvio dio read|write; makes "sim:card" card names available to every command.
void RegisterDioCommands(CLI::App& app, TAction& action);
void RegisterGpibCommands(CLI::App& app, TAction& action);
// The firmware mode of the command line: arguments that are not a command
// but a file and the options RUN and NORUN (after '-' or '/'). Sets action
// for a valid ".hex" file and returns -1; returns an exit code after
// printing why the line cannot be used; returns -1 without action when the
// line is one of the commands.
int FirmwareCommandLine(const CLI::App& app, int argc, char** argv, TAction& action);

}  // namespace tarvio::app
