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
#include <QLineEdit>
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
#include "core/Errors.h"
#include "core/UserInterface.h"

namespace tarvio::gui {

namespace {

bool OnUserInterfaceThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

constexpr auto kPageWaitStep = std::chrono::milliseconds(20);

}  // namespace

TScriptShell::TScriptShell(QWidget* parent) : QWidget(parent) {
  setWindowTitle("QX script shell");
  file_ = new QLineEdit(this);
  run_ = new QPushButton(QStringLiteral("Run"), this);
  stop_ = new QPushButton(QStringLiteral("Stop"), this);
  stop_->setEnabled(false);
  browser_ = new QTextBrowser(this);
  browser_->setOpenLinks(false);  // every followed link is the script's answer
  forms_ = new QWidget(this);
  forms_->hide();
  status_ = new QLabel(this);
  auto* top = new QHBoxLayout;
  top->addWidget(file_, 1);
  top->addWidget(run_);
  top->addWidget(stop_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(browser_, 1);
  layout->addWidget(forms_);
  layout->addWidget(status_);
  connect(run_, &QPushButton::clicked, this, [this] { Start(file_->text().trimmed()); });
  connect(file_, &QLineEdit::returnPressed, this, [this] { Start(file_->text().trimmed()); });
  connect(stop_, &QPushButton::clicked, this, [this] { Stop(); });
  connect(browser_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { LinkFollowed(url); });
  resize(640, 480);
}

TScriptShell::~TScriptShell() {
  if (worker_.joinable()) {
    Stop();
    // The worker may be waiting for this thread (a dialog, a page): serve it.
    while (!done_) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    worker_.join();
  }
}

bool TScriptShell::Start(const QString& fileName) {
  if (running_ || fileName.isEmpty()) return false;
  if (worker_.joinable()) worker_.join();
  file_->setText(fileName);
  context_.front = this;
  context_.scriptFolder = S(QFileInfo(fileName).absolutePath()) + "/";
  runner_ = std::make_unique<script::TRunner>(context_);
  running_ = true;
  done_ = false;
  run_->setEnabled(false);
  stop_->setEnabled(true);
  file_->setEnabled(false);
  setWindowTitle("Running script \"" + QFileInfo(fileName).fileName() + "\"");
  status_->clear();
  const std::string name = S(fileName);
  worker_ = std::thread([this, name] {
    QString result, error;
    try {
      runner_->Load(name);
      const script::TValue v = runner_->Run();
      result = runner_->StopRequested() ? QString() : Q(script::DisplayText(v));
    } catch (const std::exception& e) {
      error = QString::fromStdString(e.what());
    }
    QMetaObject::invokeMethod(this, [this, result, error] { RunEnded(result, error); }, Qt::QueuedConnection);
    done_ = true;
  });
  return true;
}

void TScriptShell::Stop() {
  if (runner_ && running_) runner_->RequestStop();
  followed_.notify_all();
}

void TScriptShell::RunEnded(const QString& result, const QString& error) {
  if (worker_.joinable()) worker_.join();
  running_ = false;
  lastResult_ = result;
  lastError_ = error;
  run_->setEnabled(true);
  stop_->setEnabled(false);
  file_->setEnabled(true);
  setWindowTitle("QX script shell");
  browser_->clear();  // the run's pages end with it
  ShowForms({});
  status_->setText(error.isEmpty() ? result : error.section('\r', 0, 0));
  if (!error.isEmpty()) core::UI().ShowError(S(error));
  emit Finished();
}

void TScriptShell::closeEvent(QCloseEvent* event) {
  if (running_) event->ignore();
  else QWidget::closeEvent(event);
}

template <class F>
void TScriptShell::OnUiThread(F&& f) {
  if (OnUserInterfaceThread()) f();
  else QMetaObject::invokeMethod(this, [&f] { f(); }, Qt::BlockingQueuedConnection);
}

// ---- the script front ----

bool TScriptShell::InputText(const std::string& caption, const std::string& prompt, const std::string& def,
                             std::string& text) {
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
    width = maximized ? -1 : g.width();
    height = maximized ? -1 : g.height();
  });
}

std::string TScriptShell::ShowPage(const script::TPage& page, const std::atomic<bool>& stop) {
  const bool wait = !page.noWait && page.mode != script::TPage::EMode::Blank;
  {
    std::lock_guard lock(mutex_);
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
  if (answer_ && !stop) answer = *answer_;
  waiting_ = false;
  answer_.reset();
  return answer;
}

void TScriptShell::Show(const script::TPage& page) {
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
  if (forms_->isVisible() && page.mode == script::TPage::EMode::Html) {
    // The fields show under the view: their lists and texts are left out of it.
    static const QRegularExpression kFieldText("<(select|textarea)\\b.*?</\\1\\s*>",
                                               QRegularExpression::CaseInsensitiveOption |
                                                   QRegularExpression::DotMatchesEverythingOption);
    browser_->setHtml(Q(html).remove(kFieldText));
  }
}

void TScriptShell::ShowForms(const std::string& html) {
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
            if (value == f.value) combo->setCurrentIndex(combo->count() - 1);
          }
          rows->addRow(f.radio ? Q(f.name) : label, combo);
          readers[i] = [combo](auto& out) { out.value = S(combo->currentData().toString()); };
          break;
        }
        case EKind::Submit: {
          auto* button = new QPushButton(Q(f.label), box);
          buttons->addWidget(button);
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
  if (!waiting_ || answer_) return false;
  answer_ = target;
  followed_.notify_all();
  return true;
}

void TScriptShell::LinkFollowed(const QUrl& url) {
  if (Answer(S(url.toString()))) return;
  // Between waits a local page's link is followed in the view.
  const QUrl target = browser_->source().resolved(url);
  if (target.isLocalFile() && QFileInfo(target.toLocalFile()).isFile()) browser_->setSource(target);
}

}  // namespace tarvio::gui
