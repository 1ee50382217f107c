// The script shell: a window that runs a script file and is its front end.
// The script's pages show in a browser view (QTextBrowser: plain HTML,
// links and local files; no web engine) with the page's forms as fields
// under it (a submission answers with the action and the fields as a
// query, as a browser sends a GET form), INPUTBOX, GETFILENAME and
// SETWINDOW are Qt dialogs and the window itself.
//
// Threads: a run goes through the one runner (script::TRunner) on a worker
// thread of its own, so the window keeps painting and the user can follow
// links and press Stop while the script waits. The script calls the front
// from that worker: each call is carried to the user-interface thread with
// a blocking queued call; a page wait then sleeps on the worker until the
// user follows a link (answer_, guarded by mutex_) or the program is
// stopped. The shell cannot be closed while a run is going; destroying it
// stops the run and joins the worker.
//
// Around the view: the file chooser (an editable list of the last 20
// files) with Run and Stop, the script's source with the error line marked,
// and the list of the run's error: a click on it goes to the line. Opened
// by OpenScriptShell, modal, with the measurement thread paused while it is
// open; with CloseAtEnd it closes with the run's result (1 ended by itself,
// 3 stopped or failed).
#pragma once

#include <QDialog>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/common/ScriptRun.h"
#include "script/Host.h"
#include "script/statements/PageForms.h"

class QComboBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QShortcut;
class QTextBrowser;
class QUrl;

namespace tarvio::gui {

class TScriptShell : public QDialog, public script::IScriptFront {
  Q_OBJECT
 public:
  explicit TScriptShell(QWidget* parent = nullptr, app::TShellOpening opening = {});
  ~TScriptShell() override;

  // Starts a run of the file (false, nothing started, while one runs).
  bool Start(const QString& fileName);
  // The Run button, Enter and F9: the chooser's file, put at the top of
  // the history, is run.
  bool RunChosen();
  // Asks the running program to stop before its next statement.
  void Stop();
  bool Running() const { return running_; }
  QTextBrowser* Browser() const { return browser_; }
  QWidget* Forms() const { return forms_; }
  // How the latest run ended: its result as text, or its error.
  const QString& LastResult() const { return lastResult_; }
  const QString& LastError() const { return lastError_; }
  const app::TRunReport& LastReport() const { return report_; }
  // The parts the user works with (tests).
  QComboBox* Chooser() const { return file_; }
  QPlainTextEdit* SourceView() const { return source_; }
  QListWidget* ErrorList() const { return errors_; }
  const app::TScriptHistory& History() const { return history_; }
  uint32_t Options() const { return opening_.options | userOptions_; }
  // Shows the source line (1 and up) of a file in the source view, the
  // cursor at its column (1 and up; 0 the line's start).
  void GoToLine(const QString& file, int line, int column);

  // ---- the script front (called on the run's worker) ----
  bool InputText(const std::string& caption, const std::string& prompt, const std::string& def,
                 std::string& text) override;
  bool ChooseFile(std::string& fileName) override;
  bool HasWindow() const override { return true; }
  void SetWindow(int& left, int& top, int& width, int& height) override;
  bool ShowsPages() const override { return true; }
  std::string ShowPage(const script::TPage& page, const std::atomic<bool>& stop) override;

 signals:
  // A run ended (on the user-interface thread).
  void Finished();

 public slots:
  // Closes unless a run is going: the history and the file last shown
  // are kept.
  void done(int result) override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  template <class F>
  void OnUiThread(F&& f);
  // On the user-interface thread.
  void Show(const script::TPage& page);
  void LinkFollowed(const QUrl& url);
  // The answer of a waiting page; false when no page waits.
  bool Answer(const std::string& target);
  void ShowForms(const std::string& html);
  void RunEnded(const app::TRunReport& report);
  void ShowError(const app::TRunReport& report);
  void ErrorClicked(QListWidgetItem* item);
  void AskStop();
  void SetUserOption(uint32_t bit, bool on);
  void FillChooser(const QString& current);
  void ShowSource(const QString& file);

  app::TShellOpening opening_;
  uint32_t userOptions_ = 0;
  app::TScriptHistory history_;
  QWidget* chooser_;  // the file chooser's row
  QComboBox* file_;
  QPushButton* run_;
  QPushButton* stop_;
  QTextBrowser* browser_;
  QPlainTextEdit* source_;
  QString sourceFile_;  // the file the source view shows
  QListWidget* errors_;
  QWidget* forms_;  // the page's forms, rebuilt with every page
  QShortcut* abortKey_ = nullptr;
  bool startedAtOnce_ = false;
  QLabel* status_;

  script::TRunContext context_;
  app::TScriptEnvironment environment_{false};
  std::unique_ptr<script::TRunner> runner_;
  app::TRunReport report_;
  std::thread worker_;
  std::atomic<bool> running_{false};  // from Start to the end shown (user-interface thread)
  std::atomic<bool> done_{true};      // the worker has finished
  QString lastResult_, lastError_;

  std::mutex mutex_;  // guards waiting_ and answer_
  std::condition_variable followed_;
  bool waiting_ = false;
  std::optional<std::string> answer_;
};

// Opens the shell as the caller asks, modal over parent, with the
// measurement thread paused until it closes: its result (1 or 3 when it
// closed at the end of a run, else 0).
int OpenScriptShell(QWidget* parent, app::TShellOpening opening);

}  // namespace tarvio::gui
