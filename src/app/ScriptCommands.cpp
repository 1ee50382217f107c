#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <iostream>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/common/FirmwareStart.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/UserInterface.h"
#include "firmware/HexImage.h"
#include "firmware/Upload.h"
#include "script/Host.h"
#include "script/Program.h"
#include "script/statements/TerminalFront.h"
#include "sim/Embedded.h"

namespace tarvio::app {

namespace {

// A command-line parameter is a number when it reads as one, else text.
script::TValue ParamValue(const std::string& text) {
  script::TValue v;
  if (script::ParseNumber(text, v)) return v;
  return script::TValue::Str(text);
}

// One report line per error: line breaks inside a message become blanks.
std::string OneLine(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i] == '\n' || s[i] == '\r' ? ' ' : s[i];
  }
  return out;
}

// QXUPLOAD on the command line: the upload procedure with the remembered
// upload settings changed by the script's arguments, the EEPROM backup and
// restore of the firmware command, and the steps on stderr unless silent.
class TScriptUploader : public script::IScriptUploader, public firmware::IUploadObserver {
 public:
  int32_t Upload(script::TUploadRequest& r) override {
    firmware::THexImage hex;
    std::string message;
    if (!firmware::LoadHexFile(hex, r.hexFile, false, core::App().DataFolder, &message))
      return std::filesystem::exists(r.hexFile) ? firmware::code::HexError : firmware::code::HexMissing;
    firmware::TUploadParams params = LoadUploadParams();
    params.hexFile = r.hexFile;
    params.port = r.port;
    params.currRate = r.currentRate;
    params.uploadRate = r.uploadRate;
    params.deviceMode = r.deviceMode;
    params.deviceId = r.address;
    params.chipType = r.chipType;
    params.actionFilter = r.actionFlags;
    firmware::TUploadImage image;
    image.bytes.assign(hex.Bytes().begin(), hex.Bytes().end());
    image.maxFrame = hex.MaxFrame();
    image.phase2 = hex.Phase2Commands();
    firmware::TUploadOptions options;
    options.secondary = r.secondaryChip;
    options.tarvioCable = IsTarvioCable(r.port);
    options.observer = r.silent ? nullptr : this;
    options.eeprom = UploadEepromHooks();
    firmware::TUploader uploader(params, std::move(image), options);
    uploader.SetBackupFile(r.backupFile.empty() ? params.eeBackupDir : r.backupFile);
    const int32_t rc = uploader.Run();
    r.backupFile = uploader.BackupFile();
    return rc;
  }
  void StepMarked(firmware::TStep step, firmware::TStepMark mark) override {
    if (mark == firmware::TStepMark::Running && step != firmware::TStep::Done)
      std::fprintf(stderr, "upload step %d: %s\n", static_cast<int>(step), firmware::StepName(step));
    else if (mark == firmware::TStepMark::Failed)
      std::fprintf(stderr, "upload step %d: %s failed\n", static_cast<int>(step), firmware::StepName(step));
  }
  bool Progress(firmware::TStep, uint64_t, uint64_t) override { return core::UI().SetWaitPosition(0); }
};

// Ctrl+C stops the running script before its next statement; a second
// Ctrl+C ends the program. A signal handler reaches the runner only
// through this one pointer.
std::atomic<script::TRunner*> gRunner{nullptr};

void OnInterrupt(int signal) {
  script::TRunner* r = gRunner.load();
  if (!r || r->StopRequested()) EndBySignal(signal);
  r->RequestStop();
}

}  // namespace

void RegisterScriptCommands(CLI::App& app, TAction& action) {
  auto* script = app.add_subcommand("script", "Compile, check and run scripts");
  script->require_subcommand(1);
  RegisterScriptPackageCommands(*script, action);

  auto* run = script->add_subcommand("run", "Run a script and print its result");
  static std::string runFile;
  static std::vector<std::string> runParams;
  static std::vector<std::string> follow;
  static bool yes = false, no = false;
  static std::string defaultPort;
  run->add_option("file", runFile, "Script file (.qxs, or enciphered .qxsc)")->required();
  run->add_option("params", runParams, "Values of the script's parameters, in order");
  auto* yesFlag = run->add_flag("--yes", yes, "Answer every question with yes");
  run->add_flag("--no", no, "Answer every question with no")->excludes(yesFlag);
  run->add_option("--follow", follow,
                  "Answer the script's next page by following this target (e.g. value:42); repeat for "
                  "later pages")
      ->allow_extra_args(false);
  run->add_option("--port", defaultPort,
                  "Port of instrument statements that name none (a device, or sim:PROFILE for a simulated "
                  "instrument)");
  run->callback([&action] {
    action = [] {
      if (auto* term = dynamic_cast<core::TTerminalUI*>(&core::UI())) {
        if (yes) term->ForceAnswer(core::TAnswer::Yes);
        else if (no) term->ForceAnswer(core::TAnswer::No);
      }
      const bool interactive = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
      script::statements::TTerminalFront front(follow, interactive, std::cin, std::cout);
      script::TRunContext context;
      context.front = &front;
      context.defaultPort = defaultPort;
      // "sim:PROFILE" ports open a simulated line inside the program.
      context.resolvePort = [](const std::string& port) { return sim::ResolvePort(port); };
      TScriptUploader uploader;
      context.uploader = &uploader;
      for (const auto& p : runParams) context.params.push_back(ParamValue(p));
      const auto slash = runFile.find_last_of('/');
      context.scriptFolder = slash == std::string::npos ? "./" : runFile.substr(0, slash + 1);
      script::TRunner runner(context);
      try {
        runner.Load(runFile);
      } catch (const core::EQXError& e) {
        std::cerr << e.what() << "\n";
        return 1;
      }
      gRunner = &runner;
      int rc = 0;
      {
        const TInterruptGuard interrupt(OnInterrupt, true);
        try {
          const auto result = runner.Run();
          if (runner.StopRequested()) {
            std::cerr << "Script stopped.\n";
            rc = StoppedExitCode();
          } else {
            std::cout << script::DisplayText(result) << "\n";
          }
        } catch (const core::ESilentAbort&) {
          rc = kExitFailed;  // shown already (a connect that failed)
        } catch (const std::exception& e) {
          std::cerr << e.what() << "\n";
          rc = kExitFailed;
        }
      }
      gRunner = nullptr;
      return rc;
    };
  });

  auto* check = script->add_subcommand("check", "Compile scripts and report their errors");
  static std::vector<std::string> checkFiles;
  check->add_option("files", checkFiles, "Script files")->required();
  check->callback([&action] {
    action = [] {
      int rc = 0;
      for (const auto& f : checkFiles) {
        script::TQXProgram program;
        try {
          program.LoadFromFile(f);
        } catch (const core::EQXError&) {
          // A file that cannot be read has no line or column; an error in
          // an included file is reported in that file.
          const auto& pos = program.ErrorPos();
          std::cout << (pos.FileName.empty() ? f : pos.FileName) << ":";
          if (pos.Line > 0) std::cout << pos.Line << ":" << (pos.Column > 0 ? std::to_string(pos.Column) + ":" : "");
          std::cout << " " << OneLine(program.ErrorText()) << "\n";
          rc = 1;
        }
      }
      return rc;
    };
  });

  auto* eval = script->add_subcommand("eval", "Evaluate one expression and print its value");
  static std::string expression;
  eval->add_option("expression", expression, "The expression")->required();
  eval->callback([&action] {
    action = [] {
      script::TQXProgram program;
      try {
        program.CompileExpression(expression);
      } catch (const core::EQXError& e) {
        std::cerr << e.what() << "\n";
        return 1;
      }
      // Outside a script nothing resolves names or foreign functions: an
      // expression that needs them has no value.
      if (!program.Names().empty() || !program.UnresolvedFunctions().empty()) {
        std::string unknown;
        for (const auto& n : program.Names()) unknown += (unknown.empty() ? "" : ", ") + n;
        for (const auto& f : program.UnresolvedFunctions()) unknown += (unknown.empty() ? "" : ", ") + f + "()";
        std::cerr << "tarvio: unknown names in the expression: " << unknown << "\n";
        return 1;
      }
      try {
        std::cout << script::DisplayText(program.EvaluateExpression(false)) << "\n";
      } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return kExitFailed;
      }
      return 0;
    };
  });

  auto* list = script->add_subcommand("list", "Print the listing of a script");
  static std::string listFile;
  list->add_option("file", listFile, "Script file")->required();
  list->callback([&action] {
    action = [] {
      script::TQXProgram program;
      try {
        program.LoadFromFile(listFile);
      } catch (const core::EQXError& e) {
        std::cerr << e.what() << "\n";
        return 1;
      }
      std::cout << program.ListingText();
      return 0;
    };
  });
}

}  // namespace tarvio::app
