// The session dialog: a new session of one of the four kinds, or the
// connection parameters of an existing one. It shows measure::TSessionForm
// and calls the session operations; connecting and initialising run as
// jobs, so the window never waits on a serial line.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "app/gui/GuiContext.h"
#include "measure/SessionForm.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QTimer;
class QTreeWidget;

namespace tarvio::gui {

// The serial ports the dialog offers: the machine's ports (the maker's
// cable marked) and the simulated instruments.
struct TPortEntry {
  std::string port;
  QString text;
};
std::vector<TPortEntry> SessionPortList();

class TSessionDialog : public QDialog {
  Q_OBJECT
 public:
  // session: the session to edit (with the measurement thread stopped: its
  // link may be replaced); null for a new one.
  TSessionDialog(TGuiContext& context, measure::TSession* session, QWidget* parent = nullptr,
                 std::vector<TPortEntry> ports = SessionPortList());
  ~TSessionDialog() override;

  // The model as the fields show it now.
  const measure::TSessionForm& Form();
  // The session created (new sessions, after confirmation); its ID.
  int32_t CreatedId() const { return createdId_; }
  // The last error shown in the dialog (a failed connection).
  QString ErrorText() const;
  // The verdict shown for the expression (after the check ran).
  measure::TExpressionCheck ExpressionCheck() const { return check_; }
  // Runs the expression check now (the timer runs it while typing).
  void CheckExpressionNow();

  // The name dialog; replaceable for tests. False when cancelled.
  std::function<bool(QWidget* parent, QString& name)> AskName;

  // The widgets, for tests.
  QTabWidget* Pages() const { return pages_; }
  QComboBox* PortBox() const { return port_; }
  QComboBox* RateBox() const { return rate_; }
  QCheckBox* ModbusBox() const { return modbus_; }
  QRadioButton* UniversalButton() const { return universal_; }
  QSpinBox* AddressBox() const { return address_; }
  QPlainTextEdit* ExpressionEdit() const { return expression_; }
  QComboBox* TapPortBox() const { return tapPort_; }
  QComboBox* TapRateBox() const { return tapRate_; }
  QComboBox* ParityBox() const { return parity_; }
  QComboBox* StopBitsBox() const { return stopBits_; }
  QListWidget* ChannelList() const { return channels_; }
  QTreeWidget* DeviceTree() const { return devices_; }
  QPushButton* OkButton() const;

  void Retranslate();

 public slots:
  void accept() override;

 private:
  QWidget* BuildOnline();
  QWidget* BuildOffline();
  QWidget* BuildComputed();
  QWidget* BuildTapping();
  void ShowForm();
  void ReadFields();
  void UpdateEnabling();
  void FillDevices();
  void AddChannel();
  void RemoveChannel();
  void ShowError(const QString& text);
  // The steps of a confirmation.
  bool ConfirmNew();
  bool ConfirmEdit();
  bool ConfirmExpression();

  TGuiContext& context_;
  measure::TSession* session_;
  std::vector<TPortEntry> portEntries_;
  measure::TSessionForm form_;
  measure::TExpressionCheck check_;
  int32_t createdId_ = -1;
  bool showing_ = false;

  QTabWidget* pages_ = nullptr;
  QComboBox* port_ = nullptr;
  QComboBox* rate_ = nullptr;
  QCheckBox* modbus_ = nullptr;
  QRadioButton* universal_ = nullptr;
  QRadioButton* fixed_ = nullptr;
  QSpinBox* address_ = nullptr;
  QTreeWidget* devices_ = nullptr;
  QCheckBox* bySeries_ = nullptr;
  QCheckBox* older_ = nullptr;
  QPlainTextEdit* expression_ = nullptr;
  QLabel* verdictIcon_ = nullptr;
  QLabel* verdictText_ = nullptr;
  QLabel* functions_ = nullptr;
  QTimer* checkTimer_ = nullptr;
  QComboBox* tapPort_ = nullptr;
  QComboBox* tapRate_ = nullptr;
  QComboBox* parity_ = nullptr;
  QComboBox* stopBits_ = nullptr;
  QListWidget* channels_ = nullptr;
  QLineEdit* channelText_ = nullptr;
  QLabel* error_ = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
  std::vector<std::function<void()>> texts_;  // set the captions (Retranslate)
};

// The name dialog of a new session: at most 50 characters; false when
// cancelled.
bool AskSessionName(QWidget* parent, QString& name);

}  // namespace tarvio::gui
