#pragma once
// The settings of a measurement window, kept as data: the view mode, the
// view parameters, the placement, and one set of graph configurations per
// measurement tab. A window of a front end holds one of these; the
// workspace stores it as the "Measurement" child of "Windows". Nothing here
// draws or knows a window.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "measure/Measurement.h"

namespace tarvio::measure {

enum class TViewMode : std::int32_t { Graphs = 0, Indicators = 1, Table = 2 };

inline constexpr std::int32_t kMaxTimeScopeS = 1296000;  // 15 days
inline constexpr std::int32_t kMaxGridLines = 1000;

// View flags.
namespace viewflag {
inline constexpr std::int32_t kGraphTitles = 1;
inline constexpr std::int32_t kRelativeTime = 2;
inline constexpr std::int32_t kDateOnAxis = 4;
inline constexpr std::int32_t kLegend = 16;
inline constexpr std::int32_t kExtremes = 32;
}  // namespace viewflag

// Table flags.
namespace tableflag {
inline constexpr std::int32_t kInterpolated = 0x1;
inline constexpr std::int32_t kPageByCount = 0x2;
inline constexpr std::int32_t kPageByTime = 0x4;
inline constexpr std::int32_t kPeriodLimited = 0x8;
inline constexpr std::int32_t kInsideRange = 0x10;
inline constexpr std::int32_t kOutsideRange = 0x20;
inline constexpr std::int32_t kPointsMask = 0xC0;  // 0x40 each day, 0x80 each hour, 0xC0 each minute
}  // namespace tableflag

struct TMsrViewParams {
  std::int32_t TimeScope = 60;   // s, at most kMaxTimeScopeS
  std::int32_t XAuxStep = -1;    // s, -1 automatic
  std::int32_t ViewFlags = 9;
  double TableFromDT = 0, TableToDT = 0;  // day counts
  float TableMinValue = -3.4e38f, TableMaxValue = 3.4e38f;  // beyond ±1e15 = open
  std::int32_t TableFlags = 4;
  std::int32_t PageSize = 100000;
  std::int32_t PageRange = 4;    // 1 min, 10 min, 1 h, 12 h, 1 day, 10 days, 15 days
  std::int32_t TablePeriod = 1;  // s
  std::int32_t TableDecimalCount = 5;
  std::string TablePoints;
  bool TableAutoRefresh = false;
};

// The graph page's checks: "" or what is wrong (the time span, the grid).
std::string CheckGraphParams(const TMsrViewParams& p);

// One graph's configuration in a window.
struct TGraphCfg {
  std::int32_t Height = kDefaultGraphHeight;
  std::int32_t LeftValue = -1, RightValue = -1;  // recorder index within the graph, -1 none
  bool GridFollowsLeft = true;
  std::int32_t GridSegments = -1, GridUnits = -1;  // below 1: automatic step
  // The value scales follow the curves in view (a new graph's do); off, the
  // recorders' display ranges are shown.
  bool FollowsData = true;
  // The value zoom of the last view, kept with the window: the graph's
  // scale and those of its left and right recorders (none: not zoomed).
  using TZoom = std::optional<std::pair<double, double>>;
  TZoom Zoom, LeftZoom, RightZoom;
};

// The graph configurations of one measurement tab.
struct TMsrCfg {
  std::vector<TGraphCfg> Graphs;
  // One configuration per graph of m, heights from the graphs.
  static TMsrCfg For(const TMeasurement& m);
};

struct TPlacement {
  std::int32_t Left = 0, Top = 0, Width = 0, Height = 0;
};

struct TMsrWindowSettings {
  TViewMode Mode = TViewMode::Graphs;
  std::int32_t ActiveMsrIdx = 0;
  TMsrViewParams Params;
  std::optional<TPlacement> Placement;  // none: the window's current one
  std::vector<TMsrCfg> Tabs;            // in manager order

  // Writes the attributes and "MsrCfg" children into element.
  void Save(pugi::xml_node element) const;
  // Reads element; unreadable attributes keep their defaults and are named
  // in messages.
  static TMsrWindowSettings Load(pugi::xml_node element, const std::string& origin, TLoadMessages& messages);
};

// Time points of the table ("hh:nn:ss", "nn:ss" or "ss" items by the
// period, ';' between items, blanks ignored, optional ".zzz"): the points
// in ms within the period, sorted, without duplicates; an empty list is the
// point 0. periodMask is tableflag 0x40, 0x80 or 0xC0. Empty optional and
// the bad item in badItem when an item is invalid.
std::optional<std::vector<std::int32_t>> ParseTimePoints(const std::string& text, std::int32_t periodMask,
                                                         std::string& badItem);
std::string FormatTimePoints(const std::vector<std::int32_t>& points, std::int32_t periodMask);

}  // namespace tarvio::measure
