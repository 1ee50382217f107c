// tarvio lintable: read or write an instrument's linearization tables as
// CSV; tarvio scf: read or write its SCF table (access levels) and SCF
// index table (the user menu's order).
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "app/Commands.h"
#include "app/Interrupt.h"
#include "app/LinkOptions.h"
#include "app/Progress.h"
#include "config/CommMenuMemory.h"
#include "config/LinTabCsv.h"
#include "config/WriteGate.h"
#include "config/MenuBase.h"
#include "config/MenuReader.h"
#include "config/TableApply.h"
#include "config/MenuPrint.h"
#include "config/RightsTables.h"
#include "core/Errors.h"
#include "core/UserInterface.h"
#include "link/LinTables.h"
#include "platform/Files.h"

namespace tarvio::app {

namespace {

// Shared by ReadTables and WriteTables; each clears it before installing its handler, and the
// handler sets it.
volatile sig_atomic_t gStopTables = 0;

// The first Ctrl+C asks the job to stop at its next safe point; a second one
// ends the program.
void OnTablesInterrupt(int signal) {
  // A set flag means the first request was not yet acted on, so this second Ctrl+C ends the
  // program.
  if (gStopTables) EndBySignal(signal);
  gStopTables = 1;
}

// The instrument with what the tables need: the basic data and, on the
// first generation, the EEPROM variable table that locates the pool.
struct TTableSession {
  link::TQXComm comm;
  // Members are built in declaration order: memory needs a constructed comm and base needs memory,
  // so this order must stay.
  config::TCommMenuMemory memory{comm};
  config::TMenuBase base{memory};
  bool Open(const TLinkOptions& options) {
    if (!ConnectOrPrint(options, comm)) return false;
    base.ResetInstrumentData();
    // Only first-generation instruments with a menu base and pool tables need the EEPROM variable
    // table initialised.
    if (base.Has(config::cap::MenuBase) && !base.SecondGen() && base.Has(config::cap::LinTables))
      base.EnsureInit(config::init::EeTab);
    return true;
  }
};

// MF transfers: attempts at one table before the run gives up on it.
constexpr int kMfAttempts = 3;

// Codes outside the known results come back as "result N", e.g. "result 42".
std::string ResultText(int32_t code) {
  namespace r = link::lintab_result;
  switch (code) {
    case r::Done: return "done";
    case r::NotSupported: return "the instrument refused it or has no such tables";
    case r::OutOfRange: return "no such table";
    case r::TooLarge: return "the points do not fit";
    case r::Damaged: return "its point count in the instrument does not fit the pool (a damaged table); nothing read";
    case r::ChecksumError: return "transfer checksum error, nothing committed";
    case r::StoredCancelled: return "stored (a stop came during the last step)";
    case r::Stopped: return "stopped before the end, nothing committed";
  }
  return "result " + std::to_string(code);
}

// Reads MF table n (from 1): a damaged transfer (a checksum that does not
// match, or a reply that is not one) is read again, three attempts in all.
int32_t ReadMfTable(link::TLinTables& tables, int n, link::TLinTab& table) {
  // With three attempts: a checksum error on attempts 1 and 2 prints a notice and loops, while
  // attempt 3 returns whatever code came. An exception before attempt 3 counts as a damaged
  // transfer, because code stays ChecksumError; on attempt 3 the exception is thrown on.
  for (int attempt = 1;; ++attempt) {
    int32_t code = link::lintab_result::ChecksumError;
    std::string why = "transfer checksum error";
    try {
      // Table numbers on the command line count from 1; the link takes an index from 0.
      code = tables.ReadLinTableMF(n - 1, table);
    } catch (const link::EQXCommError& e) {
      if (attempt >= kMfAttempts) throw;
      why = e.what();
    }
    if (code != link::lintab_result::ChecksumError || attempt >= kMfAttempts) return code;
    std::cerr << "tarvio: table " << n << ": " << why << "; reading it again\n";
  }
}

int ReadTables(const TLinkOptions& options, int only, const std::string& file) {
  TTableSession s;
  if (!s.Open(options)) return kExitFailed;
  link::TLinTables tables(s.comm);
  // The 640TK family has a fixed number of MF tables; other instruments report their own table
  // count.
  const bool mf = s.comm.HasCaps(link::cap::Family640TK);
  const int count = mf ? link::kMaxMfTables : tables.TableCount();
  if (count == 0) {
    std::cerr << "tarvio: the instrument (" << s.comm.Identification() << ") has no linearization tables\n";
    return kExitFailed;
  }
  // only is 0 when every table is wanted, so this check only applies to a single requested table.
  if (only > count) {
    std::cerr << "tarvio: the instrument has " << count << " tables; there is no table " << only << "\n";
    return kExitFailed;
  }
  std::vector<std::pair<int, link::TLinTab>> read;
  int rc = kExitOk;
  gStopTables = 0;
  const TInterruptGuard interrupt(OnTablesInterrupt);
  // The total is counted in tables: 1 for a single table, otherwise one step per table.
  TProgress progress("Reading tables", only ? 1 : static_cast<uint64_t>(count));
  int done = 0;
  // only = 3 reads table 3 alone; only = 0 with count = 4 reads tables 1 to 4.
  for (int n = only ? only : 1; n <= (only ? only : count); ++n) {
    // A stop is honoured only between tables; nothing has been written yet, because the output is
    // produced after the loop.
    if (gStopTables) {
      progress.Finish("stopped");
      std::cerr << "tarvio: reading was stopped; nothing written\n";
      return StoppedExitCode();
    }
    link::TLinTab table;
    // Default names are numbered from 0 for MF tables and from 1 for pool tables.
    table.Name = config::DefaultTableName(mf ? n - 1 : n, mf);
    int32_t code = mf ? ReadMfTable(tables, n, table) : tables.ReadLinTable(n - 1, table);
    // A damaged table is skipped but the run goes on, so the other tables still reach the file;
    // the exit code becomes failed.
    if (code == link::lintab_result::ChecksumError) {
      std::cerr << "tarvio: table " << n << ": the transfer arrived damaged in " << kMfAttempts
                << " attempts; the table is left out\n";
      rc = kExitFailed;
      continue;
    }
    // Progress counts only tables whose transfer arrived, so a skipped checksum failure leaves it
    // short of the total.
    progress.Update(static_cast<uint64_t>(++done), table.Name);
    if (code == link::lintab_result::Damaged) {
      int raw = 0, room = 0;
      // CountDamaged fills in the stored point count and the pool's room; a negative room is shown
      // as 0.
      tables.CountDamaged(n - 1, raw, room);
      std::cerr << "tarvio: table " << n << ": the instrument gives it " << raw << " points, but the pool has room for "
                << std::max(room, 0) << " from its start (of " << tables.PoolCapacity()
                << "): a damaged table; nothing read (writing the table mends it)\n";
      rc = kExitFailed;
      continue;
    }
    if (code != link::lintab_result::Done) {
      std::cerr << "tarvio: table " << n << ": " << ResultText(code) << "\n";
      rc = kExitFailed;
      continue;
    }
    // An erased point (its bytes FF FF FF FF) or another non-number would
    // give a file that cannot be written back.
    const auto end = table.Points.begin() + std::min<ptrdiff_t>(static_cast<ptrdiff_t>(table.Points.size()), table.Count);
    // The check only covers points up to Count, and the point number shown counts from 1.
    const auto bad = std::find_if(table.Points.begin(), end,
                                  [](const auto& p) { return !std::isfinite(p.first) || !std::isfinite(p.second); });
    if (bad != end) {
      std::cerr << "tarvio: table " << n << ": point " << (bad - table.Points.begin()) + 1
                << " is erased or not a number in the instrument; the table is left out (writing it mends it)\n";
      rc = kExitFailed;
      continue;
    }
    // An empty table is still kept and goes into the output.
    if (only && table.Count == 0) std::cerr << "tarvio: table " << n << " is empty (no points); nothing to write\n";
    read.emplace_back(n, std::move(table));
  }
  // The file is written even after failures: it holds the tables that were read, while rc keeps
  // the failure for the exit code.
  progress.Finish(rc == kExitOk ? "done" : "failed");
  const std::string text = config::FormatLinTabCsv(read);
  // No FILE, or "-", sends the CSV to standard output.
  if (file.empty() || file == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else {
    std::string error;
    if (!platform::WriteFileAtomic(file, text, &error)) {
      std::cerr << "tarvio: cannot write " << file << ": " << error << "\n";
      return kExitFailed;
    }
  }
  return rc;
}

// New pool tables take effect when the instrument runs one of its menu
// functions (or restarts); false after printing why that failed.
bool ApplyAndReport(TTableSession& s) {
  config::TMenuReader reader{s.memory};
  // The reader is started before ApplyTableChanges, which gets a callback that restarts the device
  // through the user interface.
  config::StartMenuReading(reader, s.memory);
  try {
    const config::TTablesApplied applied =
        config::ApplyTableChanges(reader, [&s] { return s.comm.RestartDevice(core::UI()); });
    if (!applied.Ok) {
      std::cerr << "tarvio: the tables were written, but the instrument did not restart to apply them\n";
      return false;
    }
    // Executed names a menu item only when a menu function ran; when no item is found, the table
    // change came from a restart.
    if (const config::TMItem* x = reader.Items().Get(applied.Executed))
      std::printf("Tables applied: the instrument ran %s\n", reader.Items().ItemPath(*x).c_str());
    else
      std::printf("Tables applied: the instrument was restarted\n");
    return true;
  } catch (const core::EQXError& e) {
    std::cerr << "tarvio: the tables were written, but applying them failed: " << e.what() << "\n";
    return false;
  }
}

int WriteTables(const TLinkOptions& options, int only, const std::string& file, int mode) {
  std::string error;
  const auto text = platform::ReadWholeFile(file, &error);
  if (!text) {
    std::cerr << "tarvio: cannot read " << file << ": " << error << "\n";
    return kExitFailed;
  }
  std::vector<config::TCsvTable> parsed;
  if (!config::ParseLinTabCsv(*text, file, parsed, error)) {
    std::cerr << "tarvio: " << error << "\n";
    return kExitFailed;
  }
  if (only) {
    // --table keeps only the headers with that number; a file that lacks it is refused before any
    // connection is opened.
    std::erase_if(parsed, [only](const config::TCsvTable& t) { return t.Number != only; });
    if (parsed.empty()) {
      std::cerr << "tarvio: " << file << " holds no table " << only << "\n";
      return kExitFailed;
    }
  }
  // Reached when the file parsed but held no "TabNN;NAME" header at all.
  if (parsed.empty()) {
    std::cerr << "tarvio: " << file << " holds no table (a header line \"Tab01;NAME\" starts one)\n";
    return kExitFailed;
  }

  TTableSession s;
  if (!s.Open(options)) return kExitFailed;
  link::TLinTables tables(s.comm);
  const bool mf = s.comm.HasCaps(link::cap::Family640TK);
  const int count = mf ? link::kMaxMfTables : tables.TableCount();
  if (count == 0) {
    std::cerr << "tarvio: the instrument (" << s.comm.Identification() << ") has no linearization tables\n";
    return kExitFailed;
  }
  // Everything is checked before the first write.
  std::vector<int> counts;
  // Pool tables share one pool, so every table's stored point count is read once before the
  // checks. MF tables have no shared pool and skip this.
  if (!mf)
    for (int t = 0; t < count; ++t) counts.push_back(tables.StoredCount(t));
  for (auto& t : parsed) {
    if (t.Number > count) {
      std::cerr << "tarvio: " << file << ":" << t.HeaderLine << ": the instrument has " << count
                << " tables; there is no table " << t.Number << "\n";
      return kExitFailed;
    }
    // The write gate's table rules, the same for every way a table comes in.
    if (const config::TVerdict v = config::CheckTable(t.Table, mf ? 256 : -1); !v) {
      // A refusal that names a point is reported at that point's line; a refusal without a point
      // is reported at the table's header line.
      const size_t at = v.Point >= 0 ? static_cast<size_t>(v.Point) : t.PointLines.size();
      std::cerr << "tarvio: " << file << ":" << (at < t.PointLines.size() ? t.PointLines[at] : t.HeaderLine)
                << ": table " << t.Number << ": " << config::RefusalText(v.Refusal) << ": " << v.Reason
                << "; nothing was written\n";
      return kExitFailed;
    }
    if (mf) continue;
    int others = 0;
    // Room example: a pool of 200 points, with the other tables at 40 and 110, leaves 200 - 150 =
    // 50 points for this one, capped at 255.
    for (int i = 0; i < count; ++i)
      if (i != t.Number - 1) others += counts[static_cast<size_t>(i)];
    const int room = std::min(255, tables.PoolCapacity() - others);
    if (t.Table.Count > room) {
      // The line of the first point past the room.
      const size_t past = static_cast<size_t>(std::max(room, 0));
      // A negative room, when the others already overfill the pool, points at the table's first
      // point line.
      std::cerr << "tarvio: " << file << ":" << (past < t.PointLines.size() ? t.PointLines[past] : t.HeaderLine)
                << ": too many points for the pool: table " << t.Number << " has room for " << room
                << " (the pool holds " << tables.PoolCapacity() << ", the other tables use " << others << ")\n";
      return kExitFailed;
    }
    // The planned count replaces the stored one, so a later table in the same file is checked
    // against the pool as it will be after this write.
    counts[static_cast<size_t>(t.Number - 1)] = t.Table.Count;
  }

  gStopTables = 0;
  const TInterruptGuard interrupt(OnTablesInterrupt);
  uint64_t total = 0;
  // MF progress counts points, and at least 2 per table: tables of 10 and 0 points give 10 + 2 =
  // 12 steps. Pool progress counts one step per table.
  for (const auto& t : parsed) total += mf ? static_cast<uint64_t>(std::max(t.Table.Count, 2)) : 1;
  TProgress progress("Writing tables", total);
  uint64_t done = 0;
  int rc = kExitOk;
  for (const auto& parsedTable : parsed) {
    // Tables before this one stay written; the stop never falls inside a pool table.
    if (gStopTables) {
      // A pool table is finished once begun (its moves would otherwise be
      // left half-way); the stop comes between tables.
      progress.Finish("stopped");
      std::cerr << "tarvio: writing was stopped before table " << parsedTable.Number << "\n";
      return StoppedExitCode();
    }
    link::TLinTab table = parsedTable.Table;
    // A nameless CSV table gets the same default name that reading gives it.
    if (table.Name.empty()) table.Name = config::DefaultTableName(mf ? parsedTable.Number - 1 : parsedTable.Number, mf);
    int32_t code;
    int lastMode = mode;
    if (mf) {
      const uint64_t before = done;
      // A damaged transfer is sent again more slowly (mode 0, 1, then 2,
      // which commits even on a mismatch), three attempts in all.
      for (int m = mode;; ++m) {
        // The mode rises by one after each checksum error and stops at 2. Starting at mode 0 gives
        // three attempts, at 1 two, and at 2 one.
        code = tables.StoreLinTableMF(parsedTable.Number - 1, m, table, [&](int i, int) {
          progress.Update(before + static_cast<uint64_t>(i), table.Name);
          // Returning false makes the MF transfer stop at once.
          return gStopTables == 0;
        });
        lastMode = m;
        if (code != link::lintab_result::ChecksumError || m >= 2) break;
        std::cerr << "tarvio: table " << parsedTable.Number
                  << ": transfer checksum error, nothing committed; sending it again (mode " << m + 1 << ")\n";
      }
      // The next table's steps start from a fixed offset, however far the callback got.
      done = before + static_cast<uint64_t>(std::max(table.Count, 2));
    } else {
      code = tables.StoreLinTable(parsedTable.Number - 1, table, true);
      ++done;
    }
    progress.Update(done, table.Name);
    // A stop during an MF transfer ends the run; the tables before it stay written and no menu
    // function is run.
    if (code == link::lintab_result::Stopped) {
      progress.Finish("stopped");
      std::cerr << "tarvio: table " << parsedTable.Number << ": " << ResultText(code) << "\n";
      return StoppedExitCode();
    }
    // StoredCancelled means the table is stored, so it is reported as written and the run then
    // ends as stopped.
    if (code != link::lintab_result::Done && code != link::lintab_result::StoredCancelled) {
      progress.Finish("failed");
      // Mode 2 commits in spite of a mismatch: what arrived is stored.
      const std::string why = code == link::lintab_result::ChecksumError && lastMode == 2
                                  ? "transfer checksum error; committed anyway (mode 2): check the table"
                                  : ResultText(code);
      // When mode 2 ends with a checksum error, the text says the table was committed anyway.
      std::cerr << "tarvio: table " << parsedTable.Number << ": " << why << "\n";
      return kExitFailed;
    }
    std::printf("Table %d (%s): %d points written\n", parsedTable.Number, table.Name.c_str(), table.Count);
    if (code == link::lintab_result::StoredCancelled) {
      progress.Finish("stopped");
      return StoppedExitCode();
    }
  }
  progress.Finish("done");
  // Only pool tables need a menu function or restart to take effect; a failure to apply them turns
  // a written run into an exit failure.
  if (!mf) return ApplyAndReport(s) ? rc : kExitFailed;
  return rc;
}

// "00 55 AA" (two hexadecimal digits each, blanks or commas between).
bool ParseBytes(const std::string& text, std::vector<uint8_t>& bytes) {
  // Commas become blanks, so "00,55, AA" and "00 55 AA" parse alike.
  std::string t = text;
  for (char& c : t)
    if (c == ',') c = ' ';
  std::istringstream in(t);
  std::string word;
  while (in >> word) {
    // Each word must be exactly two hex digits: "0a" is accepted, while "A" and "00A" are refused.
    if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
        !std::isxdigit(static_cast<unsigned char>(word[1])))
      return false;
    bytes.push_back(static_cast<uint8_t>(std::stoi(word, nullptr, 16)));
  }
  // A text with no bytes is refused, so a --levels made only of blanks fails.
  return !bytes.empty();
}

// "3,-,5": item numbers 0..1022, "-" (or -1) an empty place.
bool ParseOrder(const std::string& text, config::TMIndexArray& order) {
  std::string t = text;
  for (char& c : t)
    if (c == ',') c = ' ';
  std::istringstream in(t);
  std::string word;
  while (in >> word) {
    // An empty place is stored as kNone.
    if (word == "-" || word == "-1") {
      order.push_back(config::kNone);
      continue;
    }
    // Up to four digits only, with no sign, so "-2" and "12345" are refused and "1500" reaches the
    // 1022 limit check.
    if (word.size() > 4 || word.find_first_not_of("0123456789") != std::string::npos) return false;
    const int v = std::stoi(word);
    if (v > 1022) return false;
    order.push_back(static_cast<int16_t>(v));
  }
  return !order.empty();
}

std::string BytesText(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buffer[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Two uppercase hex digits plus the terminator fit the 4-byte buffer, e.g. 170 gives "AA".
    std::snprintf(buffer, sizeof buffer, "%.2X", bytes[i]);
    out += (i ? " " : "") + std::string(buffer);
  }
  return out;
}

std::string OrderText(const config::TMIndexArray& order) {
  std::string out;
  // Every negative entry prints as "-", so the output reads in the form ParseOrder accepts.
  for (size_t i = 0; i < order.size(); ++i)
    out += (i ? "," : "") + (order[i] < 0 ? std::string("-") : std::to_string(order[i]));
  return out;
}

int ScfCommand(const TLinkOptions& options, bool write, const std::string& levels, const std::string& orderText) {
  std::vector<uint8_t> bytes;
  config::TMIndexArray order;
  if (write) {
    // All option text is checked before anything connects, so a usage error never opens the line.
    if (levels.empty() && orderText.empty()) {
      std::cerr << "tarvio: scf write needs --levels or --index (or both)\n";
      return kExitUsage;
    }
    if (!levels.empty() && !ParseBytes(levels, bytes)) {
      std::cerr << "tarvio: --levels must be bytes of two hexadecimal digits, e.g. \"00 55 AA\"\n";
      return kExitUsage;
    }
    if (!orderText.empty() && !ParseOrder(orderText, order)) {
      std::cerr << "tarvio: --index must be item numbers 0 to 1022 or \"-\" for an empty place, e.g. \"3,-,5\"\n";
      return kExitUsage;
    }
  }
  TTableSession s;
  if (!s.Open(options)) return kExitFailed;
  if (!s.base.Has(config::cap::MenuBase)) {
    std::cerr << "tarvio: the instrument (" << s.comm.Identification() << ") has no menu base and no SCF tables\n";
    return kExitFailed;
  }
  // The rights and the SCF index are read fresh before they are printed or compared.
  config::RefreshScfHcf(s.base);
  const auto currentOrder = s.base.ReadScfIndex();
  if (!write) {
    std::printf("SCF table (%zu bytes): %s\n", s.base.Rights().Scf.size(), BytesText(s.base.Rights().Scf).c_str());
    if (s.base.Has(config::cap::ScfIndex))
      std::printf("SCF index (%d places): %s\n", s.base.Addresses().ScfIndexCount, OrderText(currentOrder).c_str());
    else
      std::printf("SCF index: none\n");
    return kExitOk;
  }
  // Checked against the instrument before anything is written.
  if (bytes.size() > s.base.Rights().Scf.size()) {
    // --levels may be shorter than the table: only its first bytes are replaced and the rest keep
    // the values just read.
    std::cerr << "tarvio: --levels gives " << bytes.size() << " bytes; the instrument's SCF table has "
              << s.base.Rights().Scf.size() << "\n";
    return kExitFailed;
  }
  if (!order.empty() && !s.base.Has(config::cap::ScfIndex)) {
    std::cerr << "tarvio: the instrument has no SCF index table\n";
    return kExitFailed;
  }
  // Also passes when order is empty, because an empty order has size 0.
  if (order.size() > static_cast<size_t>(s.base.Addresses().ScfIndexCount)) {
    std::cerr << "tarvio: --index gives " << order.size() << " places; the instrument's table has "
              << s.base.Addresses().ScfIndexCount << "\n";
    return kExitFailed;
  }
  // The instrument's entry limit can be lower than the 1022 that ParseOrder allows.
  for (const int16_t v : order)
    if (v > s.base.MaxScfIndexItem()) {
      std::cerr << "tarvio: --index: item " << v << " does not fit the instrument's SCF index, whose entries hold 0 to "
                << s.base.MaxScfIndexItem() << "; nothing was written\n";
      return kExitFailed;
    }
  if (!bytes.empty()) {
    // The bytes overlay the start of the table; wanted is a copy of the whole table for the
    // read-back comparison.
    std::copy(bytes.begin(), bytes.end(), s.base.Rights().Scf.begin());
    const auto wanted = s.base.Rights().Scf;
    // The second argument is the last byte to store: 3 bytes give 2.
    if (!config::StoreScf(s.base, static_cast<int>(bytes.size()) - 1)) {
      std::cerr << "tarvio: the instrument refused the SCF table\n";
      return kExitFailed;
    }
    config::RefreshScfHcf(s.base);
    // The whole table is compared after the re-read, so a change to any byte, even one beyond
    // those given, counts as a failure.
    if (s.base.Rights().Scf != wanted) {
      std::cerr << "tarvio: the SCF table reads back as " << BytesText(s.base.Rights().Scf) << "\n";
      return kExitFailed;
    }
    std::printf("SCF table: %zu bytes written\n", bytes.size());
  }
  if (!order.empty()) {
    if (!s.base.StoreScfIndex(order)) {
      std::cerr << "tarvio: the instrument refused the SCF index\n";
      return kExitFailed;
    }
    const auto back = s.base.ReadScfIndex();
    // The instrument's index may hold more places than were given; only the places given are
    // compared.
    if (back.size() < order.size() || !std::equal(order.begin(), order.end(), back.begin())) {
      std::cerr << "tarvio: the SCF index reads back as " << OrderText(back) << "\n";
      return kExitFailed;
    }
    std::printf("SCF index: %zu places written\n", order.size());
  }
  return kExitOk;
}

}  // namespace

void RegisterTableCommands(CLI::App& app, TAction& action) {
  {
    auto* cmd = app.add_subcommand("lintable", "Read or write an instrument's linearization tables (CSV)");
    cmd->footer(
        "The CSV file: a header line \"Tab01;NAME\" per table (numbers from 1), then one \"X;Y\" line per point\n"
        "with '.' as the decimal separator; the points are sorted by X (equal X keep their order), and a table\n"
        "has two points or more, or none. Instruments of the 640TK family keep 16 MF\n"
        "tables (numbers 1 to 16); the others share one point pool among their tables, and a table that grows\n"
        "moves the points of the tables after it. Ctrl+C stops between tables (a pool table being written is\n"
        "finished first; an MF transfer stops at once and nothing of it is committed).");
    // The options are static because the action lambda captures nothing and runs after the
    // register call has returned.
    static TLinkOptions link;
    static std::string operation, file;
    static int table = 0, mode = 0;
    AddLinkOptions(cmd, link, false);
    cmd->add_option("OPERATION", operation, "read or write")->required()->check(CLI::IsMember({"read", "write"}));
    cmd->add_option("FILE", file, "CSV file: read writes it (default: standard output), write reads it");
    cmd->add_option("--table", table, "Only table N (from 1); default: every table")->check(CLI::Range(1, 255));
    cmd->add_option("--mode", mode,
                    "MF tables: the first transfer mode: 0 as fast as the line goes, 1 a 5 ms pause after each "
                    "value, 2 a 10 ms pause and commit even when the transfer checksum does not match; a damaged "
                    "transfer is sent again in the next mode, up to 2 (reads are tried three times)")
        ->check(CLI::Range(0, 2));
    // Parsing only chooses the action; the work runs when the caller invokes it.
    cmd->callback([&action] {
      action = [] {
        if (operation == "write") {
          // Only write needs a file; read falls back to standard output.
          if (file.empty() || file == "-") {
            std::cerr << "tarvio: lintable write needs the CSV FILE\n";
            return kExitUsage;
          }
          return WriteTables(link, table, file, mode);
        }
        return ReadTables(link, table, file);
      };
    });
  }
  {
    auto* cmd = app.add_subcommand("scf", "Read or write an instrument's SCF table (access levels) and SCF index");
    cmd->footer(
        "The SCF table holds the access level of each menu item, two bits per item; the SCF index holds the\n"
        "user menu's items in order. read prints both; write stores what --levels and --index give and reads\n"
        "it back.");
    static TLinkOptions link;
    static std::string operation, levels, order;
    AddLinkOptions(cmd, link, false);
    cmd->add_option("OPERATION", operation, "read or write")->required()->check(CLI::IsMember({"read", "write"}));
    cmd->add_option("--levels", levels, "write: the first bytes of the SCF table, e.g. \"00 55 AA\"");
    cmd->add_option("--index", order, "write: the user menu's item numbers, \"-\" for an empty place, e.g. \"3,-,5\"");
    cmd->callback([&action] {
      action = [] { return ScfCommand(link, operation == "write", levels, order); };
    });
  }
}

}  // namespace tarvio::app
