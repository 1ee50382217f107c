/*
 * Registers the script subcommands: run, check, eval and list here, plus those from
 * RegisterScriptLibCommands and RegisterScriptPackageCommands. Each callback only stores an action
 * in the caller's TAction, and that action reads the static option variables the parser filled.
 * run builds a run context from the options, remembers the file, and runs it under an interrupt
 * guard whose handler reaches the runner through gRunner. It then maps the outcome to an exit
 * code. check, eval and list compile without running and print errors, a value or a listing.
 */
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/common/ScriptRun.h"
#include "app/ScriptLibCommands.h"
#include "app/common/FirmwareStart.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/UserInterface.h"
#include "script/Host.h"
#include "script/Program.h"
#include "script/statements/TerminalFront.h"

namespace tarvio::app {

namespace {

// A command-line parameter is a number when it reads as one, else text.
script::TValue ParamValue(const std::string& text) {
  script::TValue v;
  // Example: "42" becomes a number and "abc" a string.
  if (script::ParseNumber(text, v)) return v;
  return script::TValue::Str(text);
}

// One report line per error: line breaks inside a message become blanks.
std::string OneLine(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A CR LF pair becomes one blank: the CR is skipped and the LF replaced. "a\r\nb" gives "a b".
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i] == '\n' || s[i] == '\r' ? ' ' : s[i];
  }
  return out;
}

// Ctrl+C stops the running script before its next statement; a second
// Ctrl+C ends the program. A signal handler reaches the runner only
// through this one pointer.
std::atomic<script::TRunner*> gRunner{nullptr};

void OnInterrupt(int signal) {
  // On the first Ctrl+C no stop is pending, so the runner is asked to stop. With a stop already
  // pending, or with no runner, the signal ends the program.
  script::TRunner* r = gRunner.load();
  if (!r || r->StopRequested()) EndBySignal(signal);
  r->RequestStop();
}

}  // namespace

void RegisterScriptCommands(CLI::App& app, TAction& action) {
  auto* script = app.add_subcommand("script", "Compile, check and run scripts");
  script->require_subcommand(1);
  RegisterScriptLibCommands(*script, action);
  RegisterScriptPackageCommands(*script, action);

  auto* run = script->add_subcommand("run", "Run a script and print its result");
  static std::string runFile;
  static std::vector<std::string> runParams;
  static std::vector<std::string> follow;
  static bool yes = false, no = false;
  static std::string defaultPort;
  run->add_option("file", runFile,
                  "Script file (.qxs, or enciphered .qxsc); none: the file run last (the LastScriptFile setting)");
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
      // Forced answers apply only when the user interface is the terminal one.
      if (auto* term = dynamic_cast<core::TTerminalUI*>(&core::UI())) {
        if (yes) term->ForceAnswer(core::TAnswer::Yes);
        else if (no) term->ForceAnswer(core::TAnswer::No);
      }
      // The run is interactive only when both stdin and stdout are terminals.
      const bool interactive = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
      script::statements::TTerminalFront front(follow, interactive, std::cin, std::cout);
      // No file: the one run last, from here or from the desktop program's shell.
      const std::string file = runFile.empty() ? LastScriptFile() : runFile;
      if (file.empty()) {
        std::cerr << "tarvio: no script file given, and none was run before\n";
        return kExitUsage;
      }
      script::TRunContext context;
      context.front = &front;
      const TScriptEnvironment environment(true);
      environment.Apply(context, defaultPort);
      for (const auto& p : runParams) context.params.push_back(ParamValue(p));
      const auto slash = file.find_last_of('/');
      // The script's folder keeps its trailing slash: "lib/a.qxs" gives "lib/", and a bare file
      // name gives "./".
      context.scriptFolder = slash == std::string::npos ? "./" : file.substr(0, slash + 1);
      // The file is remembered before running, so a script that fails still becomes the next
      // default.
      RememberScriptFile(file);
      script::TRunner runner(context);
      // gRunner is set before the guard installs the handler and cleared after the guard is gone,
      // so the handler only sees the runner while it exists.
      gRunner = &runner;
      TRunReport report;
      {
        const TInterruptGuard interrupt(OnInterrupt, true);
        report = RunScriptFile(runner, file, false);
      }
      gRunner = nullptr;
      // The shell's results as exit codes: a run that ended by itself 0; a
      // HALT or an error 1; the user's stop as the signal's code.
      switch (report.outcome) {
        case TRunOutcome::Finished: std::cout << script::DisplayText(report.result) << "\n"; return kExitOk;
        case TRunOutcome::Halted:
          std::cerr << "Script stopped by HALT on line " << report.stopLine << ".\n";
          return kExitFailed;
        case TRunOutcome::Interrupted: std::cerr << "Script stopped.\n"; return StoppedExitCode();
        case TRunOutcome::Failed: break;
      }
      if (!report.error.empty()) std::cerr << report.error << "\n";
      return kExitFailed;
    };
  });

  auto* check = script->add_subcommand("check", "Compile scripts and report their errors");
  static std::vector<std::string> checkFiles;
  check->add_option("files", checkFiles, "Script files")->required();
  check->callback([&action] {
    action = [] {
      int rc = 0;
      // Every file is checked even after an error; rc stays 1 if any file failed.
      for (const auto& f : checkFiles) {
        script::TQXProgram program;
        try {
          program.LoadFromFile(f);
        } catch (const core::EQXError&) {
          // A file that cannot be read has no line or column; an error in
          // an included file is reported in that file.
          const auto& pos = program.ErrorPos();
          std::cout << (pos.FileName.empty() ? f : pos.FileName) << ":";
          // The column is printed only together with a line, as in "a.qxs:12:5: text"; with no
          // line it is "a.qxs: text".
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
        // Names and unresolved functions go into one comma-separated list, as in "x, f()".
        for (const auto& n : program.Names()) unknown += (unknown.empty() ? "" : ", ") + n;
        for (const auto& f : program.UnresolvedFunctions()) unknown += (unknown.empty() ? "" : ", ") + f + "()";
        std::cerr << "tarvio: unknown names in the expression: " << unknown << "\n";
        return 1;
      }
      try {
        // Compile errors and unknown names return 1, while an error during evaluation returns
        // kExitFailed.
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
