/*
 * Implements the three front ends over one shared wait-window state. TWaitState keeps the text,
 * bar bound, position and stop flag, and calls the DrawWait and EraseWait hooks; only TTerminalUI
 * overrides them. When nobody can answer, questions fall back to DefaultAnswer, while TScriptedUI
 * replays queued answers under its mutex. UI() returns the interface last stored by SetUI, or a
 * file-local headless one when none is set. FailWith logs through it, shows the error through it,
 * and may throw ESilentAbort.
 */
#include "core/UserInterface.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "core/Errors.h"
#include "core/Log.h"

namespace tarvio::core {

// OkCancel defaults to Cancel, and both Yes/No sets default to No. The return after the switch
// only covers a value outside the four named buttons.
TAnswer DefaultAnswer(TButtons buttons) {
  switch (buttons) {
    case TButtons::Ok: return TAnswer::Ok;
    case TButtons::OkCancel: return TAnswer::Cancel;
    case TButtons::YesNo:
    case TButtons::YesNoCancel: return TAnswer::No;
  }
  return TAnswer::No;
}

void TWaitState::ShowWait(const std::string& message, int progressMax, bool allowStop) {
  // On a window already shown, an empty message keeps the current text, so a second ShowWait can
  // restart the bar without losing its words. On first show, even an empty message replaces the
  // text.
  if (!shown_ || !message.empty()) text_ = message;
  shown_ = true;
  // Zero or negative bounds become 0, which the drawing code treats as no bar at all.
  max_ = progressMax > 0 ? progressMax : 0;
  position_ = 0;
  allowStop_ = allowStop;
  stopRequested_ = false;
  DrawWait();
}

void TWaitState::SetWaitText(const std::string& message) {
  text_ = message;
  if (shown_) DrawWait();
}

void TWaitState::SetWaitMax(int max) {
  max_ = max > 0 ? max : 0;
  if (shown_) DrawWait();
}

// With no window shown the caller is always told to go on. A stop request only counts while the
// window allows stopping.
bool TWaitState::SetWaitPosition(int position) {
  if (!shown_) return true;
  position_ = position;
  DrawWait();
  return !(allowStop_ && stopRequested_);
}

void TWaitState::HideWait() {
  if (!shown_) return;
  Log("(ClearWait start)");
  EraseWait();
  shown_ = false;
  // Cleared so that a stop requested during one wait cannot end the next one.
  stopRequested_ = false;
  Log("(ClearWait OK)");
}

namespace {
const char* KindName(TMessageKind kind) {
  switch (kind) {
    case TMessageKind::Error: return "Error";
    case TMessageKind::Warning: return "Warning";
    case TMessageKind::Info: return "Information";
    case TMessageKind::Question: return "Question";
  }
  return "";
}

// Only errors and warnings carry a log kind bit; information and questions are logged with 0.
uint32_t KindBits(TMessageKind kind) {
  return kind == TMessageKind::Error ? LogKind::Error
         : kind == TMessageKind::Warning ? LogKind::Warning
                                         : 0;
}
}  // namespace

void THeadlessUI::ShowMessage(TMessageKind kind, const std::string& text) {
  Log(text, KindBits(kind), KindName(kind));
}

TAnswer THeadlessUI::AskQuestion(const std::string& text, TButtons buttons) {
  Log(text, 0, KindName(TMessageKind::Question));
  return DefaultAnswer(buttons);
}

void TTerminalUI::ShowMessage(TMessageKind kind, const std::string& text) {
  // The progress line is erased first so the message does not run on after it, then redrawn below
  // the message.
  EraseWait();
  std::cerr << KindName(kind) << ": " << text << std::endl;
  if (shown_) DrawWait();
}

TAnswer TTerminalUI::AskQuestion(const std::string& text, TButtons buttons) {
  const TAnswer def = DefaultAnswer(buttons);
  // A forced Yes or Ok counts as yes. Ok buttons always give Ok, OkCancel gives Ok or Cancel, and
  // every other set gives Yes or No, so a forced answer never yields Cancel on YesNoCancel.
  if (hasForced_) {
    std::cerr << text << " -> " << (forced_ == TAnswer::Yes || forced_ == TAnswer::Ok ? "yes" : "no")
              << std::endl;
    if (buttons == TButtons::Ok) return TAnswer::Ok;
    if (buttons == TButtons::OkCancel)
      return forced_ == TAnswer::Yes || forced_ == TAnswer::Ok ? TAnswer::Ok : TAnswer::Cancel;
    return forced_ == TAnswer::Yes || forced_ == TAnswer::Ok ? TAnswer::Yes : TAnswer::No;
  }
  if (!isatty(STDIN_FILENO)) {
    // Said, so that a declined question is never taken for an answer given.
    const bool yes = def == TAnswer::Yes || def == TAnswer::Ok;
    std::cerr << text << " -> " << (yes ? "yes" : "no") << " (no terminal to answer)" << std::endl;
    return def;
  }
  const bool yesNo = buttons == TButtons::YesNo || buttons == TButtons::YesNoCancel;
  // Repeats the prompt until a reply fits the buttons. End of input or an empty line gives the
  // default, and any line at all answers an Ok-only question. For example, "c" on YesNoCancel
  // gives Cancel, while "o" on YesNo asks again.
  for (;;) {
    std::cerr << text << (yesNo ? " [y/N] " : buttons == TButtons::OkCancel ? " [o/C] " : " [Enter] ")
              << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return def;
    if (buttons == TButtons::Ok) return TAnswer::Ok;
    if (line.empty()) return def;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
    if (yesNo && c == 'y') return TAnswer::Yes;
    if (yesNo && c == 'n') return TAnswer::No;
    if (c == 'c' && buttons != TButtons::YesNo) return TAnswer::Cancel;
    if (c == 'o' && buttons == TButtons::OkCancel) return TAnswer::Ok;
  }
}

void TTerminalUI::DrawPlainWait() {
  const int pos = position_ < 0 ? 0 : position_ > max_ ? max_ : position_;
  // Position clamped to 0..max; the 64-bit product avoids overflow. For example, pos 37 and max
  // 120 give 370/120 = 3, printed as "30%". The value -1 means there is no bar.
  const int tenth = max_ > 0 ? static_cast<int>(static_cast<long long>(pos) * 10 / max_) : -1;
  // Within one text the lines only go forward: a total that grows while the
  // work runs would otherwise print a tenth again.
  if (text_ == plainText_ && tenth <= plainTenth_) return;
  plainText_ = text_;
  plainTenth_ = tenth;
  std::string line = text_;
  if (max_ > 0) line += ": " + std::to_string(tenth * 10) + "%";
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void TTerminalUI::DrawWait() {
  if (!isatty(STDERR_FILENO)) {
    DrawPlainWait();
    return;
  }
  // "\r\033[K" moves to the line start and clears it, so the bar is redrawn in place. For example,
  // pos 50 and max 200 give 7 '#' and 23 '.', followed by "25% (50/200)".
  std::string line = "\r\033[K" + text_;
  if (max_ > 0) {
    const int width = 30;
    const int pos = position_ < 0 ? 0 : position_ > max_ ? max_ : position_;
    const int filled = static_cast<int>(static_cast<long long>(pos) * width / max_);
    line += " [" + std::string(filled, '#') + std::string(width - filled, '.') + "] " +
            std::to_string(static_cast<long long>(pos) * 100 / max_) + "% (" + std::to_string(pos) +
            "/" + std::to_string(max_) + ")";
  }
  if (allowStop_) line += "  Ctrl+C stops";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void TTerminalUI::EraseWait() {
  if (shown_ && isatty(STDERR_FILENO)) std::fputs("\r\033[K", stderr);
  // Resetting the plain-line memory lets the next plain draw print again even at the same tenth,
  // after a message has interrupted the lines.
  plainText_.clear();
  plainTenth_ = -1;
}

void TScriptedUI::ShowMessage(TMessageKind kind, const std::string& text) {
  std::lock_guard lock(mutex_);
  shown_.push_back({kind, text});
}

TAnswer TScriptedUI::AskQuestion(const std::string& text, TButtons buttons) {
  std::lock_guard lock(mutex_);
  shown_.push_back({TMessageKind::Question, text});
  if (answers_.empty()) return DefaultAnswer(buttons);
  const TAnswer a = answers_.front();
  answers_.pop_front();
  return a;
}

void TScriptedUI::QueueAnswer(TAnswer a) {
  std::lock_guard lock(mutex_);
  answers_.push_back(a);
}

bool TScriptedUI::SetWaitPosition(int position) {
  // The stop is requested before the base call, so this same call already returns false when the
  // window allows stopping.
  if (stopAt_ >= 0 && position >= stopAt_) RequestStop();
  return TWaitState::SetWaitPosition(position);
}

std::vector<TScriptedUI::Shown> TScriptedUI::Messages() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so callers can read it while other threads keep adding
  // messages.
  return shown_;
}

namespace {
THeadlessUI gHeadless;
std::atomic<IUserInterface*> gUI{nullptr};
}  // namespace

IAsker& HeadlessAsker() {
  // Stateless apart from the wait window, which questions never touch.
  static THeadlessUI asker;
  return asker;
}

IUserInterface& UI() {
  // The pointer is read atomically, so a front end may call SetUI while other threads call UI().
  IUserInterface* ui = gUI.load();
  return ui ? *ui : gHeadless;
}

void SetUI(IUserInterface* ui) { gUI.store(ui); }

void FailWith(const std::string& text, bool abort) {
  Log(text, LogKind::Error);
  UI().ShowError(text);
  // The throw comes only after the text has been both logged and shown.
  if (abort) throw ESilentAbort();
}

}  // namespace tarvio::core
