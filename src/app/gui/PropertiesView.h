// The instrument properties view: what the program knows about the
// connected instrument (connection, identity, checksums, hardware
// configuration, counters) and its service commands (restart, counter
// reset, calibration of the low and high range point). It refreshes the
// counters every minute, and everything after the instrument came back.
//
// Threads: the view lives on the user-interface thread; every read and
// command runs as a job with the measurement thread paused, and the job
// fills a snapshot that the view then shows.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "link/Connection.h"
#include "link/InstrumentModel.h"

class QGroupBox;
class QFormLayout;
class QLabel;
class QPushButton;
class QTabWidget;
class QTimer;

namespace tarvio::config {
class TSessionConfig;
}
namespace tarvio::link {
class TQXComm;
}

namespace tarvio::gui {

// What the view shows, read from the instrument in one piece.
struct TInstrumentProperties {
  std::string port;
  uint32_t rate = 0;
  link::TStatus status = link::TStatus::Disconnected;
  uint8_t address = 0;
  bool modbus = false;
  std::string identification;
  std::string secondChip;  // "" none
  std::string sign, product;
  int32_t programCrc = -1, dataCrc = -1, accessCounter = -1;  // negative: unknown
  link::TBasicConfig config;
  bool largeFlash = false;  // the instrument reports the larger flash sizes
  bool countersOk = false;
  std::vector<uint32_t> counters;
};

// The texts of the values.
QString AddressText(uint8_t address, bool modbus);
QString FlashText(const link::TBasicConfig& config, bool largeFlash);
QString DataOutputText(const link::TBasicConfig& config);
// Counter 1 counts quarter hours.
QString OperatingHoursText(uint32_t quarters);
QString StatusText(link::TStatus status);
// The state of the instrument's line as the user should see it.
link::TStatus LineStatus(const link::TQXComm* comm);

class TPropertiesView : public QDialog {
  Q_OBJECT
 public:
  enum class TRefresh { Everything, Counters, Connection };
  static constexpr int kPeriodMs = 60000;
  static constexpr int kAfterRestartMs = 5000;
  // How often the connection's state is looked at (no exchange).
  static constexpr int kWatchMs = 1000;

  TPropertiesView(config::TSessionConfig& config, QWidget* parent = nullptr);

  // The port as the user gave it (sim:uni, /dev/tarvio-cable-X), shown in
  // place of the line's own name; empty: the line's name.
  void SetGivenPort(const std::string& port) { givenPort_ = port; }

  // Reads and shows (a job); the refresh command forgets the validated
  // identification first.
  void Refresh(TRefresh kind);
  void RefreshCommand();
  // The service commands.
  void Restart();
  void ResetCounters();
  void CalibrateLow();
  void CalibrateHigh();
  // The timer's tick: counters, or everything after a reconnection.
  void Tick();
  // The connection's state shown as it is now; a reconnection asks for a
  // full refresh soon.
  void FollowConnection();

  // For tests.
  const TInstrumentProperties& Shown() const { return shown_; }
  QLabel* Value(const char* name) const;
  QTimer* Timer() const { return timer_; }
  QWidget* ServicePage() const { return service_; }
  QGroupBox* CountersGroup() const { return countersBox_; }
  QGroupBox* ConfigGroup() const { return configBox_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool Talk(const QString& title, const std::function<bool(link::TQXComm&)>& work);
  void ShowValues();
  void ShowCounters();
  void ShowConnection();
  void Calibrate(bool high);
  QLabel* AddRow(QFormLayout* form, const char* name, const QString& label);

  config::TSessionConfig& config_;
  std::string givenPort_;
  TInstrumentProperties shown_;
  int busy_ = 0;           // a job of the view talks to the instrument
  bool fullDue_ = false;  // a reconnection was seen since the last tick
  bool firstShow_ = true;
  link::TStatus lastStatus_ = link::TStatus::Disconnected;
  QTabWidget* tabs_ = nullptr;
  QWidget* service_ = nullptr;
  QGroupBox* configBox_ = nullptr;
  QGroupBox* countersBox_ = nullptr;
  QFormLayout* countersForm_ = nullptr;
  std::vector<QLabel*> extraCounters_;
  QTimer* timer_ = nullptr;
};

}  // namespace tarvio::gui
