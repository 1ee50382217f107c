// The tarvio command-line program: the same start-up and shutdown order as
// the window program, without windows.
#include <csignal>
#include <iostream>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/Protection.h"
#include "app/common/ScriptRun.h"
#include "config/Qxdb.h"
#include "config/RsDb.h"
#include "config/TextDb.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "script/Definitions.h"
#include "script/Host.h"
#include "script/statements/Statements.h"

namespace {

tarvio::core::TTerminalUI gTerminal;

void OnInterrupt(int signal) {
  // Ctrl+C or SIGTERM stops long work that allows it; a second one, or one
  // while nothing can be stopped, ends the program.
  static volatile sig_atomic_t count = 0;
  count = count + 1;
  if (count > 1 || !gTerminal.WaitShown()) tarvio::app::EndBySignal(signal);
  gTerminal.RequestStop();
}

std::string VersionText() {
  const auto v = tarvio::core::ProgramVersion();
  return "tarvio " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.release) + "." + std::to_string(v.build);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvio;
  core::SetBackgroundThread(false);
  core::SetUI(&gTerminal);

  CLI::App cli{"Tarvio: control program for QX panel meters, process indicators and transducers"};
  cli.set_version_flag("--version", VersionText());
  cli.require_subcommand(0, 1);
  app::TAction action;
  app::RegisterPortsCommands(cli, action);
  app::RegisterSettingsCommands(cli, action);
  app::RegisterConfigCommands(cli, action);
  app::RegisterConfigFileCommands(cli, action);
  app::RegisterScriptCommands(cli, action);
  app::RegisterLinkCommands(cli, action);
  app::RegisterInstrumentCommands(cli, action);
  app::RegisterMemoryCommands(cli, action);
  app::RegisterConsoleCommands(cli, action);
  app::RegisterMenuCommands(cli, action);
  app::RegisterServicesCommands(cli, action);
  app::RegisterQxdbCommands(cli, action);
  app::RegisterTableCommands(cli, action);
  app::RegisterRecordCommands(cli, action);
  app::RegisterMsrCommands(cli, action);
  app::RegisterFirmwareCommands(cli, action);
  app::RegisterEepromCommands(cli, action);
  app::RegisterRtcCommands(cli, action);
  app::RegisterWorkspaceCommands(cli, action);
  app::RegisterMsfCommands(cli, action);
  app::RegisterAccessCommands(cli, action);
  app::RegisterDioCommands(cli, action);
  app::RegisterGpibCommands(cli, action);
  app::AddProtectionOptions(cli);

  // "tarvio FILE.hex [/NORUN]": the firmware mode of the program's command line.
  if (const int rc = app::FirmwareCommandLine(cli, argc, argv, action); rc >= 0) return rc;
  const bool firmwareMode = static_cast<bool>(action);
  if (!action) {
    try {
      cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      // --help and --version end here too; anything else is a usage error,
      // whatever code the parser has for it.
      return cli.exit(e) == 0 ? app::kExitOk : app::kExitUsage;
    }
  }
  if (!action) {
    std::cout << cli.help();
    return 0;
  }

  script::InstallDefinitionsCheck();
  script::statements::RegisterAll(script::DefaultHost());
  auto& context = core::App();
  if (!context.Initialize("Tarvio.lng", "Tarvio")) {
    context.Finalize();
    return 1;
  }
  // The menu-text and RS-function databases load at start, so a broken file is reported now.
  config::TextDb();
  config::Rsdb();
  config::Qxdb();
  // The program's password protection: the whole program and the command's function.
  if (const int rc = app::CheckCommandAccess(cli, firmwareMode)) {
    context.Finalize();
    return rc;
  }
  const app::TInterruptGuard interrupt(OnInterrupt);
  int rc = 0;
  try {
    rc = action();
  } catch (const core::ESilentAbort&) {
    rc = app::kExitFailed;
  } catch (const std::exception& e) {
    // The global handler: log the message with its kinds and show it.
    app::LogShownError(e);
    core::UI().ShowError(e.what());
    rc = app::kExitFailed;
  }
  context.Finalize();
  return rc;
}
