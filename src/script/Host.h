// The script host: where families of statements register what they run,
// the objects a program's statements create (owned, freed when the program
// is cleared and at the end of every run), the context a run is given
// (user interface, front end, parameters, folders) and the one runner the
// command line and the desktop program run scripts through.
//
// The statement table holds one row per keyword; the compiler knows every
// row, and a row runs once a family has registered a function for it (as
// Lua's luaL_Reg rows): a keyword nobody registered is refused with "The
// statement '%s' is not available in this version of Tarvio.". The value
// functions (strings, numbers, conversions, arrays, INC, DEC, HALT, BREAK)
// are part of every host.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "script/Program.h"
#include "script/Value.h"

namespace tarvio::core {
class IUserInterface;
}

namespace tarvio::script {

namespace detail {
class TMachine;
struct TItemBuiltin;
}  // namespace detail

class TCall;
class TObjectTable;
struct TRunContext;

// Runs one call of a statement: reads its arguments through the call and
// leaves its value in Result(). Errors: Fail (a run-time error of the script).
using TStatementFn = void (*)(TCall& call);

// One registration row: the keyword and what runs it.
struct TStatementReg {
  const char* name;
  TStatementFn run;
};

// ---- objects ----

enum class EObjectKind : uint8_t {
  QXConnection,   // an instrument connection
  RawPort,        // a serial port without protocol
  Gpib,           // a GPIB device
  DigitalIO,      // a digital I/O card
  File,           // a text file of FILEOPEN
  Database,       // the database connection of DBCONNECT
  ParamDocument,  // the open parameter file
};

// An object a statement created. Close releases what it holds and may
// raise (a parameter file that cannot be written back); the destructor
// must not.
class TScriptObject {
 public:
  virtual ~TScriptObject() = default;
  virtual EObjectKind Kind() const = 0;
  virtual void Close() {}
};

// The objects of one program, by handle (1 and up; 0 and negative numbers
// are never handles). Used by the thread that runs the program only.
class TObjectTable {
 public:
  TObjectTable() = default;
  TObjectTable(const TObjectTable&) = delete;
  TObjectTable& operator=(const TObjectTable&) = delete;
  ~TObjectTable();

  int32_t Add(std::unique_ptr<TScriptObject> object);
  TScriptObject* Find(int32_t handle) const;
  template <class T>
  T* Find(int32_t handle) const {
    return dynamic_cast<T*>(Find(handle));
  }
  // The first object of a kind (the one parameter document, the one database).
  TScriptObject* FindKind(EObjectKind kind) const;
  // Closes and frees one object; false when the handle names none. A close
  // error is raised after the object has been freed.
  bool Release(int32_t handle);
  // Closes and frees all objects, each once; the first close error is
  // raised after all are freed.
  void Clear();
  size_t Count() const { return objects_.size(); }

 private:
  struct TEntry {
    int32_t handle;
    std::unique_ptr<TScriptObject> object;
  };
  std::vector<TEntry> objects_;
  int32_t next_ = 1;
};

// ---- the front end ----

// A page for SHOWHTML, SHOWURL and BLANKUI.
struct TPage {
  enum class EMode : uint8_t { Html = 0, Url = 1, Blank = 2 };
  EMode mode = EMode::Blank;
  std::string text;  // the HTML, or the URL
  bool noWait = false;
};

// What a front end offers scripts beyond message boxes. Every operation
// has the answer of a program without that part of the front end.
class IScriptFront {
 public:
  virtual ~IScriptFront() = default;
  // INPUTBOX: false when cancelled.
  virtual bool InputText(const std::string& caption, const std::string& prompt, const std::string& def,
                         std::string& text);
  // GETFILENAME: false when cancelled.
  virtual bool ChooseFile(std::string& fileName);
  // SETWINDOW: without a window its arguments are not evaluated and the
  // value is ""; with one, it places the window and gives back where it is.
  virtual bool HasWindow() const { return false; }
  virtual void SetWindow(int& left, int& top, int& width, int& height);
  // Whether pages are shown at all; without, the page statements do nothing.
  virtual bool ShowsPages() const { return false; }
  // Shows the page and, unless it does not wait, returns the target the
  // user followed (a link, a form's URL) as it stands. stop is the
  // program's stop request: a wait ends with "" when it is set.
  virtual std::string ShowPage(const TPage& page, const std::atomic<bool>& stop);
};

// What a run is given instead of globals. The caller keeps ownership and
// keeps it alive while the program may run.
struct TRunContext {
  core::IUserInterface* ui = nullptr;  // message boxes and the wait window; none: the process's
  IScriptFront* front = nullptr;       // dialogs, pages, window; none: a program without them
  std::vector<TValue> params;          // the script's parameter values, in order
  std::string scriptFolder;            // folder of a script given as text (trailing '/'); files use their own
  std::string dataFolder;              // the parameter file's folder (trailing '/'); empty: the data folder

  core::IUserInterface& UI() const;
  std::string DataFolder() const;
};

// ---- the statement table ----

class THost {
 public:
  // A host with the value functions only.
  THost();
  // Registers rows: each keyword then runs its function. An unknown
  // keyword raises std::invalid_argument (a fault of the family).
  void Register(std::span<const TStatementReg> rows);
  bool IsRegistered(std::string_view keyword) const;
  // The function of each statement by table row; null: not registered.
  const TStatementFn* Table() const { return table_.data(); }

 private:
  std::vector<TStatementFn> table_;
};

// The host of the process: families register into it at start-up, before
// any program runs (then it is only read); programs use it unless given
// another.
THost& DefaultHost();

// ---- one call of a statement ----

class TCall {
 public:
  TCall(detail::TItemBuiltin& item, detail::TMachine& m) : item_(item), m_(m) {}

  const char* Keyword() const;
  size_t ArgCount() const;
  bool HasArg(size_t slot) const;
  // Arguments by slot, checked against their kinds, with their defaults
  // for an empty slot. attr names the argument in messages.
  std::string Str(size_t slot, const char* attr, const std::string& def);
  int32_t Int(size_t slot, const char* attr, int32_t def);
  bool Bool(size_t slot, const char* attr, bool def);
  // Evaluated as it is: an empty slot gives unassigned.
  TValue Any(size_t slot);
  // The display text (an empty slot gives "").
  std::string Text(size_t slot);

  TValue& Result();

  // The object of "name.KEYWORD": its name and its variable.
  const std::string& ObjectName() const;
  bool HasObjectVariable() const;
  // Raises the unassigned-variable error when it holds nothing.
  TValue ReadObjectVariable();
  // What it holds; unassigned when there is no variable.
  TValue PeekObjectVariable() const;
  // Stores into the variable: a local inside a user function, else the global.
  void StoreObjectVariable(TValue v);

  bool Stopped() const;
  const std::atomic<bool>& StopFlag() const;
  TObjectTable& Objects();
  TRunContext& Context();
  core::IUserInterface& UI();
  // A script parameter or constant of the latest compilation, else a variable.
  bool LookupName(const std::string& name, TValue& value);
  // The folder of the file holding this statement, with a trailing '/'; the
  // context's script folder for a script given as text.
  std::string ScriptFolder() const;
  // A run-time error of the script (the line suffix is added).
  [[noreturn]] static void Fail(const std::string& message);

  detail::TItemBuiltin& Item() { return item_; }
  detail::TMachine& Machine() { return m_; }

 private:
  detail::TItemBuiltin& item_;
  detail::TMachine& m_;
};

// ---- the runner ----

// Loads and runs one script for a front end. A stop request (Ctrl+C, the
// desktop program's stop button) ends the run before its next statement.
class TRunner {
 public:
  explicit TRunner(TRunContext& context, THost& host = DefaultHost());
  // Raises core::EQXError with the compile message.
  void Load(const std::string& fileName);
  void LoadText(const std::string& text);
  // Runs the loaded script: its result, unassigned when stopped. Run-time
  // errors raise core::EQXError.
  TValue Run();
  // Safe from a signal handler and from any thread.
  void RequestStop();
  bool StopRequested() const { return stopRequested_.load(); }
  TQXProgram& Program() { return program_; }

 private:
  TRunContext& context_;
  TQXProgram program_;
  std::atomic<bool> stopRequested_{false};
};

}  // namespace tarvio::script
