/*
 * Reads and writes linearization tables as semicolon-separated text. ParseLinTabCsv walks the text
 * line by line. A header line opens a new table, and any other non-empty line appends one point to
 * the most recent table. Any error clears everything read so far and returns a "NAME:LINE: reason"
 * message. After the last line, tables with a single point are refused and each table's points are
 * sorted with their line numbers kept alongside. FormatLinTabCsv writes tables back in the same
 * layout.
 */
#include "config/LinTabCsv.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>


namespace tarvio::config {

namespace {

constexpr int kMaxPoints = 256;  // an MF table; pool tables stop at 255 by their count byte

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A finite number in the file's format ('.' as decimal separator), the whole
// field.
bool Number(const std::string& field, float& value) {
  const std::string t = Trim(field);
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  // errno is cleared so an ERANGE left over from an earlier call is not taken as this call's.
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  if (*end != '\0' || errno == ERANGE || !std::isfinite(d) || std::fabs(d) > 3.4e38) return false;
  value = static_cast<float>(d);
  return true;
}

// Points in ascending order of their inputs; points with equal inputs keep
// the order the file gives them (a step in the curve).
void SortByInput(TCsvTable& t) {
  // An index permutation is sorted instead of the points, so Points and PointLines move together.
  // Copies are taken first because assigning in place would overwrite entries not yet moved.
  // Inputs {2,1,1} give order {1,2,0}: both 1s keep their file order.
  std::vector<size_t> order(t.Table.Points.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return t.Table.Points[a].first < t.Table.Points[b].first; });
  auto points = t.Table.Points;
  auto lines = t.PointLines;
  for (size_t i = 0; i < order.size(); ++i) {
    t.Table.Points[i] = points[order[i]];
    t.PointLines[i] = lines[order[i]];
  }
}

}  // namespace

// "%.2d" pads to two digits, so 5 gives "Tab05"; an MF number is not padded, so 5 gives "MF tab
// 5".
std::string DefaultTableName(int number, bool mf) {
  char buffer[32];
  if (mf) std::snprintf(buffer, sizeof buffer, "MF tab %d", number);
  else std::snprintf(buffer, sizeof buffer, "Tab%.2d", number);
  return buffer;
}

bool ParseLinTabCsv(const std::string& text, const std::string& name, std::vector<TCsvTable>& tables,
                    std::string& error) {
  // Cleared on entry and again by fail, so on false the caller never sees part of the tables.
  tables.clear();
  auto fail = [&](int line, const std::string& why) {
    error = name + ":" + std::to_string(line) + ": " + why;
    tables.clear();
    return false;
  };
  if (text.size() > kMaxLinTabCsvBytes)
    return fail(0, "the file is larger than " + std::to_string(kMaxLinTabCsvBytes) + " bytes");
  // A byte-order mark some editors put first is not part of the text.
  size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int lineNo = 0;
  while (pos < text.size()) {
    // A last line without '\n' ends at the text's end, and pos then passes the size, ending the
    // loop. Empty lines still count, so lineNo matches the file's own line numbers.
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = Trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++lineNo;
    if (line.empty()) continue;
    // The "Tab" prefix is matched in any letter case. The number is the trimmed text between the
    // prefix and the first ';' (or the line's end): "Tab07;Inlet" gives 7 named "Inlet", "tab 3"
    // gives 3 with an empty name, and "Tab;X" is refused because no digits remain.
    if (line.size() >= 3 && (line[0] == 'T' || line[0] == 't') && (line[1] == 'A' || line[1] == 'a') &&
        (line[2] == 'B' || line[2] == 'b')) {
      const auto semi = line.find(';');
      const std::string digits = Trim(line.substr(3, semi == std::string::npos ? std::string::npos : semi - 3));
      char* end = nullptr;
      errno = 0;
      const long n = digits.empty() ? 0 : std::strtol(digits.c_str(), &end, 10);
      if (digits.empty() || *end != '\0' || errno || n < 1 || n > 255)
        return fail(lineNo, "\"" + line + "\" is not a table header (\"Tab\", a table number 1 to 255, \";\", a name)");
      for (const auto& t : tables)
        if (t.Number == n) return fail(lineNo, "table " + std::to_string(n) + " appears twice (first on line " +
                                                   std::to_string(t.HeaderLine) + ")");
      TCsvTable t;
      t.Number = static_cast<int>(n);
      t.HeaderLine = lineNo;
      t.Table.Name = semi == std::string::npos ? "" : Trim(line.substr(semi + 1));
      tables.push_back(std::move(t));
      continue;
    }
    if (tables.empty()) return fail(lineNo, "a point before the first table header (\"Tab01;NAME\")");
    TCsvTable& t = tables.back();
    const auto semi = line.find(';');
    float x = 0, y = 0;
    // A line without ';' is one number used as both input and output: "4.5" becomes the point
    // (4.5, 4.5).
    if (semi == std::string::npos) {
      if (!Number(line, x)) return fail(lineNo, "\"" + line + "\" is not a number");
      y = x;
    } else {
      const std::string xs = line.substr(0, semi), ys = line.substr(semi + 1);
      if (ys.find(';') != std::string::npos) return fail(lineNo, "a point has two numbers, X;Y: \"" + line + "\"");
      if (!Number(xs, x)) return fail(lineNo, "the input \"" + Trim(xs) + "\" is not a number");
      if (!Number(ys, y)) return fail(lineNo, "the output \"" + Trim(ys) + "\" is not a number");
    }
    // Checked before appending, so the 257th point of a table is reported on its own line.
    if (static_cast<int>(t.Table.Points.size()) >= kMaxPoints)
      return fail(lineNo, "table " + std::to_string(t.Number) + " has more than " + std::to_string(kMaxPoints) +
                              " points");
    t.Table.Points.emplace_back(x, y);
    t.PointLines.push_back(lineNo);
    t.Table.Count = static_cast<int>(t.Table.Points.size());
  }
  // Runs after every line is read, so the error can name the single point's line; a table with no
  // points passes.
  for (auto& t : tables) {
    // The instrument takes one point alone as no table at all.
    if (t.Table.Count == 1)
      return fail(t.PointLines.front(), "table " + std::to_string(t.Number) +
                                            " has a single point; a table needs two points or more (or none)");
    SortByInput(t);
  }
  return true;
}

// Tables with Count <= 0 are skipped, and the point loop is bounded by both Count and the stored
// points. A table numbered 3 named "Flow" starts with "Tab03;Flow".
std::string FormatLinTabCsv(const std::vector<std::pair<int, link::TLinTab>>& tables) {
  std::string out;
  char buffer[128];
  for (const auto& [number, table] : tables) {
    if (table.Count <= 0) continue;
    std::snprintf(buffer, sizeof buffer, "Tab%.2d;", number);
    out += buffer + table.Name + "\n";
    for (int i = 0; i < table.Count && i < static_cast<int>(table.Points.size()); ++i) {
      std::snprintf(buffer, sizeof buffer, "%.9f;%.9f\n", static_cast<double>(table.Points[static_cast<size_t>(i)].first),
                    static_cast<double>(table.Points[static_cast<size_t>(i)].second));
      out += buffer;
    }
  }
  return out;
}

}  // namespace tarvio::config
