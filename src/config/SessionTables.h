// The linearization tables a session has read from its instrument: the pool
// tables and the 16 MF tables, each with its state (not read yet, edited and
// not stored, or the result of its last read or store), and the rules of the
// table editor: how grid rows become points, how free pool room is counted,
// and what the instrument's table protection lets the user do.
//
// Threads: belongs to the session's configuration, used on one thread at a
// time. Loading, reading and storing talk to the instrument: the caller
// pauses the measurement thread and holds the menu lock around them (a
// desktop job does, the user-interface thread never talks to the line).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/TableState.h"
#include "link/LinTables.h"

namespace tarvio::link {
class TQXComm;
}

namespace tarvio::config {

class TSessionConfig;

enum class TTableKind : uint8_t { None = 0, Regular = 1, Mf = 2 };


// What the instrument's table protection leaves the user.
enum class TTableAccess : uint8_t { Hidden = 0, ReadOnly = 1, Editable = 2 };

// The table-access value of the instrument (-1: no protection) judged for
// the access level the menu access granted (-1: none). invalid: the value
// breaks the rules (above 7, or 1 in bits 0-1); the caller warns and keeps
// what it showed.
TTableAccess TableAccessFor(int32_t value, int32_t level, bool& invalid);
// The bits-0-1 access button: 0 -> 3 -> 2 -> 0.
uint8_t NextUserProtection(uint8_t bits);
// The code stored for the access buttons: 4 for the level-2 bit, plus the
// level-1 bits (2 read only, 3 hidden).
int32_t TableAccessCode(bool hiddenForLevel2, uint8_t level1Bits);

// One grid row as the user typed it.
struct TGridRow {
  std::string x, y;
};
// The grid taken over as a table's points.
struct TGridCommit {
  bool ok = true;
  int row = -1;        // the offending row and column (1 X, 2 Y) when not ok
  int column = -1;
  uint32_t error = 0;  // the language text of the error
  std::string english;
};
// Rows with both cells empty are skipped; X and Y must be numbers. The points
// are sorted by X (equal X keep their order). A single point is refused in
// strict mode; an empty MF table becomes the two default points in strict
// mode. On refusal the table is left as it was.
TGridCommit CommitGrid(const std::vector<TGridRow>& rows, bool strict, TTableKind kind, link::TLinTab& table);
// What a read or store result means, for the user.
std::string TableResultText(int32_t code);
// The two points of an empty MF table.
void ResetMfTable(link::TLinTab& table);

class TSessionTables {
 public:
  explicit TSessionTables(TSessionConfig& config) : config_(config) {}

  // The instrument's tables over the session's connection (false without
  // a connected instrument).
  bool HasPool();
  bool HasMf() const;

  // Loads the list (every table unread, Count 0) and reads table 0; true
  // when the instrument has such tables and table 0 was read. The lists
  // are released when the instrument has none.
  bool LoadRegularTables();
  bool LoadMfTables();
  bool RegularLoaded() const { return !regular_.empty(); }
  bool MfLoaded() const { return !mf_.empty(); }
  // Reads table t; MF tables are read again on a checksum error (three
  // attempts, then askRetry decides whether to start again). The read
  // result code.
  using TAskFn = std::function<bool()>;
  int32_t LoadTable(int t, TTableKind kind, const TAskFn& askRetry = {});
  // Every table of both lists unread.
  void MarkTablesUnread();
  // The table (null when t is out of range or the list is not loaded).
  link::TLinTab* Table(TTableKind kind, int t);
  int Count(TTableKind kind) const;
  int RegularTableCount() const { return static_cast<int>(regular_.size()); }
  int PoolCapacity();
  // The pool's points not used by any table, counting an edited table
  // with the larger of its stored and its current count.
  int FreeRegularPoints();
  // Whether some table of a loaded list is edited and not stored.
  bool AnyEdited() const;

  // Stores table t (t >= 0; a pool table moves the points behind it) or
  // every edited MF table / every pool table (t = -1; unread pool tables
  // are read first, since the pool is written as a whole). MF transfers
  // with a checksum error are repeated slower (three attempts) and then
  // askRetry decides. progress(done, total) false stops the MF transfers.
  // False when the run was stopped or a table failed (why in error).
  bool StoreTables(int t, TTableKind kind, const link::TLinTables::TProgressFn& progress, const TAskFn& askRetry,
                   std::string* error);
  // After new pool tables: the instrument takes them into use.
  bool ApplyTableChanges(std::string* error);

  // The instrument's table protection (-1: none), and storing a new one.
  int32_t ReadTableAccess();
  int32_t StoreTableAccess(int32_t code);

 private:
  link::TLinTables* Lin();
  // 0: the user stopped the run; else 1 (error filled when the table failed).
  int StoreOne(int t, TTableKind kind, bool movePoints, const link::TLinTables::TProgressFn& progress,
               const TAskFn& askRetry, std::string* error);

  TSessionConfig& config_;
  link::TLinTabList regular_;
  link::TLinTabList mf_;
};

}  // namespace tarvio::config
