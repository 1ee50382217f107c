/*
 * Implements TQXProgram as a thin owner of one detail::TMachine, which holds all compiled and
 * run-time state. Compile clears the previous program, then feeds a file or a text to the shared
 * compiler under its lock, turning failures into core::EQXError messages with the file, line and
 * column. Run executes the compiled statement list and EvaluateExpression evaluates a compiled
 * expression. Both set a fresh stack limit and memory meter, map every escaping exception to
 * core::EQXError (except ESilentAbort), and free the run's objects through TRunEnd. The remaining
 * methods read or set fields of the machine directly.
 */
#include "script/Program.h"

#include <pthread.h>

#include <cmath>
#include <cstdlib>

#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/SettingsCatalogue.h"
#include "platform/Files.h"
#include "script/detail/Compiler.h"
#include "script/detail/Machine.h"

namespace tarvio::script {

using detail::TMachine;

// Builds the text appended to a runtime error: the current line, the line within the user-defined
// functions, and that line minus 2. For example, currentLine 10 and functionLine 7 give 10, 7 and
// 5.
std::string RuntimeLineSuffix(int32_t currentLine, int32_t functionLine) {
  return "\r\nChyba při vykonávání příkazu na řádku " + std::to_string(currentLine) +
         ".\r\nChyba vznikla v uživatelsky definovaných funkcích na řádku " + std::to_string(functionLine) +
         ".\r\n(Pro uživatelsky definované funkce v Tarviou na řádku " + std::to_string(functionLine - 2) + ")";
}

namespace {

// The lowest address user-function calls may reach on this thread: half of
// what is left of the thread's stack, so deep recursion raises a script
// error long before the stack runs out.
uintptr_t StackLimit() {
  // The address of this frame stands for the current stack position. The computation assumes the
  // stack grows down towards the low address that pthread reports.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  const auto low = reinterpret_cast<uintptr_t>(addr);
  // Without usable stack attributes, the limit falls back to 256 KiB below here, or to 0 when here
  // is lower than that. Example with attributes: here = low + 1 MiB gives a limit of low + 512
  // KiB.
  if (!addr || size == 0 || here <= low) return here > 256 * 1024 ? here - 256 * 1024 : 0;
  return here - (here - low) / 2;
}

// The ScriptMemoryLimit setting in bytes; its catalogue default when it is
// missing or out of range.
int64_t SettingMemoryLimit() {
  static const char* kName = "ScriptMemoryLimit";
  const core::TSettingInfo* info = core::FindSetting(kName);
  // A setting missing from the catalogue falls back to 1024 MB.
  const int32_t fallback = info ? std::atoi(info->defaultText) : 1024;
  int32_t mb = core::App().ReadInt(kName, fallback);
  if (!core::StoredSettingFits("", kName, mb)) mb = fallback;
  // The setting is in megabytes; 512 gives 536870912 bytes.
  return int64_t(mb) * 1024 * 1024;
}

}  // namespace

namespace detail {
// Resets the usage count for a new compile or run. A positive limit from SetMemoryLimit overrides
// the setting. Only a stoppable meter sees the stop flag, so compiling (started with false) cannot
// be stopped through it.
TMemoryMeter* TMachine::StartMeter(bool stoppable) {
  meter.used.store(0, std::memory_order_relaxed);
  meter.limit = memoryLimit > 0 ? memoryLimit : SettingMemoryLimit();
  meter.stop = stoppable ? &stopped : nullptr;
  meter.objects = &objects;
  return &meter;
}
}  // namespace detail

namespace {

// Frees the objects of a run that an error left: its own error wins, a
// close error is only logged.
void FreeObjectsQuietly(TMachine& m) noexcept {
  try {
    m.objects.Clear();
  } catch (const std::exception& e) {
    core::Log(std::string("Script objects: ") + e.what(), core::LogKind::Error, "Script");
  }
}

// Frees the objects at the end of a run, also when it leaves by an error;
// Finish reports a close error of a run that ended well.
class TRunEnd {
 public:
  explicit TRunEnd(TMachine& m) : m_(m) {}
  // Runs only when Finish was not reached, that is, when an exception is leaving the run.
  ~TRunEnd() {
    if (!finished_) FreeObjectsQuietly(m_);
  }
  void Finish() {
    // Set before Clear so that a throwing Clear is not repeated by the destructor.
    finished_ = true;
    try {
      m_.objects.Clear();
    } catch (const core::EQXError&) {
      throw;
    } catch (const std::exception& e) {
      // Any non-EQXError close failure becomes an EQXError with code 2 and error code -1.
      throw core::EQXError(e.what(), 2, -1);
    }
  }

 private:
  TMachine& m_;
  bool finished_ = false;
};

}  // namespace

TQXProgram::TQXProgram() : m_(std::make_unique<TMachine>()) {
  // Gives the machine a back pointer to this program and the table of built-in statements.
  m_->owner = this;
  m_->statements = detail::ProcessStatements().Data();
}
TQXProgram::~TQXProgram() { FreeObjectsQuietly(*m_); }

// Drops the compiled program, variables, results and error text. Library functions stay according
// to the rule below, and the objects are freed first.
void TQXProgram::Clear(bool all) {
  auto& m = *m_;
  FreeObjectsQuietly(m);
  m.usedUserFunctions.clear();
  m.unresolvedFunctions.clear();
  m.names.clear();
  m.declaredGlobals.clear();
  // Library functions survive a load unless everything is cleared: in
  // script and expression mode both libraries, in user-library mode the
  // producer library, in producer-library mode none.
  for (auto it = m.functions.begin(); it != m.functions.end();) {
    const uint8_t o = it->second->origin;
    bool keep = false;
    // Origin 0 functions never survive a load. Example: all=false, mode 2, origin 2 gives keep
    // false, so that function is erased.
    if (!all && o != 0) keep = m.mode == 0 || m.mode == 3 || (m.mode == 2 && o == 1);
    if (keep) ++it;
    else it = m.functions.erase(it);
  }
  m.globals.clear();
  m.stack.clear();
  m.frame = nullptr;
  m.locals = nullptr;
  // Results go to the machine's own result value until a call frame redirects them.
  m.resultSlot = &m.result;
  m.varNames.clear();
  m.varIndex.clear();
  m.expression.reset();
  m.items.clear();
  m.result.Clear();
  m.errorText.clear();
}

void TQXProgram::Compile(const std::string* fileName, const std::string* text, std::vector<TValue> params,
                         TProgramMode mode) {
  auto& m = *m_;
  // The mode is stored before Clear because Clear's keep rule reads m.mode.
  m.mode = uint8_t(mode);
  Clear(false);
  std::lock_guard<std::mutex> lock(detail::CompilerLock());
  struct TCompiling {
    TCompiling() { detail::tCompiling = true; }
    ~TCompiling() { detail::tCompiling = false; }
  } compiling;
  auto& parser = detail::SharedCompiler();
  // Constants may call user functions and build values while compiling.
  m.stackLimit = StackLimit();
  // The compile meter ignores stop requests, so a Stop during compilation does not abort it.
  const detail::TMeterScope meterScope(m.StartMeter(false));
  TTextPosition pos;
  int code;
  try {
    if (fileName) parser.OpenFile(*fileName, std::move(params));
    else parser.OpenText(*text, std::move(params));
    code = parser.Compile(&m, pos);
  } catch (const core::EQXError& e) {  // the file could not be opened
    code = e.ErrorCode();
    m.errorText = e.what();
    parser.CloseSource();
    m.errorPos = pos;
    throw core::EQXError("Error loading script: " + m.errorText, 2, code);
  }
  parser.CloseSource();
  // Code 0 is success. A negative code is an error without a usable position; a positive one is
  // reported with its line and column.
  if (code == 0) return;
  m.errorText = parser.ErrorText();
  m.errorPos = pos;
  m.currentLine = pos.Line;
  std::string msg;
  const std::string line = std::to_string(pos.Line), column = std::to_string(pos.Column);
  if (mode == TProgramMode::Expression) {
    msg = code < 0 ? "Error reading expression: " + m.errorText
                   : "Error in expression at line " + line + " column " + column + ":\r\n" + m.errorText;
  } else {
    // The line and column are those of the file the error is in, which is
    // an included file when the error lies there.
    const std::string where = !pos.FileName.empty() ? pos.FileName : fileName ? *fileName : std::string();
    msg = code < 0 ? "Error loading script: " + m.errorText
                   : "Error processing script '" + where + "' on line " + line + " column " + column + ":\r\n" +
                         m.errorText;
  }
  throw core::EQXError(msg, 2, code);
}

void TQXProgram::LoadFromFile(const std::string& fileName, std::vector<TValue> params, TProgramMode mode) {
  Compile(&fileName, nullptr, std::move(params), mode);
}

void TQXProgram::LoadFromString(const std::string& text, std::vector<TValue> params, TProgramMode mode) {
  Compile(nullptr, &text, std::move(params), mode);
}

void TQXProgram::CompileExpression(const std::string& text) {
  Compile(nullptr, &text, {}, TProgramMode::Expression);
}

TValue TQXProgram::Run() {
  auto& m = *m_;
  // A stop requested before the run starts returns an unassigned value without running anything.
  // Call ClearStop before the next Run.
  if (m.stopped) return TValue();
  m.ResetRunState();
  m.stackLimit = StackLimit();
  // Step hooks are called only when an OnStep handler is set.
  m.hooks = bool(m.onStep);
  const detail::TMeterScope meterScope(m.StartMeter(true));
  TRunEnd end(m);
  try {
    m.ExecList(m.items);
  } catch (const detail::EStopped&) {
    // A stop ends the run normally: objects are closed and an empty value is returned, not the
    // partial result.
    end.Finish();
    return TValue();  // a long built-in saw the stop request
  } catch (const detail::ERuntime& e) {
    // RaiseRuntime turns a script runtime error into the reported error.
    m.RaiseRuntime(e);
  } catch (const core::EQXError&) {
    throw;
  } catch (const core::ESilentAbort&) {
    throw;  // already reported (a failed connect): the run ends without a further message
  } catch (const std::bad_alloc&) {
    throw core::EQXError("Out of memory" + m.LineSuffix(), 2, -1);
  } catch (const std::exception& e) {
    throw core::EQXError(e.what() + m.LineSuffix(), 2, -1);
  }
  end.Finish();
  // A stop seen without an exception also discards the result.
  if (m.stopped) return TValue();
  for (auto& g : m.globals)
    if (g.Kind() == QXVT_ARRAY) g.Clear();
  // Moved, not copied: a copy of a large result could pass the limit.
  return std::move(m.result);
}

TValue TQXProgram::EvaluateExpression(bool toNumber) {
  auto& m = *m_;
  TValue v;
  // With no compiled expression the result is NaN when a number is asked for, else unassigned.
  if (!m.expression) return toNumber ? TValue::Float(std::nan("")) : v;
  m.ResetRunState();
  m.stackLimit = StackLimit();
  {
  const detail::TMeterScope meterScope(m.StartMeter(true));
  TRunEnd end(m);
  try {
    m.Eval(m.expression.get(), v);
  } catch (const detail::EStopped&) {
    // A stopped evaluation yields an unassigned value, which becomes NaN when toNumber is set.
    v.Clear();
  } catch (const detail::ERuntime& e) {
    m.RaiseRuntime(e);
  } catch (const core::EQXError&) {
    throw;
  } catch (const core::ESilentAbort&) {
    throw;  // already reported (a failed connect): the run ends without a further message
  } catch (const std::bad_alloc&) {
    throw core::EQXError("Out of memory" + m.LineSuffix(), 2, -1);
  } catch (const std::exception& e) {
    throw core::EQXError(e.what() + m.LineSuffix(), 2, -1);
  }
  end.Finish();
  }
  if (toNumber) {
    v = ToNumber(v);
    if (v.IsUnassigned()) v = TValue::Float(std::nan(""));
  }
  return v;
}

void TQXProgram::Stop() { m_->stopped = true; }
void TQXProgram::SetMemoryLimit(int64_t bytes) { m_->memoryLimit = bytes; }
int64_t TQXProgram::MemoryInUse() const { return m_->meter.used.load(std::memory_order_relaxed); }
void TQXProgram::SetOnGetName(TGetName f) { m_->onGetName = std::move(f); }
void TQXProgram::SetOnStep(TStep f) { m_->onStep = std::move(f); }
// Passing null returns the program to its own context.
void TQXProgram::SetContext(TRunContext* context) { m_->context = context ? context : &m_->ownContext; }
TRunContext& TQXProgram::Context() { return *m_->context; }
TObjectTable& TQXProgram::Objects() { return m_->objects; }
bool TQXProgram::Stopped() const { return m_->stopped; }
// Clears the stop, debug stop and pause flags together.
void TQXProgram::ClearStop() {
  m_->stopped = false;
  m_->debugStop = false;
  m_->pauseRequested = false;
}
bool TQXProgram::PauseRequested() const { return m_->pauseRequested; }
void TQXProgram::SetPauseRequested(bool v) { m_->pauseRequested = v; }
bool TQXProgram::DebugStop() const { return m_->debugStop; }
int32_t TQXProgram::StopLine() const { return m_->stopLine; }
int32_t TQXProgram::CurrentLine() const { return m_->currentLine; }
int32_t TQXProgram::FunctionLine() const { return m_->functionLine; }
int32_t TQXProgram::CallDepth() const { return m_->callDepth; }
const std::string& TQXProgram::CurrentFile() const { return m_->currentFile; }
const std::string& TQXProgram::ErrorText() const { return m_->errorText; }
const TTextPosition& TQXProgram::ErrorPos() const { return m_->errorPos; }
bool TQXProgram::PollingMode() const { return m_->pollingMode; }
void TQXProgram::SetPollingMode(bool v) { m_->pollingMode = v; }
TProgramMode TQXProgram::Mode() const { return TProgramMode(m_->mode); }

bool TQXProgram::HasFunction(const std::string& name) const { return m_->FindFunction(name) != nullptr; }
bool TQXProgram::FunctionHasResult(const std::string& name) const {
  const auto* d = m_->FindFunction(name);
  return d && d->hasResult;
}

bool TQXProgram::TryGetVariable(const std::string& name, TValue& value) const {
  const auto& m = *m_;
  const std::string u = detail::Upper(name);
  // The current call's locals are searched first, so a local hides a global of the same name.
  // Names are compared upper-cased.
  if (m.frame) {
    const auto* def = m.frame->call->def;
    auto it = def->localIndex.find(u);
    if (it != def->localIndex.end() && m.locals) {
      value = m.locals[it->second];
      return true;
    }
  }
  const int32_t g = m.FindGlobal(u);
  // A name that is not a global, or whose index lies beyond the globals, reports false and leaves
  // value untouched.
  if (g < 0 || size_t(g) >= m.globals.size()) return false;
  value = m.globals[size_t(g)];
  return true;
}

bool TQXProgram::SetVariable(const std::string& name, TValue value) {
  auto& m = *m_;
  const std::string u = detail::Upper(name);
  // Unlike TryGetVariable, locals are considered here only when the frame has a locals array.
  if (m.frame && m.locals) {
    const auto* def = m.frame->call->def;
    auto it = def->localIndex.find(u);
    if (it != def->localIndex.end()) {
      m.locals[it->second] = std::move(value);
      return true;
    }
  }
  const int32_t g = m.FindGlobal(u);
  if (g < 0 || size_t(g) >= m.globals.size()) return false;
  m.globals[size_t(g)] = std::move(value);
  return true;
}

const std::vector<std::string>& TQXProgram::Names() const { return m_->names; }

const std::vector<std::string>& TQXProgram::UnresolvedFunctions() const { return m_->unresolvedFunctions; }
const std::vector<std::string>& TQXProgram::UsedUserFunctions() const { return m_->usedUserFunctions; }

std::string TQXProgram::ListingText() const {
  std::string out;
  // One line per top-level item, in program order.
  for (const auto& item : m_->items) out += item->Description(*m_) + "\n";
  return out;
}

bool TQXProgram::SaveListing(const std::string& fileName) const {
  // Returns whether the atomic write succeeded; it does not throw for a failed write here.
  return platform::WriteFileAtomic(fileName, ListingText());
}

}  // namespace tarvio::script
