// The script host: where families of statements register what they run,
// and the one runner the command line and the desktop program run scripts
// through. A program's objects (Objects.h) and the context of its runs
// (RunContext.h) belong to the host's side too; a statement sees all of
// them through its call (Statement.h).
//
// The statement table holds one row per keyword; the compiler knows every
// row, and a row runs once a family has registered a function for it (as
// Lua's luaL_Reg rows): a keyword nobody registered is refused with "The
// statement '%s' is not available in this version of Tarvio.". The value
// functions (strings, numbers, conversions, arrays, INC, DEC, HALT, BREAK)
// are part of every host.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "script/Objects.h"
#include "script/Program.h"
#include "script/RunContext.h"
#include "script/Statement.h"

namespace tarvio::script {

namespace detail {
class TStatementTable;
}

class THost {
 public:
  // A host with the value functions only.
  THost();
  ~THost();
  THost(const THost&) = delete;
  THost& operator=(const THost&) = delete;
  // Registers rows: each keyword then runs its function. An unknown
  // keyword raises std::invalid_argument (a fault of the family).
  void Register(std::span<const TStatementReg> rows);
  bool IsRegistered(std::string_view keyword) const;
  // The program runs this host's statements from now on (set it before
  // running; a program runs DefaultHost()'s unless told otherwise).
  void Use(TQXProgram& program) const;

 private:
  friend THost& DefaultHost();
  explicit THost(detail::TStatementTable& table);
  std::unique_ptr<detail::TStatementTable> own_;
  detail::TStatementTable* table_;
};

// The host of the process: families register into it at start-up, before
// any program runs (then it is only read); programs use it unless given
// another.
THost& DefaultHost();

// ---- the runner ----

// Loads and runs one script for a front end. A stop request (Ctrl+C, the
// desktop program's stop button) ends the run before its next statement.
class TRunner {
 public:
  explicit TRunner(TRunContext& context, THost& host = DefaultHost());
  // Raises core::EQXError with the compile message.
  void Load(const std::string& fileName);
  void LoadText(const std::string& text);
  // Runs the loaded script: its result, unassigned when stopped. Run-time
  // errors raise core::EQXError.
  TValue Run();
  // Safe from a signal handler and from any thread.
  void RequestStop();
  bool StopRequested() const { return stopRequested_.load(); }
  TQXProgram& Program() { return program_; }

 private:
  TRunContext& context_;
  TQXProgram program_;
  std::atomic<bool> stopRequested_{false};
};

}  // namespace tarvio::script
