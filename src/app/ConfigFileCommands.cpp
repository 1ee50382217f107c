// tarvio config: configuration files of an instrument (export, import,
// comparison, sending) and the listing of its menu tree.
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>
#include <set>

#include "access/Protection.h"
#include "app/Commands.h"
#include "app/MenuAccessOptions.h"
#include "app/Protection.h"
#include "app/SessionMenu.h"
#include "app/Interrupt.h"
#include "app/LinkOptions.h"
#include "app/Progress.h"
#include "config/CommMenuMemory.h"
#include "config/CommStoreLink.h"
#include "config/ConfigFile.h"
#include "config/SessionConfig.h"
#include "config/LinTabCsv.h"
#include "config/MenuPrint.h"
#include "config/MenuReader.h"
#include "config/Qxdb.h"
#include "config/QxdbMenu.h"
#include "config/RsDb.h"
#include "config/Storing.h"
#include "config/TableApply.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "core/UserInterface.h"
#include "link/LinTables.h"
#include "platform/Files.h"

namespace tarvio::app {

namespace {

// The parts a command works on: both unless --menu or --tables.
int Parts(bool menu, bool tables) {
  // Equal flags mean neither was given, so both parts are used. For example, --tables alone gives
  // cfg_part::Tables.
  if (menu == tables) return config::cfg_part::Both;
  return menu ? config::cfg_part::Menu : config::cfg_part::Tables;
}

// A connected instrument as a configuration session: its menu read whole
// (when the menu is wanted) and its tables read on demand.
class TInstrumentSession : public config::TConfigSession {
 public:
  // The members are public so that StoreEdits and the command functions can use the link, the
  // reader and the tables directly.
  link::TQXComm comm;
  config::TSessionConfig config;
  config::TConfigTables tables;
  bool hasTables = false;
  bool mf = false;
  std::string productNumber;

  // Attaching in the constructor makes Reader() and LinTables() usable as soon as the session
  // exists.
  TInstrumentSession() { config.AttachInstrument(comm); }
  config::TMenuReader& reader() { return *config.Reader(); }
  link::TLinTables& linTables() { return *config.LinTables(); }

  config::TMItemList& Items() override { return config.Items(); }
  config::TConfigKind Kind() const override { return config::TConfigKind::Connected; }
  std::string Identification() const override { return comm.Identification(); }
  std::string ProductNumber() const override { return productNumber; }
  void RefreshItem(config::TMItem& item) override { reader().RefreshItem(item, 0); }
  // This stays null until PrepareTables has found tables. Export and Import test it when only
  // tables were asked for.
  config::TConfigTables* Tables() override { return hasTables ? &tables : nullptr; }

  // Connects and reads what parts needs; 0 or the exit code after printing why.
  int Open(const TLinkOptions& link, int parts) {
    // Open is Connect followed by Read. Import calls the two apart so the file's questions come
    // before the long read.
    if (!Connect(link)) return kExitFailed;
    return Read(parts);
  }
  bool Connect(const TLinkOptions& link) {
    if (!ConnectOrPrint(link, comm)) return false;
    // When the product number cannot be read it is left empty, and the connection still counts as
    // made.
    if (comm.ReadProductNumber(productNumber) != 0) productNumber.clear();
    return true;
  }
  int Read(int parts) {
    // Without the menu, only the menu base is set up, which PrepareTables then queries.
    if (parts & config::cfg_part::Menu) {
      if (const int rc = ReadMenu()) return rc;
    } else {
      config.InitMenuBase();
    }
    if (parts & config::cfg_part::Tables) PrepareTables();
    return 0;
  }

 private:
  int ReadMenu() { return ReadWholeMenuOrPrint(config); }

  void PrepareTables() {
    // The EeTab initialisation is ensured only for instruments that are not second generation and
    // have both the menu base and linearization tables.
    if (!reader().Base().SecondGen() && reader().Base().Has(config::cap::MenuBase) && reader().Base().Has(config::cap::LinTables))
      reader().Base().EnsureInit(config::init::EeTab);
    // Family640TK instruments are treated as having no regular pool tables. Their count is forced
    // to 0 and kMaxMfTables MF slots are made instead.
    mf = comm.HasCaps(link::cap::Family640TK);
    const int count = mf ? 0 : linTables().TableCount();
    tables.Regular.resize(static_cast<size_t>(count));
    tables.Capacity = count ? linTables().PoolCapacity() : 0;
    if (mf) tables.Mf.resize(link::kMaxMfTables);
    // Regular default names are numbered from 1, while MF names receive the zero-based index
    // unchanged.
    for (size_t i = 0; i < tables.Regular.size(); ++i)
      tables.Regular[i].Table.Name = config::DefaultTableName(static_cast<int>(i) + 1, false);
    for (size_t i = 0; i < tables.Mf.size(); ++i)
      tables.Mf[i].Table.Name = config::DefaultTableName(static_cast<int>(i), true);
    // Loads a table on demand. A failed read throws with the 1-based table number and the result
    // code. Points is resized to Count, where a negative count gives no points, and the table is
    // marked Read.
    tables.Load = [this](bool isMf, int index, config::TConfigTable& t) {
      const int32_t code = isMf ? linTables().ReadLinTableMF(index, t.Table) : linTables().ReadLinTable(index, t.Table);
      if (code != link::lintab_result::Done)
        throw core::EQXError("table " + std::to_string(index + 1) + " cannot be read (result " +
                             std::to_string(code) + ")");
      t.Table.Points.resize(static_cast<size_t>(std::max(t.Table.Count, 0)));
      t.State = config::table_state::Read;
    };
    hasTables = count > 0 || mf;
    // The free points of the pool count every table: read them all now.
    for (int i = 0; i < count; ++i) tables.EnsureLoaded(false, i);
  }
};

// An off-line menu of the description database as a configuration session.
class TOfflineSession : public config::TConfigSession {
 public:
  config::TFixedMenuHost host;
  config::TMItemList items{&host};
  std::string identification;

  config::TMItemList& Items() override { return items; }
  config::TConfigKind Kind() const override { return config::TConfigKind::Offline; }
  std::string Identification() const override { return identification; }

  // 0 or the exit code after printing why.
  int Open(const std::string& id) {
    // The lock is held for the whole open, because the device database is shared.
    std::lock_guard lock(config::QxdbMutex());
    config::TQxdb& db = config::Qxdb();
    if (!db.HasRoot()) {
      std::cerr << "tarvio: the device database cannot be loaded: " << config::QxdbLoadError() << "\n";
      return kExitFailed;
    }
    identification = config::PaddedIdentification(id);
    const config::TQxdbData data = db.FindDevice(identification);
    host.SourceKind = config::TMenuSource::Offline;
    // A display type or text language outside the known range falls back to 0.
    host.Display = data.DisplayType >= 0 && data.DisplayType < config::kDisplayTypes ? data.DisplayType : 0;
    host.TextLanguage = data.QXLanguage >= 0 && data.QXLanguage < config::kDeviceLanguages ? data.QXLanguage : 0;
    config::TOfflineMenuOptions options;
    options.RsDb = &config::Rsdb();
    options.Identification = identification;
    try {
      // A false result means the database has no off-line menu for this identification. Errors
      // while loading arrive as EQXError and are reported the same way.
      if (!config::LoadOfflineMenu(data, items, options)) {
        std::cerr << "tarvio: the device database has no off-line menu for \"" << id << "\"\n";
        return kExitFailed;
      }
    } catch (const core::EQXError& e) {
      std::cerr << "tarvio: " << e.what() << "\n";
      return kExitFailed;
    }
    return 0;
  }
};

// Reports progress with the percentage clamped to 0..100 and the stage text, and always returns
// true.
config::TConfigProgress ProgressOf(TProgress& progress) {
  return [&progress](const std::string& stage, int percent) {
    progress.Update(static_cast<uint64_t>(std::clamp(percent, 0, 100)), stage);
    return true;
  };
}

// --- export ---

struct TExportArgs {
  TLinkOptions link;
  std::string file;
  bool menu = false, tables = false;
};

// Only a tables-only export needs tables. With both parts and no tables, the export goes on with
// the menu.
int Export(const TExportArgs& a) {
  const int parts = Parts(a.menu, a.tables);
  TInstrumentSession s;
  if (const int rc = s.Open(a.link, parts)) return rc;
  if (parts == config::cfg_part::Tables && !s.Tables()) {
    std::cerr << "tarvio: the instrument (" << s.Identification() << ") has no linearization tables\n";
    return kExitFailed;
  }
  TProgress progress("Exporting", 100);
  // A false result is a stop, and nothing is written then. The exit code comes from
  // StoppedExitCode.
  if (!config::ExportConfiguration(s, a.file, parts, ProgressOf(progress))) {
    progress.Finish("stopped");
    std::cerr << "tarvio: the export was stopped; nothing written\n";
    return StoppedExitCode();
  }
  progress.Finish("done");
  std::cout << "Configuration of " << s.Identification() << " written to " << a.file << "\n";
  return kExitOk;
}

// --- import ---

struct TImportArgs {
  TLinkOptions link;
  std::string offline, file, out;
  bool menu = false, tables = false, store = false, yes = false;
  TMenuAccessOptions access;
};

// What an import may change of an item: its value and its rights.
struct TShown {
  std::string value, rights;
};
// The rights are reduced to text, e.g. "level 2, not PC", so the before and after states can be
// compared as strings.
std::string RightsText(const config::TMItem& x) {
  return "level " + std::to_string(x.AccessLevel()) + ((x.Rights & config::item_rights::Pccf) ? ", PC" : ", not PC");
}
// Keeps the value and rights text of every non-group item, keyed by its index in the list.
std::map<int, TShown> Snapshot(config::TMItemList& items) {
  std::map<int, TShown> out;
  for (size_t i = 0; i < items.Count(); ++i) {
    config::TMItem* x = items.Get(static_cast<int>(i));
    if (x && !x->IsGroup()) out[static_cast<int>(i)] = {config::ItemValueText(*x), RightsText(*x)};
  }
  return out;
}

// "PATH: old -> new" for every value the import changed ("PATH (rights): ..."
// for the rights); how many.
int PrintChanges(config::TMItemList& items, const std::map<int, TShown>& before) {
  // Looks each snapshot index up again and dereferences it without a check, so the import must
  // leave every snapshotted index naming an item. A change in both value and rights counts as two.
  int n = 0;
  for (const auto& [index, was] : before) {
    const config::TMItem* x = items.Get(index);
    const std::string value = config::ItemValueText(*x), rights = RightsText(*x);
    if (value != was.value) {
      std::cout << items.ItemPath(*x) << ": " << was.value << " -> " << value << "\n";
      ++n;
    }
    if (rights != was.rights) {
      std::cout << items.ItemPath(*x) << " (rights): " << was.rights << " -> " << rights << "\n";
      ++n;
    }
  }
  return n;
}

// Tables the file gives as the instrument holds them need no storing; the
// others are listed. How many differ.
int SettleTableChanges(config::TConfigTables* tables, const config::TConfigTables& before) {
  // An instrument without tables contributes no differences.
  if (!tables) return 0;
  int n = 0;
  for (bool mf : {false, true}) {
    auto& now = mf ? tables->Mf : tables->Regular;
    const auto& was = mf ? before.Mf : before.Regular;
    for (size_t i = 0; i < now.size() && i < was.size(); ++i) {
      auto& t = now[i];
      // Only edited tables are examined. One the file reproduced exactly, by name and points, is
      // set back to Read so StoreEdits does not write it.
      if (t.State != config::table_state::Edited) continue;
      if (t.Table.Name == was[i].Table.Name && t.Table.Points == was[i].Table.Points) {
        t.State = config::table_state::Read;
        continue;
      }
      std::cout << (mf ? "MF table " : "table ") << (i + 1) << " (" << t.Table.Name << "): " << was[i].Table.Count
                << " points -> " << t.Table.Count << " points\n";
      ++n;
    }
  }
  return n;
}

// Asks the question the file raises; false after printing why the import stops.
bool Confirmed(const config::TFileInspection& r, bool yes) {
  // A file that raises no question is accepted as it is.
  if (!r.Question) return true;
  // With --yes, the question and its automatic answer are echoed to stderr so the log shows what
  // was accepted.
  if (yes) {
    std::cerr << r.QuestionText << " yes (--yes)\n";
    return true;
  }
  // When standard input is not a terminal, the question cannot be asked, so the import stops
  // unless --yes was given.
  if (!::isatty(0)) {
    std::cerr << "tarvio: " << r.QuestionText << "\ntarvio: not imported: give --yes to import it without a terminal\n";
    return false;
  }
  if (core::UI().AskQuestion(r.QuestionText, core::TButtons::YesNo) != core::TAnswer::Yes) {
    std::cerr << "tarvio: not imported\n";
    return false;
  }
  return true;
}

// Reads and checks the file; false after printing why it is refused.
bool Inspect(const std::string& file, const std::string& identification, bool yes, int& parts) {
  // Zero Options means the file was refused, and Error says why.
  const config::TFileInspection r = config::InspectConfigurationFile(file, identification);
  if (!r.Options) {
    std::cerr << "tarvio: " << r.Error << "\n";
    return false;
  }
  // parts is narrowed to what the file holds. For example, --tables with a menu-only file leaves
  // 0, and the message names the missing part.
  parts &= r.Options;
  if (!parts) {
    std::cerr << "tarvio: " << file << " holds no " << ((r.Options & config::cfg_part::Menu) ? "tables" : "menu") << "\n";
    return false;
  }
  return Confirmed(r, yes);
}

// Applies the file; false after printing why it failed. Every element of
// the file that was not applied is listed with its reason and counted.
bool Apply(config::TConfigSession& s, const std::string& file, int parts, int& notApplied) {
  std::vector<std::string> messages;
  TProgress progress("Importing", 100);
  bool done = false;
  try {
    done = config::ImportConfiguration(s, file, parts, messages, ProgressOf(progress));
  } catch (const core::EQXError& e) {
    progress.Finish("failed");
    std::cerr << "tarvio: " << e.what() << "\n";
    return false;
  }
  progress.Finish(done ? "done" : "stopped");
  notApplied = 0;
  for (const auto& m : messages) {
    // The cancellation message is not an element of the file, so it is neither listed nor counted.
    if (m == "Import cancelled") continue;
    std::cout << "not applied: " << m << "\n";
    ++notApplied;
  }
  // A thrown error gives false without touching notApplied. A stopped import also gives false,
  // after the unapplied elements have been listed.
  return done;
}

// Storing the edits: the passes, then the edited tables; the exit code.
// Ctrl+C stops between two writes (the one under way completes).
int StoreEdits(TInstrumentSession& s, const TLinkOptions& link, const TMenuAccessOptions& accessOptions) {
  // Storing opens the instrument's menu for writing (locked again when done).
  TCommandLineAccessPrompt prompt(accessOptions);
  // The menu is opened for writing with the command line's access options. Its level is then
  // passed to the configuration so the storer knows what it may write.
  access::TMenuAccess menuAccess(s.comm);
  if (!OpenMenuAccessOrPrint(menuAccess, prompt)) return kExitFailed;
  s.config.SetAccessLevel(menuAccess.Level());
  config::TMenuStorer& storer = *s.config.Storer();
  std::vector<std::string> notStored;
  bool ok = true;
  // Items are stored only when some changed. When the instrument no longer grants access
  // afterwards, the run counts as failed even if storing itself succeeded.
  if (s.Items().AnyChanged()) {
    const TStoreRun run = RunStore(s.config, nullptr, &menuAccess, &prompt, &notStored);
    ok = run.ok;
    if (!run.stillOpen) {
      std::cerr << "tarvio: the instrument no longer grants access to its menu after storing\n";
      ok = false;
    }
  }
  auto& items = s.reader().Items();
  for (const auto& w : storer.Written())
    if (config::TMItem* x = items.Get(w.Index))
      std::cout << "stored " << items.ItemPath(*x) << " = " << config::ItemValueText(*x) << "\n";
  int unwritten = 0;
  // Items the instrument's rights keep from the PC are listed and counted as unwritten.
  for (const int16_t index : storer.Refused())
    if (config::TMItem* x = items.Get(index)) {
      std::cout << "not stored " << items.ItemPath(*x) << " (the instrument's rights keep it from the PC)\n";
      ++unwritten;
    }
  // Any item still marked changed after storing was not written and is counted. Index 0 is
  // skipped.
  for (size_t i = 1; i < items.Count(); ++i) {
    config::TMItem* x = items.Get(static_cast<int>(i));
    if (!x || x->IsGroup() || !x->IsChanged()) continue;
    std::cout << "not stored " << items.ItemPath(*x) << " = " << config::ItemValueText(*x) << "\n";
    ++unwritten;
  }
  if (storer.Stopped()) std::cerr << "tarvio: storing was stopped; the settings not stored are listed\n";
  else if (!ok) std::cerr << "tarvio: storing failed: " << storer.Failure() << "\n";
  bool tablesOk = true, poolWritten = false;
  // Tables are written only after the menu was stored without failure.
  if (ok && s.Tables()) {
    for (bool mf : {false, true}) {
      auto& list = mf ? s.tables.Mf : s.tables.Regular;
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].State != config::table_state::Edited) continue;
        const int32_t code = mf ? s.linTables().StoreLinTableMF(static_cast<int>(i), 0, list[i].Table)
                                : s.linTables().StoreLinTable(static_cast<int>(i), list[i].Table, true);
        // A StoredCancelled result counts as stored.
        const bool stored = code == link::lintab_result::Done || code == link::lintab_result::StoredCancelled;
        std::cout << (stored ? "stored " : "not stored ") << (mf ? "MF table " : "table ") << list[i].Table.Name
                  << " (" << list[i].Table.Count << " points)\n";
        // Only regular pool tables set poolWritten, so only they trigger applying below.
        if (!stored) tablesOk = false, ++unwritten;
        else if (!mf) poolWritten = true;
      }
    }
  }
  if (poolWritten) {
    // New pool tables take effect when the instrument runs one of its menu functions (or restarts).
    const auto applied = config::ApplyTableChanges(s.reader(), [&s] { return s.comm.RestartDevice(core::UI()); });
    if (!applied.Ok) {
      std::cerr << "tarvio: the tables were written, but the instrument did not restart to apply them\n";
      tablesOk = false;
    } else if (const config::TMItem* x = items.Get(applied.Executed)) {
      std::cout << "Tables applied: the instrument ran " << items.ItemPath(*x) << "\n";
    } else {
      std::cout << "Tables applied: the instrument was restarted\n";
    }
  }
  // The link parameters are reported after storing, whatever its outcome.
  PrintNewLinkParameters(s.comm, link);
  // A stop decides the exit code first, then a menu or table failure, then any setting that was
  // not stored.
  if (storer.Stopped()) return StoppedExitCode();
  if (!ok || !tablesOk) return kExitFailed;
  if (unwritten) {
    std::cerr << "tarvio: " << unwritten << " setting(s) were not stored (listed as \"not stored\")\n";
    return kExitFailed;
  }
  return kExitOk;
}

int ImportOffline(const TImportArgs& a, int parts) {
  TOfflineSession s;
  if (const int rc = s.Open(a.offline)) return rc;
  if (!Inspect(a.file, s.identification, a.yes, parts)) return kExitFailed;
  const auto before = Snapshot(s.items);
  int notApplied = 0;
  // An off-line menu has no tables: they are said once below.
  if (!Apply(s, a.file, parts & config::cfg_part::Menu, notApplied)) return kExitFailed;
  PrintChanges(s.items, before);
  if (parts & config::cfg_part::Tables)
    std::cout << "The tables of the file are not written: an off-line menu has none\n";
  // The result is written as a menu-only configuration file to --out.
  if (!config::ExportConfiguration(s, a.out, config::cfg_part::Menu)) return kExitFailed;
  std::cout << "Configuration written to " << a.out << "\n";
  return kExitOk;
}

// What the import did not apply, said once more at the end.
void SayNotApplied(int notApplied) {
  if (notApplied)
    std::cerr << "tarvio: " << notApplied << " element(s) of the file were not applied (listed as \"not applied\")\n";
}

int Import(const TImportArgs& a) {
  int parts = Parts(a.menu, a.tables);
  // With --yes on the terminal front end, every later question is answered Yes, not only the
  // file's own question.
  if (auto* term = dynamic_cast<core::TTerminalUI*>(&core::UI()); term && a.yes) term->ForceAnswer(core::TAnswer::Yes);
  if (!a.offline.empty()) return ImportOffline(a, parts);
  TInstrumentSession s;
  if (!s.Connect(a.link)) return kExitFailed;
  // The questions come before the long read of the menu.
  if (!Inspect(a.file, s.Identification(), a.yes, parts)) return kExitFailed;
  if (const int rc = s.Read(parts)) return rc;
  if (parts == config::cfg_part::Tables && !s.Tables()) {
    std::cerr << "tarvio: the instrument (" << s.Identification() << ") has no linearization tables\n";
    return kExitFailed;
  }
  const auto before = Snapshot(s.reader().Items());
  // The tables are copied before applying so SettleTableChanges can compare them afterwards.
  const config::TConfigTables tablesBefore = s.tables;
  int notApplied = 0;
  if (!Apply(s, a.file, parts, notApplied)) return kExitFailed;
  const int changes = PrintChanges(s.reader().Items(), before) + SettleTableChanges(s.Tables(), tablesBefore);
  if (!a.store) {
    if (changes) std::cout << "Nothing was written: give --store to store these values\n";
    else if (!notApplied) std::cout << "The instrument already holds these values\n";
    else std::cout << "Nothing of the file changes the instrument\n";
    SayNotApplied(notApplied);
    return kExitOk;
  }
  const int rc = StoreEdits(s, a.link, a.access);
  SayNotApplied(notApplied);
  // Even when storing succeeds, any unapplied element of the file makes the exit code 1.
  return rc == kExitOk && notApplied ? kExitFailed : rc;
}

// --- tree ---

struct TTreeArgs {
  TLinkOptions link;
  std::string offline, out;
  int form = 0;
  bool values = false, header = false, product = false;
};

int Tree(const TTreeArgs& a, bool optionsGiven) {
  auto& app = core::App();
  // The saved flags are used unless an option was given. Then the flags are rebuilt only from the
  // options given and saved again, so any option left out is switched off. For example, --values
  // alone saves form 0 with only Values set.
  int flags = app.ReadInt(config::kMenuTreeFlagsSetting, 0);
  if (optionsGiven) {
    flags = (a.form & config::tree_option::FormMask) | (a.values ? config::tree_option::Values : 0) |
            (a.header ? config::tree_option::Header : 0) | (a.product ? config::tree_option::Product : 0);
    app.WriteInt(config::kMenuTreeFlagsSetting, flags);
  }
  std::string text;
  if (!a.offline.empty()) {
    TOfflineSession s;
    if (const int rc = s.Open(a.offline)) return rc;
    text = config::MenuTreeText(s, flags);
  } else {
    TInstrumentSession s;
    if (const int rc = s.Open(a.link, config::cfg_part::Menu)) return rc;
    text = config::MenuTreeText(s, flags);
  }
  // Without --out the listing goes to standard output; with it, the file is written atomically.
  if (a.out.empty()) {
    std::cout << text;
    return kExitOk;
  }
  std::string error;
  if (!platform::WriteFileAtomic(a.out, text, &error)) {
    std::cerr << "tarvio: cannot write " << a.out << ": " << error << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

// --- send ---

struct TSendArgs {
  TLinkOptions link;
  std::string to;
  bool toGiven = false;
};

int Send(const TSendArgs& a) {
  TInstrumentSession s;
  if (const int rc = s.Open(a.link, config::cfg_part::Both)) return rc;
  TProgress progress("Exporting", 100);
  int rc = kExitFailed;
  // The callback runs once the file is written. It mails the file and returns whether mailing
  // succeeded, and it sets rc along the way.
  const bool sent = config::SendConfiguration(s, core::App().DataFolder, [&](const config::TSendRequest& r) {
    progress.Finish("done");
    std::cout << "Configuration written to " << r.FileName << "\n";
    // When --to is absent an empty recipient is passed, which MailFile sends to the maker's
    // support.
    rc = MailFile(r.FileName, r.Subject, a.toGiven ? a.to : "");
    return rc == kExitOk;
  }, ProgressOf(progress));
  // If sending fails before the callback runs, rc keeps its kExitFailed start value.
  return sent ? kExitOk : rc;
}

// --- diff ---

struct TDiffArgs {
  TLinkOptions link;
  std::vector<std::string> files;
};

// As diff(1): 0 the same, 1 different, 2 trouble (a file or the
// instrument that cannot be read).
constexpr int kDiffSame = 0, kDiffDifferent = 1, kDiffTrouble = 2;

int Diff(const TDiffArgs& a) {
  std::string first, second, error;
  // With --port the instrument's configuration is the first side and the single file the second.
  // In both forms, files.back() is the second side.
  if (!a.link.port.empty()) {
    if (a.files.size() != 1) {
      std::cerr << "tarvio: config diff --port P takes one file\n";
      return kExitUsage;
    }
    TInstrumentSession s;
    // Any failure to open is reported as trouble (2), not with Open's own exit code.
    if (s.Open(a.link, config::cfg_part::Both)) return kDiffTrouble;
    first = config::ConfigurationText(s, config::cfg_part::Both);
  } else {
    if (a.files.size() != 2) {
      std::cerr << "tarvio: config diff takes two files, or --port P and one file\n";
      return kExitUsage;
    }
    const auto text = platform::ReadWholeFile(a.files[0], &error);
    if (!text) {
      std::cerr << "tarvio: cannot read " << a.files[0] << ": " << error << "\n";
      return kDiffTrouble;
    }
    first = *text;
  }
  const auto text = platform::ReadWholeFile(a.files.back(), &error);
  if (!text) {
    std::cerr << "tarvio: cannot read " << a.files.back() << ": " << error << "\n";
    return kDiffTrouble;
  }
  second = *text;
  std::vector<std::string> lines;
  try {
    lines = config::DiffConfigurations(first, second);
  } catch (const core::EQXError& e) {
    std::cerr << "tarvio: " << e.what() << "\n";
    return kDiffTrouble;
  }
  for (const auto& l : lines) std::cout << l << "\n";
  // No difference lines means 0; any difference line means 1.
  return lines.empty() ? kDiffSame : kDiffDifferent;
}

// The two flags exclude each other, so Parts only ever sees both false or exactly one true.
void AddParts(CLI::App* cmd, bool& menu, bool& tables) {
  auto* m = cmd->add_flag("--menu", menu, "Only the menu");
  cmd->add_flag("--tables", tables, "Only the linearization tables")->excludes(m);
}

}  // namespace

// Each subcommand keeps its parsed arguments in its own static struct, which the stored action
// reads later.
void RegisterConfigFileCommands(CLI::App& app, TAction& action) {
  auto* group = app.add_subcommand("config", "Configuration files of an instrument (.qxx) and its menu listing");
  group->require_subcommand(1);

  {
    auto* cmd = group->add_subcommand("export", "Write the instrument's settings and tables to a file");
    static TExportArgs a;
    AddLinkOptions(cmd, a.link, false);
    cmd->add_option("FILE", a.file, "The configuration file (.qxx)")->required();
    AddParts(cmd, a.menu, a.tables);
    cmd->callback([&action] { action = [] { return Export(a); }; });
  }
  {
    auto* cmd = group->add_subcommand(
        "import", "Load a configuration file into the instrument's menu: show what changes, store it with --store");
    static TImportArgs a;
    AddLinkOptions(cmd, a.link, false);
    auto* offline = cmd->add_option("--offline", a.offline,
                                    "Apply the file to the off-line menu of this identification instead (with --out)");
    // --port is made optional here. The callback below then demands either --port or --offline.
    cmd->get_option("--port")->required(false)->excludes(offline);
    cmd->add_option("FILE", a.file, "The configuration file (.qxx)")->required()->check(CLI::ExistingFile);
    AddParts(cmd, a.menu, a.tables);
    auto* store = cmd->add_flag("--store", a.store, "Store the changed values into the instrument");
    cmd->add_flag("--yes", a.yes, "Import a file of another instrument or version without asking");
    AddMenuAccessOptions(cmd, a.access);
    auto* out = cmd->add_option("--out", a.out, "With --offline: the configuration file to write");
    // --offline and --out need each other, and --store is refused for off-line menus, which cannot
    // be stored.
    offline->needs(out);
    out->needs(offline);
    store->excludes(offline);
    cmd->footer("Lists the items of the file the menu does not have and every value that would change "
                "(PATH: old -> new); nothing is written without --store. Exit 1 when something was not stored.");
    cmd->callback([&action] {
      if (a.offline.empty() && a.link.port.empty()) throw CLI::RequiredError("--port or --offline");
      action = [] { return Import(a); };
    });
  }
  {
    auto* cmd = group->add_subcommand("tree", "List the menu tree as text (the options given are remembered)");
    static TTreeArgs a;
    AddLinkOptions(cmd, a.link, false);
    auto* offline = cmd->add_option("--offline", a.offline, "The off-line menu of this identification");
    cmd->get_option("--port")->required(false)->excludes(offline);
    cmd->add_option("--form", a.form, "1 titles, 2 as the instrument shows them, 3 both (default)")
        ->check(CLI::Range(1, 3));
    cmd->add_flag("--values", a.values, "With the values");
    cmd->add_flag("--header", a.header, "A header line with the identification");
    cmd->add_flag("--product", a.product, "A line with the product number (instruments)");
    cmd->add_option("--out", a.out, "Write the listing to this file");
    cmd->callback([&action, cmd] {
      if (a.offline.empty() && a.link.port.empty()) throw CLI::RequiredError("--port or --offline");
      // Counts whether any listing option appeared, since that alone decides whether Tree saves
      // new flags.
      const bool given = cmd->count("--form") + cmd->count("--values") + cmd->count("--header") +
                             cmd->count("--product") > 0;
      action = [given] { return Tree(a, given); };
    });
  }
  {
    auto* cmd = group->add_subcommand("send", "Send the instrument's configuration by e-mail");
    static TSendArgs a;
    AddLinkOptions(cmd, a.link, false);
    cmd->add_option("--to", a.to, "Recipients (default: the maker's support)");
    cmd->callback([&action, cmd] {
      // This records whether --to appeared at all.
      a.toGiven = cmd->count("--to") > 0;
      action = [] { return Send(a); };
    });
  }
  {
    auto* cmd = group->add_subcommand(
        "diff", "Print what importing the second configuration would change: values (numbers by value), rights, "
                "rows, table points; exit 0 the same, 1 different, 2 trouble");
    static TDiffArgs a;
    AddLinkOptions(cmd, a.link, false);
    // --port is optional, and Diff itself checks that the number of files matches the form used.
    cmd->get_option("--port")->required(false);
    cmd->add_option("FILES", a.files, "A.qxx B.qxx, or with --port one file")->required();
    cmd->callback([&action] { action = [] { return Diff(a); }; });
  }
}

}  // namespace tarvio::app
