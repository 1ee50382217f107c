// The command console over a session's connection: typed commands go out
// on a worker (the window never waits on the line) with the measurement
// thread paused for each; the replies are listed with escapes.
#pragma once

#include <QDialog>
#include <memory>

namespace tarvio::link {
class TCommandConsole;
class TQXComm;
}  // namespace tarvio::link

class QCheckBox;
class QComboBox;
class QPlainTextEdit;

namespace tarvio::gui {

class TConsoleDialog : public QDialog {
  Q_OBJECT
 public:
  TConsoleDialog(link::TQXComm& comm, const QString& sessionName, QWidget* parent = nullptr);
  ~TConsoleDialog() override;

  // Sends a command as typed; the reply as shown ("" when none came).
  QString Send(const QString& command);
  QPlainTextEdit* Output() const { return output_; }

 private:
  void SendTyped();

  std::unique_ptr<link::TCommandConsole> console_;
  QComboBox* command_ = nullptr;
  QCheckBox* crc_ = nullptr;
  QCheckBox* hex_ = nullptr;
  QPlainTextEdit* output_ = nullptr;
};

}  // namespace tarvio::gui
