// Message boxes, questions and the wait window, as an interface with a
// headless, a terminal and a scripted implementation.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tarvio::core {

enum class TButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class TAnswer { Ok, Cancel, Yes, No };
enum class TMessageKind { Error, Warning, Info, Question };

// What a library may ask the user: one question with its buttons. The
// libraries below the front ends show nothing themselves; where a procedure
// needs a decision, its caller passes the asker (the terminal's, the desktop
// program's, a script's), and HeadlessAsker() where nobody can answer.
class IAsker {
 public:
  virtual ~IAsker() = default;
  // The answer defaults to no (cancel where there is no "no").
  virtual TAnswer AskQuestion(const std::string& text, TButtons buttons) = 0;
};

// Answers every question with the default (logged as asked): the asker of
// scripts and headless runs.
IAsker& HeadlessAsker();

class IUserInterface : public IAsker {
 public:
  virtual void ShowMessage(TMessageKind kind, const std::string& text) = 0;

  // The wait window: one at a time; progressMax > 0 shows a bar.
  virtual void ShowWait(const std::string& message, int progressMax, bool allowStop) = 0;
  virtual void SetWaitText(const std::string& message) = 0;
  virtual void SetWaitMax(int max) = 0;
  // Returns false when the user asked to stop.
  virtual bool SetWaitPosition(int position) = 0;
  virtual void HideWait() = 0;

  void ShowError(const std::string& text) { ShowMessage(TMessageKind::Error, text); }
  void ShowWarning(const std::string& text) { ShowMessage(TMessageKind::Warning, text); }
  void ShowInfo(const std::string& text) { ShowMessage(TMessageKind::Info, text); }
};

// The default answer for a set of buttons when nobody can be asked.
TAnswer DefaultAnswer(TButtons buttons);

// Shared wait-window state of the implementations below.
class TWaitState : public IUserInterface {
 public:
  void ShowWait(const std::string& message, int progressMax, bool allowStop) override;
  void SetWaitText(const std::string& message) override;
  void SetWaitMax(int max) override;
  bool SetWaitPosition(int position) override;
  void HideWait() override;

  // Records a stop request (Esc in a window, Ctrl+C on a terminal); honoured
  // only while a wait window that allows stopping is shown.
  void RequestStop() { stopRequested_ = true; }
  bool WaitShown() const { return shown_; }
  int WaitPosition() const { return position_; }
  int WaitMax() const { return max_; }
  const std::string& WaitText() const { return text_; }

 protected:
  virtual void DrawWait() {}
  virtual void EraseWait() {}

  bool shown_ = false;
  bool allowStop_ = false;
  std::atomic<bool> stopRequested_{false};
  int max_ = 0;
  int position_ = 0;
  std::string text_;
};

// Logs every message and answers every question with the default.
class THeadlessUI : public TWaitState {
 public:
  void ShowMessage(TMessageKind kind, const std::string& text) override;
  TAnswer AskQuestion(const std::string& text, TButtons buttons) override;
};

// Writes messages to stderr, asks on the terminal when stdin is one (else the
// default, or the forced answer of an unattended run), and draws the wait
// window as a progress bar on stderr, or as plain lines when stderr is not a
// terminal (one when the text changes and one per tenth of the bar).
class TTerminalUI : public TWaitState {
 public:
  void ShowMessage(TMessageKind kind, const std::string& text) override;
  TAnswer AskQuestion(const std::string& text, TButtons buttons) override;
  // Answers every question with this answer (--yes / --no).
  void ForceAnswer(TAnswer answer) { forced_ = answer; hasForced_ = true; }

 protected:
  void DrawWait() override;
  void EraseWait() override;

 private:
  void DrawPlainWait();

  bool hasForced_ = false;
  TAnswer forced_ = TAnswer::No;
  // The last plain line: its text and tenth of the bar (-1 none).
  std::string plainText_;
  int plainTenth_ = -1;
};

// For tests: records what was shown and replies from a queue of answers
// (the default when the queue is empty).
class TScriptedUI : public TWaitState {
 public:
  struct Shown {
    TMessageKind kind;
    std::string text;
  };
  void ShowMessage(TMessageKind kind, const std::string& text) override;
  TAnswer AskQuestion(const std::string& text, TButtons buttons) override;

  void QueueAnswer(TAnswer a);
  // Asks for a stop when the wait position reaches this value (-1 never).
  void StopAtPosition(int position) { stopAt_ = position; }
  bool SetWaitPosition(int position) override;
  std::vector<Shown> Messages() const;

 private:
  mutable std::mutex mutex_;
  std::deque<TAnswer> answers_;
  std::vector<Shown> shown_;
  int stopAt_ = -1;
};

// The user interface of the process; a headless one until a front end sets
// its own. The caller keeps ownership of what it sets.
IUserInterface& UI();
void SetUI(IUserInterface* ui);

// Logs the text (control characters blanked) as an error, shows it, and
// with abort set abandons the current operation with ESilentAbort.
void FailWith(const std::string& text, bool abort);

}  // namespace tarvio::core
