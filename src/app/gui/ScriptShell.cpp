/*
 * Runs QX script files in a modal window and acts as the scripts' front for pages, forms, text
 * input, file choice and window placement. Start builds a fresh context and runner and runs the
 * file on worker_; the worker posts RunEnded back to the user-interface thread and then sets
 * done_. Front calls arriving from the worker run on the user-interface thread through OnUiThread,
 * blocking until they finish. A waiting page parks the worker on followed_ under mutex_ until
 * Answer stores a link, a form target or an empty answer, or a stop is seen. History and placement
 * are saved in done, options on each toggle.
 */
#include "app/gui/ScriptShell.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFormLayout>
#include <QGroupBox>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QFontDatabase>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QSplitter>
#include <QStyle>
#include <QTextBlock>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <functional>

#include "app/gui/GuiText.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/UserInterface.h"
#include "link/MeasurementPause.h"
#include "script/statements/Statements.h"

namespace tarvio::gui {

namespace {

bool OnUserInterfaceThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Interval at which a waiting page checks again for an answer or a stop.
constexpr auto kPageWaitStep = std::chrono::milliseconds(20);
const QString kCaption = QStringLiteral("QX script shell");
constexpr const char* kPlacementName = "LTScriptShell";

}  // namespace

TScriptShell::TScriptShell(QWidget* parent, app::TShellOpening opening)
    : QDialog(parent), opening_(std::move(opening)) {
  setWindowFlags(Qt::Window | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  setWindowTitle(kCaption);
  // Only the UserBits part of the stored setting is kept in userOptions_.
  userOptions_ = uint32_t(core::App().ReadInt(app::kShellOptionsSetting, 0)) & app::shellopt::UserBits;
  chooser_ = new QWidget(this);
  file_ = new QComboBox(chooser_);
  file_->setEditable(true);
  file_->setInsertPolicy(QComboBox::NoInsert);
  file_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  file_->setMinimumContentsLength(16);
  auto* browse = new QPushButton(QStringLiteral("..."), chooser_);
  browse->setFixedWidth(32);
  run_ = new QPushButton(QStringLiteral("Run"), this);
  run_->setShortcut(Qt::Key_F9);
  run_->setAutoDefault(false);
  stop_ = new QPushButton(QStringLiteral("Stop"), this);
  stop_->setEnabled(false);
  stop_->setAutoDefault(false);
  auto* options = new QPushButton(QStringLiteral("Options"), this);
  options->setAutoDefault(false);
  auto* optionsMenu = new QMenu(options);
  const std::pair<uint32_t, const char*> userOptions[] = {
      {app::shellopt::KeepChooser, "Show the file chooser for a script that runs at once"},
      {app::shellopt::Listing, "Write the listing to ScriptTest.out"}};
  for (const auto& [bit, text] : userOptions) {
    QAction* a = optionsMenu->addAction(QString::fromUtf8(text));
    a->setCheckable(true);
    a->setChecked(userOptions_ & bit);
    // bit = bit copies the structured binding into the lambda, since a structured binding cannot
    // be captured directly before C++20.
    connect(a, &QAction::toggled, this, [this, bit = bit](bool on) { SetUserOption(bit, on); });
  }
  options->setMenu(optionsMenu);
  browser_ = new QTextBrowser(this);
  browser_->setOpenLinks(false);  // every followed link is the script's answer
  forms_ = new QWidget(this);
  forms_->hide();
  source_ = new QPlainTextEdit(this);
  source_->setReadOnly(true);
  source_->setLineWrapMode(QPlainTextEdit::NoWrap);
  source_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  source_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  errors_ = new QListWidget(this);
  errors_->setMaximumHeight(72);
  errors_->setWordWrap(true);
  errors_->hide();
  status_ = new QLabel(this);

  auto* chooserRow = new QHBoxLayout(chooser_);
  chooserRow->setContentsMargins(0, 0, 0, 0);
  chooserRow->addWidget(file_, 1);
  chooserRow->addWidget(browse);
  auto* top = new QHBoxLayout;
  top->addWidget(chooser_, 1);
  top->addStretch(0);  // the buttons stay on the right while the chooser hides
  top->addWidget(run_);
  top->addWidget(stop_);
  top->addWidget(options);
  auto* page = new QWidget(this);
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageLayout->addWidget(browser_, 1);
  pageLayout->addWidget(forms_);
  auto* split = new QSplitter(Qt::Vertical, this);
  split->addWidget(page);
  split->addWidget(source_);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(split, 1);
  layout->addWidget(errors_);
  layout->addWidget(status_);

  connect(run_, &QPushButton::clicked, this, [this] { RunChosen(); });
  connect(file_->lineEdit(), &QLineEdit::returnPressed, this, [this] { RunChosen(); });
  connect(file_, &QComboBox::currentTextChanged, this, [this](const QString& f) {
    // An existing file that is typed or picked is previewed, but not during a run, so the pane
    // keeps showing the running script.
    if (!running_ && QFileInfo(f.trimmed()).isFile()) ShowSource(f.trimmed());
  });
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString f = QFileDialog::getOpenFileName(this, QString(), QFileInfo(file_->currentText()).absolutePath(),
                                                   QStringLiteral("Scripts (*.qxs *.qxsc);;All files (*)"));
    if (!f.isEmpty()) file_->setEditText(f);
  });
  connect(stop_, &QPushButton::clicked, this, [this] { Stop(); });
  connect(browser_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { LinkFollowed(url); });
  connect(errors_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { ErrorClicked(item); });
  connect(errors_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { ErrorClicked(item); });
  // Ctrl+C asks to stop the running script, over the script's own dialogs
  // too; typing C, O, N, T ends a page's wait with no answer.
  abortKey_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_C), this, this, [this] { AskStop(); },
                            Qt::ApplicationShortcut);
  // The key is active only between Start and the Finished signal.
  abortKey_->setEnabled(false);
  connect(this, &TScriptShell::Finished, abortKey_, [this] { abortKey_->setEnabled(false); });
  // Answer ignores this sequence when no page is waiting.
  new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_C, Qt::SHIFT | Qt::Key_O, Qt::SHIFT | Qt::Key_N, Qt::SHIFT | Qt::Key_T),
                this, this, [this] { Answer({}); });

  // The history, and the file: the caller's, or the one run last.
  history_.Load();
  QString file = Q(opening_.file).trimmed();
  // An empty given file falls back to the last run file only when LastFile is set.
  if (file.isEmpty() && (opening_.options & app::shellopt::LastFile)) file = Q(app::LastScriptFile()).trimmed();
  FillChooser(file);
  // The chooser hides only for a run-at-once start that has a file, and only when the user's
  // KeepChooser option is off.
  if (!file.isEmpty() && (opening_.options & app::shellopt::RunAtOnce) && !(Options() & app::shellopt::KeepChooser))
    chooser_->hide();
  // The stored placement is x, y, width, height. The size is at least 400 by 300, and a negative
  // coordinate leaves the position to the system; the all -1 record written for a maximized window
  // therefore opens at 400 by 300.
  const auto g = core::App().ReadBinarySetting(kPlacementName, {-1, -1, 760, 600});
  resize(std::max(g[2], 400), std::max(g[3], 300));
  if (g[0] >= 0 && g[1] >= 0) move(g[0], g[1]);
}

TScriptShell::~TScriptShell() {
  // Stop only requests the stop. Events are pumped until the worker sets done_, because the worker
  // may be blocked in a BlockingQueuedConnection to this thread, and joining without pumping would
  // wait forever.
  if (worker_.joinable()) {
    Stop();
    // The worker may be waiting for this thread (a dialog, a page): serve it.
    while (!done_) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    worker_.join();
  }
  // RunEnded is what restores the cursor; when it never ran, the override set in Start would
  // otherwise stay.
  if (running_) QApplication::restoreOverrideCursor();  // the run's end was never shown
}

void TScriptShell::FillChooser(const QString& current) {
  // Signals are blocked so the refill does not run the currentTextChanged preview for every added
  // item.
  const QSignalBlocker block(file_);
  file_->clear();
  for (const auto& f : history_.Files()) file_->addItem(Q(f));
  file_->setEditText(current);
  if (!current.isEmpty() && QFileInfo(current).isFile()) ShowSource(current);
}

void TScriptShell::SetUserOption(uint32_t bit, bool on) {
  // The setting is written at once on each toggle, not when the shell closes.
  userOptions_ = on ? userOptions_ | bit : userOptions_ & ~bit;
  core::App().StoreSetting("", app::kShellOptionsSetting, int32_t(userOptions_));
}

void TScriptShell::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only the first show event can start a run-at-once file; later show events do nothing.
  if (startedAtOnce_) return;
  startedAtOnce_ = true;
  // After the window has appeared: a given file runs at once when asked.
  if ((opening_.options & app::shellopt::RunAtOnce) && !file_->currentText().trimmed().isEmpty())
    QTimer::singleShot(0, this, [this] { Start(file_->currentText().trimmed()); });
}

bool TScriptShell::RunChosen() {
  const QString file = file_->currentText().trimmed();
  if (running_ || file.isEmpty()) return false;
  // The file enters the history, and the chooser is refilled with it as its text before the run
  // starts.
  history_.Add(S(file));
  FillChooser(file);
  return Start(file);
}

bool TScriptShell::Start(const QString& fileName) {
  if (running_ || fileName.isEmpty()) return false;
  // Any earlier worker is joined before worker_ is assigned, since assigning to a joinable
  // std::thread terminates the program.
  if (worker_.joinable()) worker_.join();
  if (file_->currentText().trimmed() != fileName) file_->setEditText(fileName);
  sourceFile_.clear();  // read again: it may have been edited since
  // ShowSource skips a path equal to sourceFile_, which is why it was cleared just before.
  ShowSource(fileName);
  // Each run gets a fresh context and runner, and the front pointer routes the script's page,
  // input and window calls to this shell.
  context_ = {};
  context_.front = this;
  context_.scriptFolder = S(QFileInfo(fileName).absolutePath()) + "/";
  environment_.Apply(context_, opening_.defaultPort);
  runner_ = std::make_unique<script::TRunner>(context_);
  // The session's connection first, then the listed texts.
  if (opening_.connection)
    context_.params.push_back(
        script::statements::LendConnection(runner_->Program().Objects(), *opening_.connection, "QX"));
  for (const auto& p : opening_.textParams) context_.params.push_back(script::TValue::Str(p));
  // running_ guards Start, close and done, while done_ is what the destructor waits on.
  running_ = true;
  done_ = false;
  run_->setEnabled(false);
  stop_->setEnabled(true);
  abortKey_->setEnabled(true);
  chooser_->hide();
  errors_->clear();
  errors_->hide();
  source_->setExtraSelections({});
  const QString name = opening_.displayName.empty() ? QFileInfo(fileName).fileName() : Q(opening_.displayName);
  setWindowTitle("Running script \"" + name + "\"" +
                 (opening_.extraCaption.empty() ? QString() : "; " + Q(opening_.extraCaption)));
  status_->clear();
  QApplication::setOverrideCursor(Qt::BusyCursor);
  const std::string file = S(fileName);
  const bool listing = Options() & app::shellopt::Listing;
  // The worker captures the file and the listing flag by value; runner_ stays owned by the shell
  // and is replaced only after the old worker is joined.
  worker_ = std::thread([this, file, listing] {
    const app::TRunReport report = app::RunScriptFile(*runner_, file, listing);
    // The report is copied into the queued call, which runs RunEnded on the user-interface thread;
    // done_ is set only after the post.
    QMetaObject::invokeMethod(this, [this, report] { RunEnded(report); }, Qt::QueuedConnection);
    done_ = true;
  });
  return true;
}

void TScriptShell::Stop() {
  if (runner_ && running_) runner_->RequestStop();
  // Waking followed_ lets a worker waiting in ShowPage look at its stop flag at once instead of
  // after its next step.
  followed_.notify_all();
}

void TScriptShell::AskStop() {
  if (!running_) return;
  // The active modal widget is taken before the question box opens, so it is the script's own
  // dialog and not the question.
  QWidget* active = QApplication::activeModalWidget();
  if (core::UI().AskQuestion("This will abort the running script.\r\nWould you like to proceed?",
                             core::TButtons::YesNo) != core::TAnswer::Yes)
    return;
  // The script's own dialog that was open gives way.
  if (active && active != this) {
    // Rejecting a QDialog ends its exec, so a worker blocked on it through OnUiThread can go on
    // and see the stop.
    if (auto* d = qobject_cast<QDialog*>(active)) d->reject();
    else active->close();
  }
  Stop();
}

void TScriptShell::RunEnded(const app::TRunReport& report) {
  // The worker posted this call just before setting done_, so this join waits at most for that
  // last step.
  if (worker_.joinable()) worker_.join();
  QApplication::restoreOverrideCursor();
  running_ = false;
  report_ = report;
  // The result text is kept only for a finished run; the error text is kept in every case.
  lastResult_ = report.outcome == app::TRunOutcome::Finished ? Q(script::DisplayText(report.result)) : QString();
  lastError_ = Q(report.error);
  run_->setEnabled(true);
  stop_->setEnabled(false);
  chooser_->show();
  setWindowTitle(kCaption);
  const bool failed = report.outcome == app::TRunOutcome::Failed;
  // A failed run leaves its last page in view beside the error; the others
  // end on an empty page.
  if (!failed) {
    browser_->clear();
    ShowForms({});
  }
  switch (report.outcome) {
    case app::TRunOutcome::Finished: status_->setText(lastResult_); break;
    case app::TRunOutcome::Halted: status_->setText(QString("Stopped by HALT on line %1.").arg(report.stopLine)); break;
    case app::TRunOutcome::Interrupted: status_->setText(QStringLiteral("Script stopped.")); break;
    // Only the first line of the error, up to a carriage return, goes into the status label.
    case app::TRunOutcome::Failed: status_->setText(lastError_.section('\r', 0, 0)); break;
  }
  if (failed) ShowError(report);
  emit Finished();
  // With CloseAtEnd the dialog ends, and the report's shell result becomes exec's value.
  if (opening_.options & app::shellopt::CloseAtEnd) done(report.ShellResult());
}

void TScriptShell::ShowError(const app::TRunReport& report) {
  // A list entry and a jump are made only when the error has a line; file, line and column are
  // stored in the item for later clicks.
  if (report.errorLine > 0) {
    QString where = QFileInfo(Q(report.errorFile)).fileName() + ", line " + QString::number(report.errorLine);
    if (report.errorColumn > 0) where += ", column " + QString::number(report.errorColumn);
    const QString text = lastError_.isEmpty() ? where : where + ": " + lastError_.section('\r', 0, 0).trimmed();
    auto* item = new QListWidgetItem(style()->standardIcon(QStyle::SP_MessageBoxCritical), text, errors_);
    item->setData(Qt::UserRole, Q(report.errorFile));
    item->setData(Qt::UserRole + 1, report.errorLine);
    item->setData(Qt::UserRole + 2, report.errorColumn);
    item->setToolTip(lastError_);
    errors_->show();
    GoToLine(Q(report.errorFile), report.errorLine, report.errorColumn);
  }
  // Shown once by the program's error display (not when the statement
  // showed it already).
  if (!lastError_.isEmpty()) core::UI().ShowError(S(lastError_));
}

void TScriptShell::ErrorClicked(QListWidgetItem* item) {
  GoToLine(item->data(Qt::UserRole).toString(), item->data(Qt::UserRole + 1).toInt(),
           item->data(Qt::UserRole + 2).toInt());
}

void TScriptShell::ShowSource(const QString& file) {
  const QString path = QFileInfo(file).absoluteFilePath();
  // The same absolute path is never read twice in a row; Start clears sourceFile_ to force a fresh
  // read.
  if (path == sourceFile_) return;
  sourceFile_ = path;
  QFile f(path);
  // Sources are small; an enciphered one shows as nothing.
  if (path.endsWith(".qxsc", Qt::CaseInsensitive) || !f.open(QIODevice::ReadOnly) || f.size() > (4 << 20)) {
    source_->clear();
    return;
  }
  source_->setPlainText(QString::fromUtf8(f.readAll()));
}

void TScriptShell::GoToLine(const QString& file, int line, int column) {
  if (!file.isEmpty()) ShowSource(file);
  // Script lines are 1-based and blocks 0-based; a line outside the text leaves the view as it is.
  const QTextBlock block = source_->document()->findBlockByNumber(line - 1);
  if (!block.isValid()) return;
  QTextCursor cursor(block);
  // The 1-based column is clamped to the end of the line: column 50 in a 10-character line gives
  // min(49, 11 - 1) = offset 10.
  if (column > 1) cursor.setPosition(block.position() + std::min(column - 1, std::max(block.length() - 1, 0)));
  source_->setTextCursor(cursor);
  // The line is marked until the next run.
  QTextEdit::ExtraSelection mark;
  mark.format.setBackground(QColor(255, 205, 205));
  mark.format.setProperty(QTextFormat::FullWidthSelection, true);
  mark.cursor = QTextCursor(block);
  source_->setExtraSelections({mark});
  source_->centerCursor();
  source_->setFocus();
}

void TScriptShell::done(int result) {
  // While a script runs, the dialog cannot end, because done and closeEvent both refuse.
  if (running_) return;
  // The history and the file last shown outlive the shell.
  history_.Save();
  const QString shown = file_->currentText().trimmed();
  if (!shown.isEmpty()) app::SetLastScriptFile(S(shown));
  if (isMaximized()) {
    // A maximized window stores all -1, so the next opening uses the 400 by 300 minimum with no
    // position.
    core::App().WriteBinarySetting(kPlacementName, {-1, -1, -1, -1});
  } else {
    const QRect g = geometry();
    core::App().WriteBinarySetting(kPlacementName, {g.x(), g.y(), g.width(), g.height()});
  }
  QDialog::done(result);
}

void TScriptShell::closeEvent(QCloseEvent* event) {
  if (running_) event->ignore();
  else QDialog::closeEvent(event);
}

int OpenScriptShell(QWidget* parent, app::TShellOpening opening) {
  // The measurement thread rests while the shell is open, whatever the
  // runs do.
  const link::TMeasurementPause pause;
  TScriptShell shell(parent, std::move(opening));
  shell.setWindowModality(Qt::ApplicationModal);
  return shell.exec();
}

template <class F>
void TScriptShell::OnUiThread(F&& f) {
  // Off the user-interface thread the call blocks until f has run there, which keeps the captured
  // reference valid; on that thread f runs directly, since a blocking queued call to its own
  // thread would deadlock.
  if (OnUserInterfaceThread()) f();
  else QMetaObject::invokeMethod(this, [&f] { f(); }, Qt::BlockingQueuedConnection);
}

// ---- the script front ----

bool TScriptShell::InputText(const std::string& caption, const std::string& prompt, const std::string& def,
                             std::string& text) {
  // ok stays false when the dialog is cancelled, and text is then left unchanged.
  bool ok = false;
  OnUiThread([&] {
    const QString got = QInputDialog::getText(this, Q(caption), Q(prompt), QLineEdit::Normal, Q(def), &ok);
    if (ok) text = S(got);
  });
  return ok;
}

bool TScriptShell::ChooseFile(std::string& fileName) {
  OnUiThread([&] {
    fileName = S(QFileDialog::getOpenFileName(this, QString(), QDir::currentPath(),
                                              QString::fromUtf8("Textové soubory(*.txt);;Všechny soubory(*.*)")));
  });
  // A cancelled dialog gives an empty name, which is reported as false.
  return !fileName.empty();
}

// A negative left or top maximizes the window (width and height -1); a
// width or height of 0 leaves it as it is; otherwise it is placed, kept on
// the screen's work area. The values given back are where it is.
void TScriptShell::SetWindow(int& left, int& top, int& width, int& height) {
  OnUiThread([&] {
    QWidget* w = window();
    if (left < 0 || top < 0) {
      w->showMaximized();
    } else if (width != 0 && height != 0) {
      w->showNormal();
      QRect r(left, top, width, height);
      if (const QScreen* s = w->screen()) {
        const QRect area = s->availableGeometry();
        // Width and height are kept between 1 and the work area, and the position is clamped so
        // the whole rectangle fits: in a 1920-wide area at x 0, width 800 and left 1500 move to
        // left 1120.
        r.setWidth(std::min(std::max(width, 1), area.width()));
        r.setHeight(std::min(std::max(height, 1), area.height()));
        r.moveLeft(std::clamp(left, area.left(), area.right() - r.width() + 1));
        r.moveTop(std::clamp(top, area.top(), area.bottom() - r.height() + 1));
      }
      w->setGeometry(r);
    }
    const QRect g = w->geometry();
    left = g.left();
    top = g.top();
    const bool maximized = w->isMaximized();
    // A maximized window reports -1 for width and height, the same values the script uses to ask
    // for it.
    width = maximized ? -1 : g.width();
    height = maximized ? -1 : g.height();
  });
}

std::string TScriptShell::ShowPage(const script::TPage& page, const std::atomic<bool>& stop) {
  // Blank pages and noWait pages return at once with an empty answer.
  const bool wait = !page.noWait && page.mode != script::TPage::EMode::Blank;
  {
    std::lock_guard lock(mutex_);
    // waiting_ is set and any earlier answer dropped before the page is drawn, so a click on the
    // new page is accepted.
    waiting_ = wait;
    answer_.reset();
  }
  OnUiThread([&] { Show(page); });
  if (!wait) return {};
  std::string answer;
  if (OnUserInterfaceThread()) {
    // A program run on this thread: the view is served while it waits.
    QEventLoop loop;
    QTimer poll;
    // The timer quits the local loop once an answer or a stop is seen, checking every 20 ms.
    connect(&poll, &QTimer::timeout, &loop, [&] {
      std::lock_guard lock(mutex_);
      if (answer_ || stop) loop.quit();
    });
    poll.start(kPageWaitStep);
    loop.exec();
  } else {
    std::unique_lock lock(mutex_);
    while (!answer_ && !stop) followed_.wait_for(lock, kPageWaitStep);
  }
  std::lock_guard lock(mutex_);
  // A stop wins over an answer seen at the same moment, so the result is then empty.
  if (answer_ && !stop) answer = *answer_;
  waiting_ = false;
  answer_.reset();
  return answer;
}

void TScriptShell::Show(const script::TPage& page) {
  // Relative images and links in the page resolve against the script's folder.
  browser_->setSearchPaths({Q(context_.scriptFolder)});
  std::string html;
  switch (page.mode) {
    case script::TPage::EMode::Html:
      html = page.text;
      browser_->setHtml(Q(html));
      break;
    case script::TPage::EMode::Url: {
      const QUrl url(Q(page.text));
      const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
      QFile file(path);
      // Only an existing local file is loaded, and its text is kept in html so that its forms are
      // parsed too.
      if (!path.isEmpty() && QFileInfo(path).isFile() && file.open(QIODevice::ReadOnly)) {
        html = file.readAll().toStdString();
        browser_->setSource(QUrl::fromLocalFile(path));
      } else {
        // The view reads local files only.
        browser_->setHtml("<p>" + QStringLiteral("This page cannot be shown here:") + " " +
                          Q(page.text).toHtmlEscaped() + "</p>");
      }
      break;
    }
    case script::TPage::EMode::Blank: browser_->clear(); break;
  }
  ShowForms(html);
  // This applies to Html pages only; a Url page keeps the view loaded from its file.
  if (forms_->isVisible() && page.mode == script::TPage::EMode::Html) {
    // The fields show under the view: their lists and texts are left out of it.
    static const QRegularExpression kFieldText("<(select|textarea)\\b.*?</\\1\\s*>",
                                               QRegularExpression::CaseInsensitiveOption |
                                                   QRegularExpression::DotMatchesEverythingOption);
    browser_->setHtml(Q(html).remove(kFieldText));
  }
}

void TScriptShell::ShowForms(const std::string& html) {
  // The previous forms' widgets and layout are deleted first, so each page shows only its own
  // forms.
  for (QWidget* w : forms_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete w;
  delete forms_->layout();
  const auto forms = script::statements::ParseForms(html);
  forms_->setVisible(!forms.empty());
  if (forms.empty()) return;
  auto* outer = new QVBoxLayout(forms_);
  outer->setContentsMargins(0, 0, 0, 0);
  using EKind = script::statements::TFormField::EKind;
  for (const auto& form : forms) {
    auto* box = new QGroupBox(forms_);
    auto* rows = new QFormLayout(box);
    auto* buttons = new QHBoxLayout;
    // Reads the fields' widgets into a copy of the form when it is sent.
    std::vector<std::function<void(script::statements::TFormField&)>> readers(form.fields.size());
    for (size_t i = 0; i < form.fields.size(); ++i) {
      const auto& f = form.fields[i];
      const QString label = Q(f.label.empty() ? f.name : f.label);
      switch (f.kind) {
        case EKind::Text:
        case EKind::Password: {
          auto* edit = new QLineEdit(Q(f.value), box);
          edit->setObjectName(Q(f.name));
          if (f.kind == EKind::Password) edit->setEchoMode(QLineEdit::Password);
          rows->addRow(label, edit);
          // Each reader holds its widget's pointer; the widget lives in box until the next
          // ShowForms deletes it.
          readers[i] = [edit](auto& out) { out.value = S(edit->text()); };
          break;
        }
        case EKind::Checkbox: {
          auto* check = new QCheckBox(label, box);
          check->setObjectName(Q(f.name));
          check->setChecked(f.checked);
          rows->addRow(check);
          readers[i] = [check](auto& out) { out.checked = check->isChecked(); };
          break;
        }
        case EKind::Select: {
          auto* combo = new QComboBox(box);
          combo->setObjectName(Q(f.name));
          for (const auto& [value, text] : f.options) {
            combo->addItem(Q(text), Q(value));
            // The option whose value equals the field's value becomes current; with no match the
            // combo keeps its first entry.
            if (value == f.value) combo->setCurrentIndex(combo->count() - 1);
          }
          // A radio field is labelled with its name rather than its label.
          rows->addRow(f.radio ? Q(f.name) : label, combo);
          readers[i] = [combo](auto& out) { out.value = S(combo->currentData().toString()); };
          break;
        }
        case EKind::Submit: {
          auto* button = new QPushButton(Q(f.label), box);
          buttons->addWidget(button);
          // Form and readers are copied into the handler, and each click fills a fresh copy of the
          // form with the widgets' current values before answering with button i's target.
          connect(button, &QPushButton::clicked, this, [this, form, readers, i] {
            auto sent = form;
            for (size_t k = 0; k < sent.fields.size(); ++k)
              if (readers[k]) readers[k](sent.fields[k]);
            Answer(script::statements::FormTarget(sent, int(i)));
          });
          break;
        }
        case EKind::Hidden: break;
      }
    }
    if (buttons->isEmpty()) {  // a form without a button is sent with Enter in a browser: offer one
      auto* button = new QPushButton(QStringLiteral("Submit"), box);
      buttons->addWidget(button);
      connect(button, &QPushButton::clicked, this, [this, form, readers] {
        auto sent = form;
        for (size_t k = 0; k < sent.fields.size(); ++k)
          if (readers[k]) readers[k](sent.fields[k]);
        Answer(script::statements::FormTarget(sent, -1));
      });
    }
    buttons->addStretch();
    rows->addRow(buttons);
    outer->addWidget(box);
  }
}

bool TScriptShell::Answer(const std::string& target) {
  std::lock_guard lock(mutex_);
  // Only the first answer of a wait counts; later clicks, and any made outside a wait, return
  // false.
  if (!waiting_ || answer_) return false;
  answer_ = target;
  followed_.notify_all();
  return true;
}

void TScriptShell::LinkFollowed(const QUrl& url) {
  // During a wait, any followed link becomes the answer as its full URL text.
  if (Answer(S(url.toString()))) return;
  // Between waits a local page's link is followed in the view.
  const QUrl target = browser_->source().resolved(url);
  if (target.isLocalFile() && QFileInfo(target.toLocalFile()).isFile()) browser_->setSource(target);
}

}  // namespace tarvio::gui
