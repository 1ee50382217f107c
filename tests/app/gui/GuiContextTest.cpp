// The desktop models: a session on a simulated instrument polled by the
// measurement thread while the main window stands.
#include <QApplication>
#include <QElapsedTimer>
#include <QMdiArea>
#include <QtTest>

#include "GuiTestEnv.h"
#include "app/gui/GuiContext.h"
#include "app/gui/MainWindow.h"
#include "app/gui/SessionWindow.h"

using namespace tarvio;

class GuiContextTest : public QObject {
  Q_OBJECT
 private slots:
  void MainWindowOpensTheSessionWindowOnce() {
    test::TGuiTestEnv env;
    QVERIFY(env.Ok());
    gui::TGuiContext context;
    gui::TMainWindow window(context);
    window.show();
    auto* first = &window.Sessions();
    QCOMPARE(&window.Sessions(), first);
    QCOMPARE(window.Area()->subWindowList().size(), 1);
  }
};

QTEST_MAIN(GuiContextTest)
#include "GuiContextTest.moc"
