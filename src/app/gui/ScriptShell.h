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
#pragma once

#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "script/Host.h"
#include "script/statements/PageForms.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTextBrowser;
class QUrl;

namespace tarvio::gui {

class TScriptShell : public QWidget, public script::IScriptFront {
  Q_OBJECT
 public:
  explicit TScriptShell(QWidget* parent = nullptr);
  ~TScriptShell() override;

  // Starts a run of the file (false, nothing started, while one runs).
  bool Start(const QString& fileName);
  // Asks the running program to stop before its next statement.
  void Stop();
  bool Running() const { return running_; }
  QTextBrowser* Browser() const { return browser_; }
  QWidget* Forms() const { return forms_; }
  // How the latest run ended: its result as text, or its error.
  const QString& LastResult() const { return lastResult_; }
  const QString& LastError() const { return lastError_; }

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

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  template <class F>
  void OnUiThread(F&& f);
  // On the user-interface thread.
  void Show(const script::TPage& page);
  void LinkFollowed(const QUrl& url);
  // The answer of a waiting page; false when no page waits.
  bool Answer(const std::string& target);
  void ShowForms(const std::string& html);
  void RunEnded(const QString& result, const QString& error);

  QLineEdit* file_;
  QPushButton* run_;
  QPushButton* stop_;
  QTextBrowser* browser_;
  QWidget* forms_;  // the page's forms, rebuilt with every page
  QLabel* status_;

  script::TRunContext context_;
  std::unique_ptr<script::TRunner> runner_;
  std::thread worker_;
  std::atomic<bool> running_{false};  // from Start to the end shown (user-interface thread)
  std::atomic<bool> done_{true};      // the worker has finished
  QString lastResult_, lastError_;

  std::mutex mutex_;  // guards waiting_ and answer_
  std::condition_variable followed_;
  bool waiting_ = false;
  std::optional<std::string> answer_;
};

}  // namespace tarvio::gui
