#include "app/gui/GraphView.h"

#include <QPainter>

namespace tarvio::gui {

TGraphView::TGraphView(QWidget* parent) : QWidget(parent) {}
TGraphView::~TGraphView() = default;

void TGraphView::SetMeasurement(measure::TMeasurement* measurement) {
  measurement_ = measurement;
  update();
}
void TGraphView::SetParams(const measure::TMsrViewParams& params) { params_ = params; update(); }
void TGraphView::SetGraphConfigs(const measure::TMsrCfg& cfg) { cfg_ = cfg; update(); }
measure::TMsrCfg TGraphView::GraphConfigs() const { return cfg_; }
void TGraphView::Refresh() { update(); }
bool TGraphView::FollowsEnd() const { return true; }

QImage TGraphView::Render(QSize size) {
  if (size.isEmpty()) size = this->size();
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  return image;
}

bool TGraphView::SavePng(const QString& path, QString* error) {
  if (Render().save(path, "PNG")) return true;
  if (error) *error = "cannot write " + path;
  return false;
}

void TGraphView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
}

}  // namespace tarvio::gui
