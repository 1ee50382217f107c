// The objects a program's statements create (files, the open parameter
// file, instrument connections, ports, devices, the database connection),
// owned by the program and closed when it is cleared and at the end of
// every run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvio::link {
class TQXComm;
}

namespace tarvio::script {

enum class EObjectKind : uint8_t {
  QXConnection,   // an instrument connection
  RawPort,        // a serial port without protocol
  Gpib,           // a GPIB device
  DigitalIO,      // a digital I/O card
  File,           // a text file of FILEOPEN
  Database,       // the database connection of DBCONNECT
  ParamDocument,  // the open parameter file
  LastResult,     // how the last exchange with equipment ended (LASTRESULT)
};

// An object a statement created. Close releases what it holds and may
// raise (a parameter file that cannot be written back); the destructor
// must not.
class TScriptObject {
 public:
  virtual ~TScriptObject() = default;
  virtual EObjectKind Kind() const = 0;
  virtual void Close() {}
  // An object the host lends the program (a session's instrument
  // connection given as a parameter): it stays in the table across loads
  // and runs, and what it refers to stays its owner's.
  virtual bool Lent() const { return false; }
  // The text of an object value (TOSTRING, lists): a QX connection's
  // variable, a raw line's port; empty gives the generic "Object<handle>".
  virtual std::string DisplayName() const { return {}; }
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
  // The handle of an object a host lends to every run (a session's
  // connection): compiled into the program as its parameter, so the same
  // at every run; Add never gives it.
  static constexpr int32_t kLentHandle = INT32_MAX;
  // Puts the lent object under kLentHandle (replacing one there).
  void AddLent(std::unique_ptr<TScriptObject> object);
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
  // Closes and frees all objects the program made, each once (lent
  // objects stay); the first close error is raised after all are freed.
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

// A session's connection lent to a program (the parameter of user
// channels and user actions): an instrument object over it that the
// program neither connects elsewhere nor closes. The instrument family
// sets the maker when it registers; without it, null.
using TLentConnectionMaker = std::function<std::unique_ptr<TScriptObject>(link::TQXComm&, const std::string& name)>;
void SetLentConnectionMaker(TLentConnectionMaker maker);
std::unique_ptr<TScriptObject> LendConnection(link::TQXComm& comm, const std::string& name);

}  // namespace tarvio::script
