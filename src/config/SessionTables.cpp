/*
 * Holds a session's linearization tables in two lists, pool tables and MF tables, and moves them
 * between those lists and the connected instrument through the link's table object. Loading sizes
 * a list, marks every table unread and reads table 0. LoadTable then reads further tables on
 * demand, and StoreTables writes one table or all of them, setting each table's Result to Done,
 * Edited or NotRead. Each instrument call goes through Lin(), which gives null unless the
 * connection reports Connected, so offline callers get OutOfRange, false or 0. Free functions
 * judge the protection value, turn grid rows into points and word result codes.
 */
#include "config/SessionTables.h"

#include <algorithm>
#include <optional>

#include "config/LinTabCsv.h"
#include "config/MenuBase.h"
#include "config/MenuReader.h"
#include "config/NumberText.h"
#include "config/SessionConfig.h"
#include "config/TableApply.h"
#include "config/WriteGate.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "link/Connection.h"
#include "link/QXComm.h"

namespace tarvio::config {

namespace r = link::lintab_result;

namespace {

// Attempts at one MF transfer before the user decides.
constexpr int kMfAttempts = 3;
// An empty MF table holds these two points (the singles C9742400, 49742400).
constexpr float kMfLow = -1000000.0f;
constexpr float kMfHigh = 1000000.0f;

// Only spaces and tabs are stripped, at both ends; an all-blank text gives an empty string, e.g. "
// 1.5\t" gives "1.5".
std::string Trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::optional<double> CellNumber(const std::string& text) {
  // The point as the user may write it: '.' or ','.
  std::string t = text;
  // Every comma becomes a point, so "1,5" parses as 1.5; a text holding both separators is passed
  // on with two points.
  std::replace(t.begin(), t.end(), ',', '.');
  return ParseNumber(t, '.');
}

}  // namespace

// A negative value means no protection, so it is editable at every level before the value is
// checked.
TTableAccess TableAccessFor(int32_t value, int32_t level, bool& invalid) {
  invalid = false;
  if (value < 0) return TTableAccess::Editable;
  // Values 0 to 7 are valid unless their low two bits are 01, e.g. 5 (binary 101) is flagged and
  // hidden.
  if (value > 7 || (value & 3) == 1) {
    invalid = true;
    return TTableAccess::Hidden;
  }
  // Level 1 reads bits 0-1 (0 editable, 2 read only, 3 hidden), e.g. value 6 gives ReadOnly; level
  // 2 reads only bit 2, so 4 to 7 hide; levels 3 and -1 edit; any other level hides.
  switch (level) {
    case 1:
      switch (value & 3) {
        case 0: return TTableAccess::Editable;
        case 2: return TTableAccess::ReadOnly;
        default: return TTableAccess::Hidden;
      }
    case 2: return (value & 4) ? TTableAccess::Hidden : TTableAccess::Editable;
    case 3:
    case -1: return TTableAccess::Editable;
    default: return TTableAccess::Hidden;
  }
}

// Any input outside the cycle, such as 1, restarts at 0.
uint8_t NextUserProtection(uint8_t bits) {
  switch (bits) {
    case 0: return 3;
    case 3: return 2;
    default: return 0;
  }
}

int32_t TableAccessCode(bool hiddenForLevel2, uint8_t level1Bits) {
  // Bits 0 or 1 are dropped, so true with 3 gives 7 and true with 1 gives 4; the possible results
  // 0, 2, 3, 4, 6 and 7 all pass TableAccessFor's validity check.
  return (hiddenForLevel2 ? 4 : 0) + (level1Bits == 2 || level1Bits == 3 ? level1Bits : 0);
}

// A code without a case falls through to "result N".
std::string TableResultText(int32_t code) {
  switch (code) {
    case r::Done: return "done";
    case r::NotSupported: return "the instrument refused it or has no such tables";
    case r::OutOfRange: return "no such table";
    case r::TooLarge: return "the points do not fit";
    case r::Damaged:
      return "its point count in the instrument does not fit the pool (a damaged table); storing the table mends it";
    case r::ChecksumError: return "the transfer arrived damaged (checksum error)";
    case r::StoredCancelled: return "stored, though a stop was asked";
    case r::Stopped: return "stopped before the end, nothing committed";
  }
  return "result " + std::to_string(code);
}

// Points shrinks to exactly these two entries; CommitGrid grows it again when more points are
// committed.
void ResetMfTable(link::TLinTab& table) {
  table.Points.assign({{kMfLow, kMfLow}, {kMfHigh, kMfHigh}});
  table.Count = 2;
}

// Every row is parsed into a local list first, so any refusal returns before the table is touched.
TGridCommit CommitGrid(const std::vector<TGridRow>& rows, bool strict, TTableKind kind, link::TLinTab& table) {
  TGridCommit result;
  std::vector<std::pair<float, float>> points;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string x = Trimmed(rows[i].x), y = Trimmed(rows[i].y);
    // A skipped row still advances i, so a reported row is the grid row, not the point number.
    if (x.empty() && y.empty()) continue;
    const auto vx = CellNumber(x);
    // A text that does not parse, or a value CheckSingle rejects, stops the commit at this row
    // with column 1.
    if (!vx || !CheckSingle(*vx, "X")) return {false, static_cast<int>(i), 1, 0x503000C, "The X value is not a number."};
    const auto vy = CellNumber(y);
    if (!vy || !CheckSingle(*vy, "Y")) return {false, static_cast<int>(i), 2, 0x503000D, "The Y value is not a number."};
    points.emplace_back(static_cast<float>(*vx), static_cast<float>(*vy));
  }
  // The write gate's rule (sorted by X, equal X keeping their order); a
  // single point is kept while the grid is not committed strictly.
  if (points.size() == 1) {
    // Outside strict mode a single point passes unchecked and is copied as the whole table.
    if (strict) return {false, -1, -1, 0x5030017, "A table needs at least two points (or none)."};
  } else if (const TVerdict v = CheckTablePoints(points, -1); !v) {
    return {false, v.Point, 1, 0x503000C, v.Reason};
  }
  // Outside strict mode, or for a pool table, an empty grid gives Count 0 rather than the default
  // points.
  if (points.empty() && strict && kind == TTableKind::Mf) {
    ResetMfTable(table);
    return result;
  }
  // Points only ever grows here, so entries past Count keep their earlier values.
  table.Count = static_cast<int32_t>(points.size());
  // The pool's room stays in Points beyond Count.
  if (table.Points.size() < points.size()) table.Points.resize(points.size());
  std::copy(points.begin(), points.end(), table.Points.begin());
  return result;
}

// The session's tables

link::TLinTables* TSessionTables::Lin() {
  link::TQXComm* comm = config_.Comm();
  // Without a connected instrument every table operation sees null.
  if (!comm || !(comm->Status() == link::TStatus::Connected)) return nullptr;
  return config_.LinTables();
}

bool TSessionTables::HasPool() {
  link::TLinTables* lin = Lin();
  if (!lin) return false;
  // The first generation locates the pool through its EEPROM variable table.
  if (TMenuReader* reader = config_.Reader()) {
    TMenuBase& base = reader->Base();
    // This initialisation runs before TableCount is asked below.
    if (base.Has(cap::MenuBase) && !base.SecondGen()) base.EnsureInit(init::EeTab);
  }
  return lin->TableCount() > 0;
}

bool TSessionTables::HasMf() const {
  const link::TQXComm* comm = config_.Comm();
  // Only the capability decides; the connection is not checked, which is why LoadMfTables also
  // asks Lin().
  return comm && comm->HasCaps(link::cap::Family640TK);
}

int TSessionTables::PoolCapacity() {
  link::TLinTables* lin = Lin();
  return lin ? lin->PoolCapacity() : 0;
}

bool TSessionTables::LoadRegularTables() {
  if (!HasPool()) {
    regular_.clear();
    return false;
  }
  link::TLinTables& lin = *Lin();
  // The link's table object is reset before its count is taken.
  lin.Reset();
  const int count = lin.TableCount();
  regular_.resize(static_cast<size_t>(count));
  for (int t = 0; t < count; ++t) {
    link::TLinTab& table = regular_[static_cast<size_t>(t)];
    // Names already set survive a reload; pool tables are numbered from 1, MF tables from 0.
    if (table.Name.empty()) table.Name = DefaultTableName(t + 1, false);
    table.Result = table_state::NotRead;
    table.Count = 0;
    // Each table gets room for the whole pool, so any one table can grow to the pool's capacity.
    table.Points.assign(static_cast<size_t>(lin.PoolCapacity()), {0.0f, 0.0f});
  }
  // Only table 0 is read here; the others stay NotRead until LoadTable asks for them.
  return LoadTable(0, TTableKind::Regular) == r::Done;
}

bool TSessionTables::LoadMfTables() {
  if (!HasMf() || !Lin()) {
    mf_.clear();
    return false;
  }
  mf_.resize(link::kMaxMfTables);
  for (int t = 0; t < link::kMaxMfTables; ++t) {
    link::TLinTab& table = mf_[static_cast<size_t>(t)];
    if (table.Name.empty()) table.Name = DefaultTableName(t, true);
    table.Result = table_state::NotRead;
    table.Count = 0;
    table.Points.assign(link::kMaxMfPoints, {0.0f, 0.0f});
  }
  // Any result but NotSupported keeps the MF list, e.g. a checksum error on table 0 still returns
  // true.
  return LoadTable(0, TTableKind::Mf) != r::NotSupported;
}

int32_t TSessionTables::LoadTable(int t, TTableKind kind, const TAskFn& askRetry) {
  link::TLinTab* table = Table(kind, t);
  link::TLinTables* lin = Lin();
  if (!table || !lin) return r::OutOfRange;
  // Pool tables get one read with no retry.
  if (kind == TTableKind::Regular) return lin->ReadLinTable(t, *table);
  int32_t code = r::ChecksumError;
  do {
    // The reset lets the inner loop start; if an attempt throws before its last try, code stays
    // ChecksumError and the next attempt runs.
    code = r::ChecksumError;
    for (int attempt = 1; attempt <= kMfAttempts && code == r::ChecksumError; ++attempt) {
      try {
        code = lin->ReadLinTableMF(t, *table);
      } catch (const link::EQXCommError&) {
        // A damaged reply is read again like a checksum error.
        if (attempt >= kMfAttempts) throw;
      }
    }
  } while (code == r::ChecksumError && askRetry && askRetry());
  // Still damaged: the table stays unread, so that it is not stored as read.
  if (code == r::ChecksumError) table->Result = table_state::NotRead;
  // An exception on the third attempt leaves this function instead of reaching the user question.
  return code;
}

void TSessionTables::MarkTablesUnread() {
  for (auto* list : {&regular_, &mf_})
    for (auto& table : *list) table.Result = table_state::NotRead;
}

link::TLinTab* TSessionTables::Table(TTableKind kind, int t) {
  auto& list = kind == TTableKind::Mf ? mf_ : regular_;
  // For None the conditional picks regular_, but the kind check still returns null.
  if (kind == TTableKind::None || t < 0 || t >= static_cast<int>(list.size())) return nullptr;
  return &list[static_cast<size_t>(t)];
}

int TSessionTables::Count(TTableKind kind) const {
  return kind == TTableKind::Mf ? static_cast<int>(mf_.size())
                                : kind == TTableKind::Regular ? static_cast<int>(regular_.size()) : 0;
}

int TSessionTables::FreeRegularPoints() {
  link::TLinTables* lin = Lin();
  if (!lin) return 0;
  int used = 0;
  for (int t = 0; t < static_cast<int>(regular_.size()); ++t) {
    int n = lin->StoredCount(t);
    const link::TLinTab& table = regular_[static_cast<size_t>(t)];
    // e.g. capacity 200, one table stored with 50 and edited to 80, another stored with 30 and not
    // edited: used 110, free 90; an overfull pool gives 0.
    if (table.Result == table_state::Edited) n = std::max(n, static_cast<int>(table.Count));
    used += n;
  }
  return std::max(0, lin->PoolCapacity() - used);
}

bool TSessionTables::AnyEdited() const {
  for (const auto* list : {&regular_, &mf_})
    for (const auto& table : *list)
      if (table.Result == table_state::Edited) return true;
  return false;
}

int TSessionTables::StoreOne(int t, TTableKind kind, bool movePoints, const link::TLinTables::TProgressFn& progress,
                             const TAskFn& askRetry, std::string* error) {
  link::TLinTab* table = Table(kind, t);
  link::TLinTables* lin = Lin();
  // A missing table or link returns 1 with no error text.
  if (!table || !lin) return 1;
  for (;;) {
    int32_t code;
    if (kind == TTableKind::Regular) {
      // Pool tables get one store attempt.
      code = lin->StoreLinTable(t, *table, movePoints);
    } else {
      code = r::ChecksumError;
      // Slower each time; mode 2 commits even on a mismatch.
      for (int mode = 0; mode < kMfAttempts && code == r::ChecksumError; ++mode)
        code = lin->StoreLinTableMF(t, mode, *table, progress);
    }
    if (code == r::StoredCancelled || code == r::Stopped) {
      // Both stop codes return 0 so callers end the run; StoredCancelled counts as stored, Stopped
      // keeps the edit.
      table->Result = code == r::StoredCancelled ? r::Done : table_state::Edited;
      return 0;
    }
    // The question comes only after every mode failed; continue repeats the whole store, all modes
    // included.
    if (code == r::ChecksumError && askRetry && askRetry()) continue;
    // Not stored: the edit is kept for another try.
    table->Result = code == r::Done ? static_cast<uint8_t>(r::Done) : table_state::Edited;
    // Only the first failure's text is written, so in a run of tables the first failing table is
    // the one reported.
    if (code != r::Done && error && error->empty()) *error = table->Name + ": " + TableResultText(code);
    return 1;
  }
}

bool TSessionTables::StoreTables(int t, TTableKind kind, const link::TLinTables::TProgressFn& progress,
                                 const TAskFn& askRetry, std::string* error) {
  // One table: false when the user stopped it or an error text was written.
  if (t >= 0) return StoreOne(t, kind, true, progress, askRetry, error) != 0 && (!error || error->empty());
  if (kind == TTableKind::Mf) {
    // Only edited MF tables are written; each gets progress for its own transfer.
    for (int i = 0; i < Count(kind); ++i)
      if (mf_[static_cast<size_t>(i)].Result == table_state::Edited &&
          StoreOne(i, kind, false, progress, askRetry, error) == 0)
        return false;
    return !error || error->empty();
  }
  // The pool is rewritten as a whole: every table must be known first.
  for (int i = 0; i < Count(kind); ++i)
    if (regular_[static_cast<size_t>(i)].Result == table_state::NotRead) {
      // A table that cannot be read stops the run before anything is stored, replacing any earlier
      // error text.
      const int32_t code = LoadTable(i, kind);
      if (code != r::Done) {
        if (error) *error = regular_[static_cast<size_t>(i)].Name + ": cannot be read before storing (result " +
                            std::to_string(code) + ")";
        return false;
      }
    }
  // Every pool table is stored, edited or not, without moving points; progress is asked per table
  // and is not passed into the transfer.
  for (int i = 0; i < Count(kind); ++i) {
    // A false from progress ends the run with no error text.
    if (progress && !progress(i, Count(kind))) return false;
    if (StoreOne(i, kind, false, {}, askRetry, error) == 0) return false;
  }
  return !error || error->empty();
}

bool TSessionTables::ApplyTableChanges(std::string* error) {
  TMenuReader* reader = config_.Reader();
  link::TQXComm* comm = config_.Comm();
  if (!reader || !comm) {
    if (error) *error = "no instrument";
    return false;
  }
  // The restart is handed over as a callback; config::ApplyTableChanges decides whether and when
  // it is called.
  const TTablesApplied applied = config::ApplyTableChanges(*reader, [comm] { return comm->RestartDevice(core::UI()); });
  if (!applied.Ok && error) *error = "the instrument did not take the tables into use";
  return applied.Ok;
}

int32_t TSessionTables::ReadTableAccess() {
  link::TQXComm* comm = config_.Comm();
  if (!comm || !(comm->Status() == link::TStatus::Connected)) return -1;
  // Reading passes 255 where StoreTableAccess passes the new code; both give -1 without a
  // connection.
  return comm->Memory().LinTableAccess(255);
}

int32_t TSessionTables::StoreTableAccess(int32_t code) {
  link::TQXComm* comm = config_.Comm();
  if (!comm || !(comm->Status() == link::TStatus::Connected)) return -1;
  return comm->Memory().LinTableAccess(code);
}

}  // namespace tarvio::config
