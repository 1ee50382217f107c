#include "app/gui/GuiContext.h"

#include "app/common/Connector.h"
#include "core/AppInfo.h"
#include "link/MeasurementPause.h"

namespace tarvio::gui {

using namespace measure;

TGuiContext::TGuiContext(const std::string& dataFolder) {
  sessions_ = std::make_unique<TSessionManager>();
  sessions_->SetConnector(app::Connect);
  // A restored workspace connects its ports side by side (the connector
  // takes the port registries' locks).
  sessions_->SetParallelConnect(true);
  measurements_ = std::make_unique<TMsrManager>(TMsrEnvironment::FromSettings(), sessions_.get());
  // Notifications may come from any thread that changes a measurement;
  // the windows hear them on the user-interface thread.
  measurements_->OnNotify = [this](int code, int number) {
    QMetaObject::invokeMethod(
        &events_, [this, code, number] { emit events_.MeasurementChanged(code, number); }, Qt::AutoConnection);
  };
  measurementsSection_ = std::make_unique<TMeasurementsSection>(*measurements_);
  workspace_ = std::make_unique<TWorkspace>(*sessions_, dataFolder.empty() ? core::App().DataFolder : dataFolder);
  workspace_->SetMeasurements(measurementsSection_.get());
  thread_ = std::make_unique<TMeasureThread>(*sessions_);
  thread_->SetSessionHook([this](TSession& s) { measurements_->FlushDue(s); });
}

TGuiContext::~TGuiContext() {
  link::Measurement().Stop(false);
  thread_.reset();
  workspace_.reset();
  measurementsSection_.reset();
  measurements_.reset();
  sessions_.reset();
}

void TGuiContext::StartMeasuring() { link::Measurement().Start(); }
void TGuiContext::StopMeasuring() { link::Measurement().Stop(false); }
bool TGuiContext::Measuring() const { return link::Measurement().Running(); }

}  // namespace tarvio::gui
