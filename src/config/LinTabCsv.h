// Linearization tables as semicolon-separated text: a header line
// "Tab%.2d;NAME" per table (numbers from 1), then one "X;Y" line per point
// ("%.9f;%.9f", '.' as the decimal separator). Reading is strict: a number
// that is not one, a point before any header, a table with a single point,
// a table named twice or a table longer than allowed is refused with the
// file's line number, so nothing half-read ever reaches an instrument. The
// points of a table are sorted by their inputs (stably: equal inputs keep
// their order); a UTF-8 byte-order mark is skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/LinTables.h"

namespace tarvio::config {

// The files are far smaller; a larger one is refused before it is parsed.
inline constexpr size_t kMaxLinTabCsvBytes = size_t(1) << 20;

struct TCsvTable {
  int Number = 0;         // from 1, as in the header
  int HeaderLine = 0;     // line of the header
  link::TLinTab Table;    // Count = points read
  std::vector<int> PointLines;  // file line of each point
};

// Parses the text of a CSV file. On garbage: false and error as
// "NAME:LINE: reason". A table holds at most 256 points (an MF table's
// bound; the pool's room is checked against the instrument).
bool ParseLinTabCsv(const std::string& text, const std::string& name, std::vector<TCsvTable>& tables,
                    std::string& error);

// The text of tables (tables without points are left out): number from 1.
std::string FormatLinTabCsv(const std::vector<std::pair<int, link::TLinTab>>& tables);

// Default name of a table: "Tab%.2d" (pool tables, from 1) or "MF tab %d"
// (MF tables, from 0).
std::string DefaultTableName(int number, bool mf);

}  // namespace tarvio::config
