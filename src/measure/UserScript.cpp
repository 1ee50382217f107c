/*
 * Compiles a user-written function body into a script program and applies the user-channel and
 * user-action dialog's edits to a session. MakeUserScript wraps the body in UserScriptSource,
 * loads it with one object argument, and maps a compile error's line back into the body's own
 * numbering. ApplyUserScriptEdit checks the name, then compiles, and only after both succeed
 * touches the session, so a thrown error leaves it unchanged. Run lends the link's connection to
 * the program under ConnObjIdent before each run.
 */
#include "measure/UserScript.h"

#include <iterator>

#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/TextIds.h"
#include "measure/Session.h"
#include "script/Objects.h"
#include "script/Program.h"

namespace tarvio::measure {

namespace {

// The standard value names of instruments.
constexpr const char* kStandardNames[] = {"1X", "1x", "2x", "3x", "4x", "5x", "6x", "7x", "8x",
                                          "1q", "2q", "3q", "4q", "5q", "6q", "7q", "8q", "9x",
                                          "1M", "2M", "2T", "6T", "5X", "5Y", "5Z"};

// The body starts on the program's third line.
constexpr int32_t kBodyFirstLine = 3;

}  // namespace

TUserScript::TUserScript() = default;
TUserScript::~TUserScript() = default;

std::string UserScriptSource(const std::string& funcDef) {
  return "Parameters (pQX)\r\nFunction Func1 (QX) (\r\n" + funcDef + "\r\n)\r\nBody (QX=pQX; result=Func1(QX))";
}

bool IsStandardValueName(const std::string& name) {
  for (const char* n : kStandardNames)
    if (name == n) return true;
  return false;
}

std::unique_ptr<TUserScript> MakeUserScript(const std::string& connObjIdent, const std::string& funcDef,
                                            bool isAction, const std::string& libItemName) {
  auto script = std::make_unique<TUserScript>();
  script->ConnObjIdent = connObjIdent;
  script->FuncDef = funcDef;
  script->LibItemName = libItemName;
  script->IsAction = isAction;
  script->Program = std::make_unique<tarvio::script::TQXProgram>();
  auto& program = *script->Program;
  const std::string unusable =
      core::App().TextOr(core::text::UserScriptNotUsable, "The function does not compile into a usable function");
  try {
    program.LoadFromString(UserScriptSource(funcDef),
                           {tarvio::script::TValue::Object(uint32_t(tarvio::script::TObjectTable::kLentHandle))});
  } catch (const core::EQXError&) {
    const auto& pos = program.ErrorPos();
    std::string where;
    int32_t bodyLines = 1;
    // The body's line count is one plus its '\n' characters, so a CR LF body counts once per line;
    // "a\r\nb" gives 2.
    for (char ch : funcDef) bodyLines += ch == '\n';
    if (pos.Line >= kBodyFirstLine + bodyLines) where = " (at the end of the function)";
    else if (pos.Line >= kBodyFirstLine)
      where = " (line " + std::to_string(pos.Line - kBodyFirstLine + 1) + ", column " + std::to_string(pos.Column) + ")";
    // The caught error is replaced by one carrying the dialog's sentence, the position and the
    // compiler's text, raised with code 2.
    throw core::EQXError(unusable + where + ": " + program.ErrorText(), 2);
  }
  if (!isAction) {
    // Only a user channel is put into polling mode and must define Func1 with a result; an
    // action's result is not required.
    program.SetPollingMode(true);
    if (!program.HasFunction("Func1") || !program.FunctionHasResult("Func1"))
      throw core::EQXError(unusable + ": the function gives no result (assign it to result)", 2);
  }
  return script;
}

namespace {

// An all-whitespace name trims to "", which ApplyUserScriptEdit refuses.
std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string WithName(uint32_t id, const char* fallback, const std::string& name) {
  std::string text = core::App().TextOr(id, fallback);
  // Only the first "%s" in the text is replaced; a text without one is returned unchanged.
  if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, name);
  return text;
}

}  // namespace

void ApplyUserScriptEdit(TSession& session, TUserScriptEdit edit) {
  // The name is trimmed before it is compared with oldName, so " V1 " for an unchanged "V1" does
  // not count as a rename.
  edit.name = Trimmed(edit.name);
  if (edit.name.empty()) throw core::EQXError("The name is empty.");
  const bool renamed = edit.name != edit.oldName;
  if (edit.isAction) {
    // Action names are checked only against actions, and only when changed; a channel name is
    // checked against the standard names even when unchanged.
    if (renamed && session.FindUserAction(edit.name))
      throw core::EQXError(WithName(core::text::UserActionNameUsed, "The session has an action named \"%s\" already.", edit.name));
  } else {
    if (IsStandardValueName(edit.name))
      throw core::EQXError(WithName(core::text::UserChannelStandardName,
                                    "\"%s\" is the name of an instrument's value; choose another.", edit.name));
    if (renamed && session.FindProvider(edit.name))
      throw core::EQXError(WithName(core::text::UserChannelNameUsed, "The session has a value named \"%s\" already.", edit.name));
  }
  // Compiling comes after the name checks and before any change, so a body that cannot be used
  // leaves the session as it was.
  auto script = MakeUserScript(edit.connObjIdent, edit.funcDef, edit.isAction, edit.libItemName);
  if (edit.isAction) {
    // An action found under its old name keeps its place and gets the new name and program; when
    // none is found, a new action is added.
    if (auto* a = edit.oldName.empty() ? nullptr : session.FindUserAction(edit.oldName)) {
      a->name = edit.name;
      a->script = std::move(script);
    } else {
      session.AddUserAction(edit.name, std::move(script));
    }
    return;
  }
  TValueProvider* p = edit.oldName.empty() ? nullptr : session.FindProvider(edit.oldName);
  // A provider found under the old name that is not a user channel is left alone and a new user
  // channel is added beside it.
  if (p && p->Kind() == TProviderKind::UserChannel) {
    p->Rename(edit.name);
    p->SetUserScript(std::move(script));
  } else {
    session.AddUserChannel(edit.name, std::move(script), "");
  }
}

tarvio::script::TValue TUserScript::Run(TInstrumentLink* link) {
  // The connection is lent again before each run, and only when the link has a connection;
  // otherwise the program runs without it.
  if (link && link->Comm())
    if (auto lent = tarvio::script::LendConnection(*link->Comm(), ConnObjIdent))
      Program->Objects().AddLent(std::move(lent));
  return Program->Run();
}

}  // namespace tarvio::measure
