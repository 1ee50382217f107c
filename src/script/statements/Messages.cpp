// Message boxes, the log, the wait window, SLEEP and INPUTBOX.
#include "core/Log.h"
#include "core/Sleep.h"
#include "core/UserInterface.h"
#include "script/statements/Statements.h"

namespace tarvio::script::statements {

namespace {

void Message(TCall& call, core::TMessageKind kind) {
  call.UI().ShowMessage(kind, call.Text(0));
  call.Result().SetInt(1);  // the OK button
}
void ShowInfo(TCall& call) { Message(call, core::TMessageKind::Info); }
void ShowWarning(TCall& call) { Message(call, core::TMessageKind::Warning); }
void ShowError(TCall& call) { Message(call, core::TMessageKind::Error); }
void YesNo(TCall& call) {
  call.Result().SetBool(call.UI().AskQuestion(call.Text(0), core::TButtons::YesNo) == core::TAnswer::Yes);
}

void LogText(TCall& call) { core::Log(call.Text(0), core::LogKind::ScriptLevel, ""); }

void BeginWait(TCall& call) {
  const std::string text = call.Str(0, nullptr, "");
  if (!text.empty()) call.UI().ShowWait(text, 0, false);
}
void EndWait(TCall& call) { call.UI().HideWait(); }

// Delay div 10 rounds of 10 ms, watching for a stop request.
void Sleep(TCall& call) {
  const int32_t delay = call.Int(0, nullptr, 1000);
  for (int32_t k = 0; k < delay / 10; ++k) {
    if (call.Stopped()) {
      call.UI().HideWait();
      return;
    }
    core::SleepMs(10);
  }
}

// The text entered, or Default when cancelled or when nobody can be asked.
void InputBox(TCall& call) {
  const std::string caption = call.Str(0, "Caption", "Input Box");
  const std::string prompt = call.Str(1, "Prompt", "Enter input string:");
  const std::string def = call.Str(2, "Default", "");
  std::string text;
  IScriptFront* front = call.Context().front;
  if (!front || !front->InputText(caption, prompt, def, text)) text = def;
  call.Result() = TValue::Str(std::move(text));
}

const TStatementReg kRows[] = {
    {"SHOWINFO", ShowInfo}, {"SHOWWARNING", ShowWarning}, {"SHOWERROR", ShowError}, {"YESNO", YesNo},
    {"LOG", LogText},       {"BEGINWAIT", BeginWait},     {"ENDWAIT", EndWait},     {"SLEEP", Sleep},
    {"INPUTBOX", InputBox},
};

}  // namespace

void RegisterMessages(THost& host) { host.Register(kRows); }

}  // namespace tarvio::script::statements
