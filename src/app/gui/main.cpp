// tarvio-gui: the desktop front end. The same start-up and shutdown order
// as the command-line program, with windows.
#include <QApplication>

#include "app/gui/GuiContext.h"
#include "app/gui/MainWindow.h"
#include "app/gui/QtUserInterface.h"
#include "config/Qxdb.h"
#include "config/RsDb.h"
#include "config/TextDb.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "script/Definitions.h"

int main(int argc, char** argv) {
  using namespace tarvio;
  QApplication application(argc, argv);
  core::SetBackgroundThread(false);
  gui::TQtUserInterface ui;
  core::SetUI(&ui);

  script::InstallDefinitionsCheck();
  auto& app = core::App();
  if (!app.Initialize("Tarvio.lng", "Tarvio")) {
    app.Finalize();
    return 1;
  }
  config::TextDb();
  config::Rsdb();
  config::Qxdb();
  int rc = 0;
  {
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    ui.SetParent(&window);
    window.show();
    rc = application.exec();
    ui.SetParent(nullptr);
  }
  core::SetUI(nullptr);
  app.Finalize();
  return rc;
}
