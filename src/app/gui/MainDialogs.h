// Small dialogs of the main window: a list of errors, the generator of a
// test recording, and the firmware upload of a file.
#pragma once

#include <QDialog>
#include <QStringList>
#include <string>

#include "firmware/Upload.h"
#include "measure/Generator.h"
#include "measure/Session.h"

class QSpinBox;
class QComboBox;
class QLabel;
class QPushButton;
class QPlainTextEdit;
class QCheckBox;

namespace tarvio::gui {

// The lines of a load's errors, all in one list.
class TErrorListDialog : public QDialog {
  Q_OBJECT
 public:
  TErrorListDialog(const QString& title, const QStringList& lines, QWidget* parent = nullptr);
};

// The test recording's options with their defaults and limits.
class TGenerateDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TGenerateDialog(QWidget* parent = nullptr);
  measure::TGeneratorOptions Options() const;
  void accept() override;

  QSpinBox* Count() const { return count_; }
  QSpinBox* MinPeriod() const { return min_; }
  QSpinBox* MaxPeriod() const { return max_; }
  QComboBox* Curve() const { return curve_; }

 private:
  QSpinBox* count_ = nullptr;
  QSpinBox* min_ = nullptr;
  QSpinBox* max_ = nullptr;
  QComboBox* curve_ = nullptr;
};

// The firmware upload of one file with the stored upload parameters: with
// run set it starts at once, else on the Upload button. The upload runs
// as a job with a progress dialog and a cancel button.
class TFirmwareDialog : public QDialog {
  Q_OBJECT
 public:
  // The port, the instrument program's rate, the loader's rate and the
  // address come from the stored upload parameters, or from instrument
  // (the session window's selected instrument) when given; the user may
  // change them before the upload, and they are kept for the next one.
  TFirmwareDialog(const std::string& file, bool run, QWidget* parent = nullptr,
                  const measure::TLinkParams* instrument = nullptr);
  // The parameters as the fields give them now.
  firmware::TUploadParams Params() const;
  QComboBox* PortBox() const { return port_; }
  QComboBox* RateBox() const { return rate_; }
  QComboBox* UploadRateBox() const { return uploadRate_; }
  QSpinBox* AddressBox() const { return address_; }
  // The upload: 0 success, -1 stopped or not started, else the upload code.
  int Upload();
  int Result() const { return result_; }

 private:
  void Say(const QString& line);

  std::string file_;
  QComboBox* port_ = nullptr;
  QComboBox* rate_ = nullptr;
  QComboBox* uploadRate_ = nullptr;
  QSpinBox* address_ = nullptr;
  QCheckBox* modbus_ = nullptr;
  QPlainTextEdit* steps_ = nullptr;
  QPushButton* upload_ = nullptr;
  int result_ = -1;
};

}  // namespace tarvio::gui
