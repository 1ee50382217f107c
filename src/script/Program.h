// A compiled script: the only way other parts of the program compile and
// run scripts and single expressions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "script/Tokenizer.h"
#include "script/Value.h"

namespace tarvio::script {

namespace detail {
class TMachine;
}
class TObjectTable;
struct TRunContext;

// Program modes: what a load compiles.
enum class TProgramMode : uint8_t { Script = 0, ProducerLibrary = 1, UserLibrary = 2, Expression = 3 };

class TQXProgram {
 public:
  // Expression-mode names: returns false when the name has no value.
  using TGetName = std::function<bool(const std::string& name, TValue& value)>;
  // Called before every statement when installed (debugger hosts).
  using TStep = std::function<void(TQXProgram& program)>;

  TQXProgram();
  ~TQXProgram();
  TQXProgram(const TQXProgram&) = delete;
  TQXProgram& operator=(const TQXProgram&) = delete;

  // Compiling. Each first clears the program (keeping library functions as
  // the mode allows). On failure they raise core::EQXError (level 2, the
  // compile code) with the composed message; ErrorText and ErrorPos keep
  // the compiler's own message and position.
  void LoadFromFile(const std::string& fileName, std::vector<TValue> params = {},
                    TProgramMode mode = TProgramMode::Script);
  void LoadFromString(const std::string& text, std::vector<TValue> params = {},
                      TProgramMode mode = TProgramMode::Script);
  void CompileExpression(const std::string& text);

  // Running. Run-time errors raise core::EQXError (level 2, code -1) whose
  // message ends with the line suffix.
  TValue Run();
  TValue EvaluateExpression(bool toNumber);
  void Stop();
  void Clear(bool all);

  // Bytes the arrays and texts of one run may take together; beyond them
  // the run ends with an "Out of memory" error. 0 (the default) takes the
  // ScriptMemoryLimit setting, in MB, at the start of each run.
  void SetMemoryLimit(int64_t bytes);
  // Bytes the values made by the run in progress take (readable from any
  // thread while it runs).
  int64_t MemoryInUse() const;

  // Callbacks.
  void SetOnGetName(TGetName f);
  void SetOnStep(TStep f);

  // The context of its runs (the caller keeps it alive; none: a context
  // of its own with the process's user interface). Which statements it
  // runs is set by a host (THost::Use).
  void SetContext(TRunContext* context);
  TRunContext& Context();
  // The objects its statements made: freed by Clear and at the end of
  // every run.
  TObjectTable& Objects();

  // State for hosts and debuggers.
  bool Stopped() const;
  void ClearStop();
  bool PauseRequested() const;
  void SetPauseRequested(bool v);
  bool DebugStop() const;
  int32_t StopLine() const;
  int32_t CurrentLine() const;
  int32_t FunctionLine() const;
  int32_t CallDepth() const;
  const std::string& CurrentFile() const;
  const std::string& ErrorText() const;
  const TTextPosition& ErrorPos() const;
  bool PollingMode() const;
  void SetPollingMode(bool v);
  TProgramMode Mode() const;

  // Whether a user function exists, and whether it assigns its result.
  bool HasFunction(const std::string& name) const;
  bool FunctionHasResult(const std::string& name) const;
  // The current frame's local of that name, else the global (debuggers).
  bool TryGetVariable(const std::string& name, TValue& value) const;
  bool SetVariable(const std::string& name, TValue value);
  // Unknown names met by an expression (resolved through OnGetName).
  const std::vector<std::string>& Names() const;
  const std::vector<std::string>& UnresolvedFunctions() const;
  const std::vector<std::string>& UsedUserFunctions() const;

  // One line per top-level item.
  std::string ListingText() const;
  bool SaveListing(const std::string& fileName) const;

  detail::TMachine& Machine() { return *m_; }

 private:
  void Compile(const std::string* fileName, const std::string* text, std::vector<TValue> params,
               TProgramMode mode);
  std::unique_ptr<detail::TMachine> m_;
};

// The run-time line suffix for the given lines.
std::string RuntimeLineSuffix(int32_t currentLine, int32_t functionLine);

}  // namespace tarvio::script
