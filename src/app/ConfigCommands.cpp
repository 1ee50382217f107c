/*
 * Registers "tarvio db" and its subcommands, each of which stores an action that runs later.
 * "check" loads the text database, the RS database and the function definitions from one folder
 * and reports on each. "init" makes the PostgreSQL sample tables. "procedure" adds, lists and
 * removes SQLite procedures. "translate" and "rs" look up one title or one item's RS functions.
 * Parsed options live in static variables that several subcommands share: folder is shared by
 * check, translate and rs, and pa by add, list and remove.
 */
#include <cstdio>
#include <iostream>

#include "app/Commands.h"
#include "config/FuncDefs.h"
#include "config/RsDb.h"
#include "config/TextDb.h"
#include "core/AppInfo.h"
#include "core/Errors.h"
#include "platform/Files.h"
#include "services/Database.h"
#include "services/SampleStore.h"

namespace tarvio::app {

namespace {

// An empty folder means the program's AppFolder. Otherwise a trailing slash is added when missing,
// e.g. "data" becomes "data/", so the file names can be appended directly.
std::string FolderOr(const std::string& folder) {
  if (folder.empty()) return core::App().AppFolder;
  return folder.back() == '/' ? folder : folder + "/";
}

// Loads the three shipped databases and reports each; 1 when one fails.
int CheckDatabases(const std::string& folder) {
  // Once any database fails or reports warnings, rc becomes 1 and stays 1, but all three are still
  // tried and reported.
  int rc = 0;
  std::string error;
  config::TTextDb texts;
  // Damaged lines do not stop the program from using a file, but a check names them.
  const auto damaged = [&rc](const std::vector<std::string>& warnings) {
    for (const auto& w : warnings) std::printf("%s\n", w.c_str());
    if (!warnings.empty()) rc = 1;
  };
  if (texts.Load(folder + config::kTextDbFileName, &error)) {
    std::printf("%s: ok, %zu lines\n", (folder + config::kTextDbFileName).c_str(), texts.RowCount());
    damaged(texts.Warnings());
  } else {
    std::printf("%s\n", error.c_str());
    rc = 1;
  }
  config::TRsdb rs;
  if (rs.Load(folder + config::kRsDbFileName, &error)) {
    std::printf("%s: ok, %zu functions, %d lookup entries\n", (folder + config::kRsDbFileName).c_str(),
                rs.Functions().size(), rs.EntryCount());
    damaged(rs.Warnings());
  } else {
    std::printf("%s\n", error.c_str());
    rc = 1;
  }
  const std::string defs = folder + config::kFuncDefsFileName;
  // A read failure is turned into an EQXError so that it and a failure to decipher share one catch
  // and one report line.
  try {
    auto bytes = platform::ReadWholeFile(defs, &error);
    if (!bytes) throw core::EQXError(defs + ": " + error);
    const std::string text = config::DecipherDefinitions(*bytes, defs, true);
    std::printf("%s: ok, %zu characters of definitions\n", defs.c_str(), text.size());
  } catch (const core::EQXError& e) {
    std::printf("%s\n", e.what());
    rc = 1;
  }
  return rc;
}

// The SQLite file of the procedure commands: --file, else the scripts'
// default database (Core.sqlite in the data folder).
std::string ProcedureFile(const std::string& file) {
  // An empty --file falls back to the scripts' "Core" database in the data folder; any other value
  // is used as the path unchanged.
  return file.empty() ? services::SqlitePathOf({"Core", "Core", "", "", core::App().DataFolder}) : file;
}

struct TProcedureArgs {
  std::string file, name, params, sql, sqlFile;
};

int AddProcedure(const TProcedureArgs& a) {
  // When both are given, the --sql-file contents replace --sql.
  std::string sql = a.sql;
  if (!a.sqlFile.empty()) {
    std::string error;
    auto bytes = platform::ReadWholeFile(a.sqlFile, &error);
    if (!bytes) {
      std::cerr << "tarvio: " << a.sqlFile << ": " << error << "\n";
      return kExitFailed;
    }
    sql.assign(bytes->begin(), bytes->end());
  }
  // An empty SQL file also lands here and counts as a usage error.
  if (sql.empty()) {
    std::cerr << "tarvio: give the procedure's SQL with --sql or --sql-file\n";
    return kExitUsage;
  }
  try {
    // The parameter text is parsed only to reject it before the database is opened. A parse error
    // exits with 2, while a database error later exits with 1.
    services::ParseProcedureParams(a.params);
  } catch (const services::TDbError& e) {
    std::cerr << "tarvio: " << e.what() << "\n";
    return kExitUsage;
  }
  const std::string path = ProcedureFile(a.file);
  try {
    services::AddSqliteProcedure(path, {a.name, a.params, sql});
  } catch (const services::TDbError& e) {
    std::cerr << "tarvio: " << e.what() << "\n";
    return kExitFailed;
  }
  std::printf("%s: procedure %s (%s)\n", path.c_str(), a.name.c_str(), a.params.c_str());
  return kExitOk;
}

// Each procedure prints as "NAME(PARAMS)" with its SQL indented on the next line. A database error
// stops the listing and exits with 1.
int ListProcedures(const std::string& file) {
  const std::string path = ProcedureFile(file);
  try {
    for (const auto& p : services::ListSqliteProcedures(path))
      std::printf("%s(%s)\n    %s\n", p.Name.c_str(), p.Params.c_str(), p.Sql.c_str());
  } catch (const services::TDbError& e) {
    std::cerr << "tarvio: " << e.what() << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

// init: the logging stations' tables in a PostgreSQL database, made or
// upgraded by a role that may (stations then need only SELECT, INSERT and
// UPDATE).
int InitSampleTables(const std::string& conninfo) {
  // The text that Init returns is printed as is; any TDbError is reported and exits with 1.
  services::TSampleStore store(conninfo);
  try {
    std::printf("%s\n", store.Init().c_str());
  } catch (const services::TDbError& e) {
    std::cerr << "tarvio: database: " << e.what() << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

void RegisterConfigCommands(CLI::App& app, TAction& action) {
  auto* db = app.add_subcommand(
      "db", "Check the shipped menu-text, RS-function and script-function databases; SQLite procedures for "
            "scripts; the logging stations' PostgreSQL tables");
  db->require_subcommand(1);
  // Shared by check, translate and rs, since only one subcommand runs per command line.
  static std::string folder;

  auto* check = db->add_subcommand("check", "Load the databases and report errors");
  check->add_option("--folder", folder, "Folder holding the files (default: the program's data folder)");
  check->callback([&action] { action = [] { return CheckDatabases(FolderOr(folder)); }; });

  auto* init = db->add_subcommand(
      "init", "Make (or upgrade) the PostgreSQL tables that msr push and workspace run --db fill");
  static std::string initDb;
  init->add_option("--db", initDb, "PostgreSQL connection string or URI of a role that may create tables")
      ->required();
  init->callback([&action] { action = [] { return InitSampleTables(initDb); }; });

  auto* proc = db->add_subcommand(
      "procedure", "Stored procedures of an SQLite database for the scripts' DBUPDATE and DBRESULT");
  proc->require_subcommand(1);
  // add, list and remove fill the same struct, and list and remove read only file and name from
  // it.
  static TProcedureArgs pa;
  const std::string fileHelp = "The SQLite file (default: Core.sqlite in the data folder, the scripts' \"Core\")";
  auto* add = proc->add_subcommand("add", "Add or replace a procedure");
  add->add_option("NAME", pa.name, "Its name (any case)")->required();
  add->add_option("--params", pa.params,
                  "Parameters in order: \"MODE [NAME [TYPE]], ...\" with MODE in, out, inout or result; "
                  "TYPE date, time or datetime formats DBRESULT's text");
  add->add_option("--sql", pa.sql, "The SQL; ?1, ?2, ... are the parameters in declared order");
  add->add_option("--sql-file", pa.sqlFile, "A file holding the SQL");
  add->add_option("--file", pa.file, fileHelp);
  add->callback([&action] { action = [] { return AddProcedure(pa); }; });
  auto* list = proc->add_subcommand("list", "List the procedures");
  list->add_option("--file", pa.file, fileHelp);
  list->callback([&action] { action = [] { return ListProcedures(pa.file); }; });
  auto* remove = proc->add_subcommand("remove", "Remove a procedure");
  remove->add_option("NAME", pa.name, "Its name")->required();
  remove->add_option("--file", pa.file, fileHelp);
  remove->callback([&action] {
    action = [] {
      try {
        // A false result means no procedure of that name exists, which is reported as failure just
        // like a database error.
        if (services::RemoveSqliteProcedure(ProcedureFile(pa.file), pa.name)) return kExitOk;
        std::cerr << "tarvio: no procedure " << pa.name << " in " << ProcedureFile(pa.file) << "\n";
      } catch (const services::TDbError& e) {
        std::cerr << "tarvio: " << e.what() << "\n";
      }
      return kExitFailed;
    };
  });

  auto* translate = db->add_subcommand("translate", "Translate an item title through the menu-text database");
  static std::string parent, name;
  // A uiLanguage of -1 stands for the option not being given; the program's own language setting
  // is then used further down.
  static int deviceLanguage = 0, displayType = 0, uiLanguage = -1;
  translate->add_option("NAME", name, "Item title as the instrument stores it (\"first|second\")")->required();
  translate->add_option("--parent", parent, "Title of the parent group");
  translate->add_option("--device-language", deviceLanguage, "Instrument text language 0..4")
      ->check(CLI::Range(0, config::kDeviceLanguages - 1))
      ->capture_default_str();
  translate->add_option("--display-type", displayType, "Instrument display type 0..6")
      ->check(CLI::Range(0, config::kDisplayTypes - 1))
      ->capture_default_str();
  translate->add_option("--language", uiLanguage, "User-interface language 0..4 (default: the program's)")
      ->check(CLI::Range(0, config::kUiLanguages - 1));
  translate->add_option("--folder", folder, "Folder holding the file");
  translate->callback([&action] {
    action = [] {
      config::TTextDb texts;
      std::string error;
      if (!texts.Load(FolderOr(folder) + config::kTextDbFileName, &error)) {
        std::cerr << error << "\n";
        // 1 is kExitFailed; a load error leaves nothing to translate.
        return 1;
      }
      const int u = uiLanguage >= 0 ? uiLanguage : core::App().Settings()->LanguageIndex;
      const auto t = texts.TranslateTitle(parent, name, deviceLanguage, displayType, u);
      std::printf("Title: %s\nHint:  %s\nImage: %s\n", t.Text.c_str(), t.Hint.c_str(), t.Image.c_str());
      return 0;
    };
  });

  auto* rsCmd = db->add_subcommand("rs", "List the RS functions of an instrument's menu item");
  static std::string identification, path;
  rsCmd->add_option("IDENTIFICATION", identification, "The instrument's identification")->required();
  rsCmd->add_option("PATH", path, "Menu path (titles joined by ':'; none for the general functions)");
  rsCmd->add_option("--folder", folder, "Folder holding the file");
  rsCmd->callback([&action] {
    action = [] {
      config::TRsdb rs;
      std::string error;
      if (!rs.Load(FolderOr(folder) + config::kRsDbFileName, &error)) {
        std::cerr << error << "\n";
        return 1;
      }
      // FindRs returns the index of the item's first lookup entry, or a negative value when the
      // item has none.
      const int first = rs.FindRs(identification, path);
      if (first < 0) {
        std::cout << "No RS functions.\n";
        return 1;
      }
      // Language index 0 shows TextA[0]; every other language shows TextA[1].
      const int column = core::App().Settings()->LanguageIndex == 0 ? 0 : 1;
      // An item's entries are taken to be adjacent. The loop runs while the key equals the first
      // entry's key and stops at the first different key or at EntryCount.
      for (int e = first; e < rs.EntryCount() && rs.RsEntryKey(e) == rs.RsEntryKey(first); ++e) {
        // RsEntryRow gives the row in Functions() that describes the entry's function.
        const auto& f = rs.Functions()[static_cast<size_t>(rs.RsEntryRow(e))];
        std::printf("%s  flags %.8X  types %.4X  %s\n", f.Code.c_str(), rs.RsEntryFlags(e),
                    static_cast<unsigned>(f.Types), f.TextA[static_cast<size_t>(column)].c_str());
      }
      return 0;
    };
  });
}

}  // namespace tarvio::app
