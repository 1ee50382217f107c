// User channels and user actions of online sessions: a function body the
// user wrote, compiled into a program whose one parameter is the session's
// connection. A user channel's program runs at every read of its value on
// the poller of its session; a user action's runs when the user asks, on
// the user-interface thread with the measurement thread paused.
//
// Threads: a script belongs to its session. A user channel's program is
// run only by its provider's reads (the session's poller, or the
// user-interface thread while every poller is stopped); its definition
// (FuncDef, LibItemName) and an action's program change only with the
// measurement thread stopped (the session window stops it around its
// commands).
#pragma once

#include <memory>
#include <string>

#include "script/Value.h"

namespace tarvio::script {
class TQXProgram;
}

namespace tarvio::measure {

class TInstrumentLink;

struct TUserScript {
  TUserScript();
  ~TUserScript();
  std::unique_ptr<tarvio::script::TQXProgram> Program;
  std::string ConnObjIdent = "QX";
  std::string FuncDef;      // the function body as the user wrote it
  std::string LibItemName;  // the library item it came from
  bool IsAction = false;

  // Runs the program once with the link's connection lent to it and
  // returns its result. Raises core::EQXError for a run-time error.
  tarvio::script::TValue Run(TInstrumentLink* link);
};

// The program text around a function body.
std::string UserScriptSource(const std::string& funcDef);

// Compiles a user channel (isAction false: its function must give a
// result) or a user action. Raises core::EQXError with the reason (the
// compiler's message and position in the body) when it cannot be used.
std::unique_ptr<TUserScript> MakeUserScript(const std::string& connObjIdent, const std::string& funcDef,
                                            bool isAction, const std::string& libItemName);

// A user-channel name the dialog refuses: one of the 25 standard value
// names (exact comparison).
bool IsStandardValueName(const std::string& name);

class TSession;

// What the user-channel and user-action dialog confirms: a new definition
// (oldName empty) or a changed one. Measurement thread stopped.
struct TUserScriptEdit {
  bool isAction = false;
  std::string oldName;  // the channel or action edited; empty: a new one
  std::string name;     // trimmed by Apply
  std::string funcDef;
  std::string libItemName;
  std::string connObjIdent = "QX";
};
// Checks the name and compiles the body; raises core::EQXError with the
// message the dialog shows (a standard value name, a name the session
// uses already, a body that cannot be used) and changes nothing then.
// Otherwise adds the channel or action, or replaces the edited one (a
// changed channel name renames its provider, its value ID stays).
void ApplyUserScriptEdit(TSession& session, TUserScriptEdit edit);

}  // namespace tarvio::measure
