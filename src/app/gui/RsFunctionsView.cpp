/*
 * Builds and shows the RS-function tree of one instrument session. The constructor lays out the
 * tree and an Export button. Build runs a paused job: when online it first reads the whole menu
 * with progress and cancel, then hands the reader, the items and a language column to
 * BuildRsOverview, and finally stores the nodes and calls Show. Show rebuilds the tree widget from
 * nodes_. Export and ExportTo write those same nodes as text, and the button is enabled only while
 * there are nodes.
 */
#include "app/gui/RsFunctionsView.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/gui/GuiText.h"
#include "app/gui/Job.h"
#include "config/RsDb.h"
#include "config/SessionConfig.h"
#include "core/AppInfo.h"
#include "core/UserInterface.h"
#include "platform/Files.h"

namespace tarvio::gui {

TRsFunctionsView::TRsFunctionsView(config::TSessionConfig& config, QWidget* parent)
    : QDialog(parent), config_(config) {
  setObjectName("RsFunctionsView");
  setWindowTitle(Tx(0x5080009, "RS functions") + " - " + Q(config.Identification()));
  auto* layout = new QVBoxLayout(this);
  tree_ = new QTreeWidget(this);
  tree_->setHeaderHidden(true);
  tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  tree_->header()->setStretchLastSection(false);
  layout->addWidget(tree_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  export_ = buttons->addButton(Tx(0x508000A, "Export..."), QDialogButtonBox::ActionRole);
  connect(export_, &QPushButton::clicked, this, [this] { Export(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  // The window is sized in multiples of the font's line height, 50 by 32 lines, so it grows with
  // the font.
  const int em = fontMetrics().height();
  resize(em * 50, em * 32);
}

bool TRsFunctionsView::Build() {
  std::vector<config::TRsNode> nodes;
  bool ok;
  {
    ok = RunJob(this, Tx(0x5080010, "Reading the RS functions"), [&](TJobControl& control) {
      config::TRsOverviewInput in;
      in.db = &config::Rsdb();
      in.identification = config_.Identification();
      // Language index 0 picks column 0; every other index picks column 1.
      in.languageColumn = core::App().Settings()->LanguageIndex == 0 ? 0 : 1;
      if (!config_.IsOffline()) {
        // The whole menu first: every item's RS entry is known then.
        if (config_.ReadWholeMenu([&control](int index, int max) {
              control.SetRange(max);
              control.SetPosition(index);
              // Returning false from the progress callback on cancel is how the job stops the
              // read; a Stopped read ends the job with false before any node is built.
              return !control.Cancelled();
            }) == config::TMenuRead::Stopped)
          return false;
        in.reader = config_.Reader();
      }
      // The menu lock is held from here until the lambda returns, covering both the item access
      // and the overview build.
      const config::TMenuLockHold hold(config_.MenuLock());
      in.items = &config_.Items();
      nodes = config::BuildRsOverview(in);
      return true;
    }, TJobPause::Pause);
  }
  // nodes_ is replaced even when the job failed; a cancelled read leaves nodes empty, so the tree
  // then shows the no-functions text.
  nodes_ = std::move(nodes);
  Show();
  return ok;
}

void TRsFunctionsView::Show() {
  tree_->clear();
  export_->setEnabled(!nodes_.empty());
  if (nodes_.empty()) {
    new QTreeWidgetItem(tree_, {Tx(0x503001F, "The instrument has no RS functions.")});
    return;
  }
  std::function<void(const config::TRsNode&, QTreeWidgetItem*)> add = [&](const config::TRsNode& n,
                                                                          QTreeWidgetItem* parent) {
    // Top-level nodes hang on the tree itself and children on their parent's item; the recursion
    // follows each node's children to any depth.
    auto* item = parent ? new QTreeWidgetItem(parent, {Q(n.text)}) : new QTreeWidgetItem(tree_, {Q(n.text)});
    for (const auto& c : n.children) add(c, item);
  };
  for (const auto& n : nodes_) add(n, nullptr);
  // Depth 0 expands the top-level items, so their direct children show and deeper levels stay
  // folded.
  tree_->expandToDepth(0);
}

bool TRsFunctionsView::ExportTo(const QString& path) {
  std::string error;
  // WriteFileAtomic fills error on failure, and the message shows it beside the path.
  if (!platform::WriteFileAtomic(S(path), config::RsOverviewText(nodes_), &error)) {
    core::UI().ShowError(S(Tx(0x5080011, "The RS functions cannot be written to %1: %2").arg(path, Q(error))));
    return false;
  }
  return true;
}

void TRsFunctionsView::Export() {
  if (nodes_.empty()) return;
  // At most 19 characters of the identification are taken, then trimmed, then _RS.txt is added;
  // "ABC 123 " becomes "ABC 123_RS.txt".
  const QString proposed = Q(config_.Identification()).left(19).trimmed() + "_RS.txt";
  const QString path = QFileDialog::getSaveFileName(this, Tx(0x508000A, "Export..."), proposed,
                                                    Tx(0x1090008, "Text files (*.txt)"));
  if (!path.isEmpty()) ExportTo(path);
}

}  // namespace tarvio::gui
