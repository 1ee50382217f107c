// The statement table families register into, a statement's call and the runner.
#include "script/Host.h"

#include <mutex>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/UserInterface.h"
#include "script/detail/Builtins.h"
#include "script/detail/Compiler.h"
#include "script/detail/Machine.h"

namespace tarvio::script {

using detail::TMachine;

// ---- the statement table ----

THost::THost() : own_(std::make_unique<detail::TStatementTable>()), table_(own_.get()) {}
// Borrows an external table without owning it; own_ stays null, so the table must outlive this
// host.
THost::THost(detail::TStatementTable& table) : table_(&table) {}
THost::~THost() = default;

void THost::Register(std::span<const TStatementReg> rows) { table_->Register(rows); }
bool THost::IsRegistered(std::string_view keyword) const { return table_->IsRegistered(keyword); }
// Points the program's machine at this host's statement data; call it before the program runs.
void THost::Use(TQXProgram& program) const { program.Machine().statements = table_->Data(); }

THost& DefaultHost() {
  static THost host(detail::ProcessStatements());
  return host;
}

// ---- a call ----

namespace {
// Null both for an omitted argument and for a slot past the end, so callers fall back to their
// default.
const detail::TExpr* ArgOf(const detail::TItemBuiltin& it, size_t slot) {
  return slot < it.args.size() ? it.args[slot].get() : nullptr;
}
}  // namespace

const char* TCall::Keyword() const { return item_.info->name; }
size_t TCall::ArgCount() const { return item_.args.size(); }
bool TCall::HasArg(size_t slot) const { return ArgOf(item_, slot) != nullptr; }

// EvalArg receives the slot's expression (or null), the requested value type and the default to
// use when the argument is absent.
std::string TCall::Str(size_t slot, const char* attr, const std::string& def) {
  TValue v;
  m_.EvalArg(ArgOf(item_, slot), attr, v, QXVT_STRING, TValue::Str(def));
  return v.AsString();
}

int32_t TCall::Int(size_t slot, const char* attr, int32_t def) {
  TValue v;
  m_.EvalArg(ArgOf(item_, slot), attr, v, QXVT_INTEGER, TValue::Int(def));
  return v.AsInt();
}

bool TCall::Bool(size_t slot, const char* attr, bool def) {
  TValue v;
  m_.EvalArg(ArgOf(item_, slot), attr, v, QXVT_BOOLEAN, TValue::Bool(def));
  return v.AsBool();
}

// An absent argument yields a default-constructed value.
TValue TCall::Any(size_t slot) {
  TValue v;
  if (const auto* e = ArgOf(item_, slot)) m_.Eval(e, v);
  return v;
}

std::string TCall::Text(size_t slot) { return DisplayText(Any(slot)); }

TValue& TCall::Result() { return item_.result; }

const std::string& TCall::ObjectName() const { return item_.objectName; }

// The compiler leaves -2 when an object name named no variable. Result uses -1, and locals and
// globals use 0 and up.
bool TCall::HasObjectVariable() const { return item_.objectSlot >= -1; }

// Throws when there is no variable or when it is unassigned. Peek returns the value without either
// check, and Store does nothing when there is no variable.
TValue TCall::ReadObjectVariable() {
  if (!HasObjectVariable()) throw detail::ERuntime(detail::FormatMsg(detail::kMsgUnassigned, item_.objectName));
  const TValue& v = m_.VarRef(item_.objectScope, item_.objectSlot);
  if (v.IsUnassigned()) throw detail::ERuntime(detail::FormatMsg(detail::kMsgUnassigned, item_.objectName));
  return v;
}

TValue TCall::PeekObjectVariable() const {
  if (!HasObjectVariable()) return TValue();
  return m_.VarRef(item_.objectScope, item_.objectSlot);
}

void TCall::StoreObjectVariable(TValue v) {
  if (HasObjectVariable()) m_.VarRef(item_.objectScope, item_.objectSlot) = std::move(v);
}

bool TCall::Stopped() const { return m_.stopped.load(std::memory_order_relaxed); }
const std::atomic<bool>& TCall::StopFlag() const { return m_.stopped; }
TObjectTable& TCall::Objects() { return m_.objects; }
TRunContext& TCall::Context() { return *m_.context; }
core::IUserInterface& TCall::UI() { return m_.context->UI(); }

// Looks in the shared compiler's parameters first, then the named constants, then the owning
// program's variables. The lock is skipped while this thread is compiling.
bool TCall::LookupName(const std::string& name, TValue& value) {
  if (detail::tCompiling) {  // a constant of the compilation in progress
    if (detail::SharedCompiler().TryGetParam(name, value)) return true;
  } else {
    std::lock_guard<std::mutex> lock(detail::CompilerLock());
    if (detail::SharedCompiler().TryGetParam(name, value)) return true;
  }
  if (FindNamedConstant(name, value)) return true;
  return m_.owner && m_.owner->TryGetVariable(name, value);
}

// Returns the folder of the statement's source file, with a trailing slash: "scripts/a.qxs" gives
// "scripts/". A name with no slash gives "./", and a statement with no file gives the context's
// folder.
std::string TCall::ScriptFolder() const {
  const std::string file = item_.file < m_.files.size() ? m_.files[item_.file] : std::string();
  if (file.empty()) return m_.context->scriptFolder;
  const size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

void TCall::Fail(const std::string& message) { throw detail::ERuntime(message); }

// ---- the runner ----

TRunner::TRunner(TRunContext& context, THost& host) : context_(context) {
  // The host's statements are set before the context is attached.
  host.Use(program_);
  program_.SetContext(&context_);
}

void TRunner::Load(const std::string& fileName) { program_.LoadFromFile(fileName, context_.params); }

void TRunner::LoadText(const std::string& text) { program_.LoadFromString(text, context_.params); }

TValue TRunner::Run() {
  // A stop requested before Run skips the run and returns an unassigned value.
  if (stopRequested_) return TValue();
  return program_.Run();
}

// The flag is set first, so a later Run also returns at once.
void TRunner::RequestStop() {
  stopRequested_ = true;
  program_.Stop();
}

}  // namespace tarvio::script
