/*
 * Turns measurement window settings into XML attributes and child elements and back, and converts
 * the table's time points between text and milliseconds. Save writes the view mode, the view
 * parameters, the placement if one is set, and then one "MsrCfg" element per tab holding a
 * "GraphCfg" element for each graph. Load reads the same names through TAttrReader, so a bad
 * attribute keeps its default and is reported. Load also takes the older "TableMode" when
 * "TableFlags" is absent, drops invalid zooms and checks the view mode's range.
 */
#include "measure/MeasurementView.h"

#include "core/XmlAttr.h"
#include "measure/MeasurementTable.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarvio::measure {

namespace {

using tarvio::core::TAttrReader;

// Without a format argument std::to_chars writes the shortest text that reads back as the same
// double, so saved ranges and times load unchanged.
std::string NumberText(double v) {
  char buf[40];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
}

// The older "TableMode" as table flags.
std::int32_t TableFlagsOfMode(const char* text) {
  // Old mode 0 becomes kPageByCount (2), 1 becomes kPageByTime (4) and 2 becomes kInterpolated
  // (1). Empty text, trailing characters or any other number give 4: "2" gives 1, "2x" gives 4.
  std::int32_t mode = -1;
  const std::string t = text;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), mode);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return 4;
  switch (mode) {
    case 0: return 2;
    case 1: return 4;
    case 2: return 1;
    default: return 4;
  }
}

}  // namespace

std::string CheckGraphParams(const TMsrViewParams& p) {
  const auto refusal = CheckGraphPage(p);
  // An empty string means the graph page has no refusal.
  return refusal ? refusal->English : "";
}

TMsrCfg TMsrCfg::For(const TMeasurement& m) {
  TMsrCfg cfg;
  for (const auto& g : m.Graphs()) {
    TGraphCfg c;
    // Only the height comes from the graph; the rest keeps TGraphCfg's defaults, so the scales
    // follow the data and nothing is zoomed.
    c.Height = g->ActualHeight;
    cfg.Graphs.push_back(c);
  }
  return cfg;
}

namespace {

// A value zoom as the attributes NAMEMin and NAMEMax.
void SaveZoom(pugi::xml_node c, const std::string& name, const TGraphCfg::TZoom& zoom) {
  // An unzoomed scale writes neither bound, so LoadZoom finds them missing and returns none.
  if (!zoom) return;
  c.append_attribute((name + "Min").c_str()) = zoom->first;
  c.append_attribute((name + "Max").c_str()) = zoom->second;
}

// None unless both bounds are there, readable, finite and in order.
TGraphCfg::TZoom LoadZoom(const TAttrReader& r, const std::string& name) {
  const std::string min = name + "Min", max = name + "Max";
  if (!r.Has(min.c_str()) || !r.Has(max.c_str())) return std::nullopt;
  // Starting at NAN means a bound that Read leaves unset fails the isfinite test below.
  double lo = NAN, hi = NAN;
  r.Read(min.c_str(), lo);
  r.Read(max.c_str(), hi);
  // Equal or reversed bounds are dropped too: Min 5 and Max 5 give no zoom.
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi)) return std::nullopt;
  return std::pair{lo, hi};
}

}  // namespace

// The double and float table bounds go through NumberText; float fields are widened to double
// first.
void TMsrWindowSettings::Save(pugi::xml_node e) const {
  const TMsrViewParams& p = Params;
  e.append_attribute("ViewMode") = static_cast<int>(Mode);
  e.append_attribute("ActiveMsrIdx") = ActiveMsrIdx;
  e.append_attribute("TimeScope") = p.TimeScope;
  e.append_attribute("XAuxStep") = p.XAuxStep;
  e.append_attribute("ViewFlags") = p.ViewFlags;
  e.append_attribute("TableFromDT") = NumberText(p.TableFromDT).c_str();
  e.append_attribute("TableToDT") = NumberText(p.TableToDT).c_str();
  e.append_attribute("TableMinValue") = NumberText(p.TableMinValue).c_str();
  e.append_attribute("TableMaxValue") = NumberText(p.TableMaxValue).c_str();
  e.append_attribute("TableFlags") = p.TableFlags;
  e.append_attribute("PageSize") = p.PageSize;
  e.append_attribute("PageRange") = p.PageRange;
  e.append_attribute("TablePeriod") = p.TablePeriod;
  e.append_attribute("TableDecimalCount") = p.TableDecimalCount;
  e.append_attribute("TablePoints") = p.TablePoints.c_str();
  e.append_attribute("TableAutoRefresh") = p.TableAutoRefresh ? 1 : 0;
  // Load creates a placement when any one of these four attributes is present.
  if (Placement) {
    e.append_attribute("Left") = Placement->Left;
    e.append_attribute("Top") = Placement->Top;
    e.append_attribute("Width") = Placement->Width;
    e.append_attribute("Height") = Placement->Height;
  }
  for (const auto& tab : Tabs) {
    auto t = e.append_child("MsrCfg");
    for (const auto& g : tab.Graphs) {
      auto c = t.append_child("GraphCfg");
      c.append_attribute("Height") = g.Height;
      c.append_attribute("LeftVM") = g.LeftValue;
      c.append_attribute("RightVM") = g.RightValue;
      c.append_attribute("LeftYAux") = g.GridFollowsLeft ? 1 : 0;
      c.append_attribute("YSegments") = g.GridSegments;
      c.append_attribute("YUnits") = g.GridUnits;
      c.append_attribute("FollowsData") = g.FollowsData ? 1 : 0;
      SaveZoom(c, "Zoom", g.Zoom);
      SaveZoom(c, "LeftZoom", g.LeftZoom);
      SaveZoom(c, "RightZoom", g.RightZoom);
    }
  }
}

TMsrWindowSettings TMsrWindowSettings::Load(pugi::xml_node e, const std::string& origin, TLoadMessages& messages) {
  TMsrWindowSettings s;
  const TAttrReader r(e, origin + ": Measurement window", messages);
  TMsrViewParams& p = s.Params;
  r.Read("ActiveMsrIdx", s.ActiveMsrIdx);
  r.Read("TimeScope", p.TimeScope);
  r.Read("XAuxStep", p.XAuxStep);
  r.Read("ViewFlags", p.ViewFlags);
  r.Read("TableFromDT", p.TableFromDT);
  r.Read("TableToDT", p.TableToDT);
  r.Read("TableMinValue", p.TableMinValue);
  r.Read("TableMaxValue", p.TableMaxValue);
  // "TableFlags" wins, and "TableMode" is consulted only when it is missing.
  if (r.Has("TableFlags")) r.Read("TableFlags", p.TableFlags);
  else if (r.Has("TableMode")) p.TableFlags = TableFlagsOfMode(e.attribute("TableMode").value());
  r.Read("PageSize", p.PageSize);
  r.Read("PageRange", p.PageRange);
  r.Read("TablePeriod", p.TablePeriod);
  r.Read("TableDecimalCount", p.TableDecimalCount);
  // A missing attribute gives pugixml's empty string, which the parser treats as the single point
  // 0.
  p.TablePoints = e.attribute("TablePoints").value();
  r.Read("TableAutoRefresh", p.TableAutoRefresh);
  if (r.Has("Left") || r.Has("Top") || r.Has("Width") || r.Has("Height")) {
    TPlacement pl;
    r.Read("Left", pl.Left);
    r.Read("Top", pl.Top);
    r.Read("Width", pl.Width);
    r.Read("Height", pl.Height);
    s.Placement = pl;
  }
  int tabNo = 0;
  for (pugi::xml_node t : e.children("MsrCfg")) {
    ++tabNo;
    TMsrCfg cfg;
    int graphNo = 0;
    for (pugi::xml_node c : t.children("GraphCfg")) {
      ++graphNo;
      // Tabs and graphs are numbered from 1 in the origin, so a message points at the element that
      // caused it.
      const TAttrReader g(c, origin + ": MsrCfg " + std::to_string(tabNo) + ", GraphCfg " + std::to_string(graphNo),
                      messages);
      TGraphCfg gc;
      g.Read("Height", gc.Height);
      g.Read("LeftVM", gc.LeftValue);
      g.Read("RightVM", gc.RightValue);
      g.Read("LeftYAux", gc.GridFollowsLeft);
      g.Read("YSegments", gc.GridSegments);
      g.Read("YUnits", gc.GridUnits);
      // Windows stored before the scales followed the data keep their ranges.
      gc.FollowsData = false;
      g.Read("FollowsData", gc.FollowsData);
      gc.Zoom = LoadZoom(g, "Zoom");
      gc.LeftZoom = LoadZoom(g, "LeftZoom");
      gc.RightZoom = LoadZoom(g, "RightZoom");
      cfg.Graphs.push_back(gc);
    }
    s.Tabs.push_back(std::move(cfg));
  }
  // The view mode last.
  std::int32_t mode = 0;
  r.Read("ViewMode", mode);
  // A ViewMode outside 0..2 falls back to Graphs: 5 shows graphs.
  s.Mode = mode >= 0 && mode <= 2 ? static_cast<TViewMode>(mode) : TViewMode::Graphs;
  return s;
}

std::optional<std::vector<std::int32_t>> ParseTimePoints(const std::string& text, std::int32_t periodMask,
                                                         std::string& badItem) {
  // The mask sets the most fields an item may have: 3 for each day (hh:nn:ss), 2 for each hour
  // (nn:ss), and 1 (ss) for anything else, such as 0xC0.
  const int fieldsMax = periodMask == 0x40 ? 3 : periodMask == 0x80 ? 2 : 1;
  std::vector<std::int32_t> points;
  size_t from = 0;
  // The loop uses <= so the text after the last ';' is still parsed. An empty item at the end
  // stops the loop and one in the middle is skipped, so "1;;2" gives two points.
  while (from <= text.size()) {
    size_t to = text.find(';', from);
    if (to == std::string::npos) to = text.size();
    std::string item;
    for (size_t i = from; i < to; ++i)
      if (text[i] != ' ' && text[i] != '\t') item += text[i];
    from = to + 1;
    if (item.empty()) {
      if (to == text.size()) break;
      continue;
    }
    // Fields from the left, then ".zzz" or ",zzz".
    std::string main = item, msText;
    const size_t dot = item.find_first_of(".,");
    if (dot != std::string::npos) {
      main = item.substr(0, dot);
      msText = item.substr(dot + 1);
    }
    std::vector<int> fields;
    // A fraction needs 1 to 3 digits, so "5." and "5.1234" are refused.
    bool ok = dot == std::string::npos || (!msText.empty() && msText.size() <= 3);
    for (const char c : msText) ok = ok && c >= '0' && c <= '9';
    size_t p = 0;
    while (ok && p <= main.size()) {
      size_t q = main.find(':', p);
      if (q == std::string::npos) q = main.size();
      const std::string f = main.substr(p, q - p);
      int v = 0;
      const auto r = std::from_chars(f.data(), f.data() + f.size(), v);
      // Each field needs one or two digits and nothing else. An empty field from "1::2" or a
      // three-digit "100" makes the item invalid.
      ok = !f.empty() && f.size() <= 2 && r.ec == std::errc() && r.ptr == f.data() + f.size();
      fields.push_back(v);
      p = q + 1;
      if (q == main.size()) break;
    }
    ok = ok && !fields.empty() && static_cast<int>(fields.size()) <= fieldsMax;
    // Fields count from the left (the period's largest unit first); hours
    // below 24, minutes and seconds below 60.
    std::int32_t ms = 0;
    for (size_t i = 0; ok && i < fields.size(); ++i) {
      // Fields take units from the period's largest one down. In a day period "10:30" is 10 h 30
      // min, which is 37800000 ms. In an hour period "75" is refused because the minutes must be
      // below 60.
      const int unit = fieldsMax - 1 - static_cast<int>(i);  // 2 hours, 1 minutes, 0 seconds
      const int limit = unit == 2 ? 24 : 60;
      ok = fields[i] < limit;
      ms += fields[i] * (unit == 2 ? 3600000 : unit == 1 ? 60000 : 1000);
    }
    if (!ok) {
      badItem = item;
      return std::nullopt;
    }
    if (!msText.empty()) {
      // stoi is given only checked digits. Short fractions are scaled to ms: ".5" becomes 500 and
      // ".05" becomes 50.
      int v = std::stoi(msText);
      for (size_t d = msText.size(); d < 3; ++d) v *= 10;
      ms += v;
    }
    points.push_back(ms);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  // When no item gave a point, the list is the single point 0.
  if (points.empty()) points.push_back(0);
  return points;
}

std::string FormatTimePoints(const std::vector<std::int32_t>& points, std::int32_t periodMask) {
  std::string out;
  char buf[32];
  for (const std::int32_t p : points) {
    // For an hour period the minutes come from p / 60000 without wrapping, and for other periods
    // the seconds come from p / 1000. This matches the single-field and two-field forms the parser
    // reads.
    const int h = p / 3600000, m = p / 60000 % 60, s = p / 1000 % 60, ms = p % 1000;
    if (periodMask == 0x40) std::snprintf(buf, sizeof buf, "%2.2d:%2.2d:%2.2d", h, m, s);
    else if (periodMask == 0x80) std::snprintf(buf, sizeof buf, "%2.2d:%2.2d", p / 60000, s);
    else std::snprintf(buf, sizeof buf, "%2.2d", p / 1000);
    if (!out.empty()) out += ';';
    out += buf;
    // The ".zzz" part is written only when the point has milliseconds: 37800000 in a day period
    // prints "10:30:00".
    if (ms != 0) {
      std::snprintf(buf, sizeof buf, ".%3.3d", ms);
      out += buf;
    }
  }
  return out;
}

}  // namespace tarvio::measure
