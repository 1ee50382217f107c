// A session's configuration: everything a session knows about its
// instrument's menu and owns for the length of its life. The menu itself
// (the items, the menu base with its rights tables and RS records), where it
// comes from (a connected instrument through its menu memory, or the
// description database for an off-line session), the store link and the
// storer with its remembered change counter, the linearization tables, the
// menu lock between the background reader and the user-interface side, and
// what the setup view keeps between its openings (menu options, last page,
// each group's last sub-page) and the menu-access level it was granted.
//
// One read-the-menu step serves everybody: ReadStep does one piece per call
// (the measurement thread, a piece per pass, never waiting for the lock),
// ReadWholeMenu runs the pieces to the end with progress and stop (the
// commands and the desktop program's jobs).
//
// Threads and locks
// - The configuration belongs to the user-interface thread. The
//   measurement thread touches it only through ReadStep, which runs only
//   when it gets the menu lock at once.
// - The menu lock (TMenuLock) is a one-byte state machine: 0 free, 1 held
//   by the measurement thread, 2 held by another thread, 3 another thread
//   waits for the measurement thread, 4 the measurement thread handed it
//   over. The measurement thread takes it only when it is free and never
//   waits; any other thread waits in 2 ms steps. The thread holding it may
//   take it again (the holds nest, the last release frees it), so a view's
//   walk may call an edit that holds it too; the measurement thread never
//   nests.
// - Whoever reads or changes the items while the measurement thread may run
//   holds the lock (TMenuLockHold). Work that talks to the instrument from
//   another thread also pauses the measurement thread (TMeasurementPause),
//   as every such work does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/MenuList.h"
#include "config/Storing.h"

namespace tarvio::link {
class TQXComm;
class TLinTables;
}  // namespace tarvio::link

namespace tarvio::config {

class TMenuBase;
class TMenuMemory;
class TMenuReader;
class TMenuStorer;
class TStoreLink;
class TSessionTables;

// The setup view's menu options.
namespace menu_option {
constexpr uint32_t Light = 0x1;
constexpr uint32_t User = 0x2;
constexpr uint32_t Service = 0x4;  // every item counts as accessible
}  // namespace menu_option

class TMenuLock {
 public:
  enum : uint8_t { kFree = 0, kBackground = 1, kForeground = 2, kWaiting = 3, kHanded = 4 };
  // On the measurement thread: true only when the lock was free. On any
  // other thread: waits in 2 ms steps until it has it (always true); the
  // thread already holding it only counts one more hold.
  bool Lock();
  void Unlock();
  uint8_t State() const { return state_; }

 private:
  std::atomic<uint8_t> state_{kFree};
  std::atomic<std::thread::id> owner_{};  // the thread other than the measurement thread holding it
  int depth_ = 0;                         // the owner's holds; touched by the owner only
};

// Holds the menu lock for a scope.
class TMenuLockHold {
 public:
  explicit TMenuLockHold(TMenuLock& lock) : lock_(lock), held_(lock.Lock()) {}
  ~TMenuLockHold() {
    if (held_) lock_.Unlock();
  }
  TMenuLockHold(const TMenuLockHold&) = delete;
  TMenuLockHold& operator=(const TMenuLockHold&) = delete;
  bool Held() const { return held_; }

 private:
  TMenuLock& lock_;
  bool held_;
};

// The instrument's menu access around storing: the code re-sent before the
// passes and renewed after them (false: the instrument no longer grants the
// access). The front ends adapt theirs (access::TMenuAccess with its prompt).
class IStoreAccess {
 public:
  virtual ~IStoreAccess() = default;
  virtual void BeforeStore() = 0;
  virtual bool AfterStore() = 0;
};

// What one store sequence did.
struct TStoreRun {
  bool ok = false;         // every pass ran to its end
  bool stopped = false;    // the progress callback stopped it
  bool stillOpen = true;   // the menu access (if any) still holds after storing
  std::string failure;     // why it failed ("" when ok)
};

enum class TMenuRead {
  Complete,  // every item with its value
  Stopped,   // the progress callback stopped it
  NoMenu,    // the instrument has no menu the program can read, or there is no menu
};

class TSessionConfig : public TMenuHost {
 public:
  TSessionConfig();
  ~TSessionConfig() override;
  TSessionConfig(const TSessionConfig&) = delete;
  TSessionConfig& operator=(const TSessionConfig&) = delete;

  // Where the menu comes from. Each drops the menu held before.
  // A connected instrument: its menu memory, store link and linearization
  // tables over the connection (which must outlive the configuration or
  // the next Attach/Detach). Nothing is asked of the instrument: its menu
  // is read by the first steps or by StartReading.
  void AttachInstrument(link::TQXComm& comm);
  bool AttachedTo(const link::TQXComm& comm) const { return comm_ == &comm; }
  // The instrument was connected or identified again: the menu read so far
  // is dropped and read afresh; nothing is asked of the instrument here. On
  // the measurement thread while another thread holds the menu lock, the
  // next step that gets the lock does it.
  void Reset();
  // The connection's basic step (the hardware configuration, whether the
  // instrument has a menu base, the generation): what a session learns when
  // it is initialised. The menu itself is read later. On the measurement
  // thread while another thread holds the menu lock it is left to the next
  // step. True when the instrument has a menu base.
  bool InitMenuBase();
  // Any menu memory (a memory image in tests); store may be null (nothing
  // can be stored then).
  void AttachMemory(TMenuMemory& memory, TStoreLink* store);
  // The description database's menu for the identification; raises
  // core::EQXError naming the device when the database has none (the menu
  // held before is kept then).
  void LoadOffline(const std::string& identification);
  // No menu at all.
  void Detach();

  // True once the configuration holds a menu: an off-line menu loaded, or
  // an instrument whose menu base answered (after StartReading).
  bool HasMenu() const;
  bool IsOffline() const { return offline_; }
  // The items. While the measurement thread may read in the background,
  // read and change them under the menu lock.
  TMItemList& Items();
  const TMItemList& Items() const;
  // Null without an instrument.
  TMenuReader* Reader() { return reader_.get(); }
  TMenuBase* Base();
  TMenuStorer* Storer() { return storer_.get(); }
  link::TLinTables* LinTables() { return linTables_.get(); }
  // The connection of an attached instrument (null without one).
  link::TQXComm* Comm() { return comm_; }
  const link::TQXComm* Comm() const { return comm_; }
  // The linearization tables read from the instrument, with their states.
  TSessionTables& Tables();
  const std::string& Identification() const { return identification_; }
  // The display type and text language as the instrument or the database
  // told them (-1 when not told), for writing an off-line menu.
  int32_t ReportedDisplayType() const { return reportedDisplay_; }
  int32_t ReportedLanguage() const { return reportedLanguage_; }
  // The session whose ID the reader's notifications carry.
  void SetSessionId(int32_t id);

  // Reading. Forgets what was known of the instrument, runs the basic step
  // again and reads the display type, the text language and the access
  // tables; false (why in error) when the instrument has no menu base.
  bool StartReading(std::string* error = nullptr);
  // One piece of reading: a reset or start that is due, the next
  // initialization step or the next item. On the measurement thread it
  // does nothing when the menu lock is taken. True when it did something.
  // Instrument failures raise, as reads do.
  bool ReadStep();
  // Every item with its value, under the menu lock; progress(index,
  // maxIndex) after each item, false from it stops the read. Raises on
  // instrument failures.
  TMenuRead ReadWholeMenu(const std::function<bool(int, int)>& progress = {});
  // Every item of the menu is known (read count reached the highest index),
  // as the last read left it; safe on any thread.
  bool MenuComplete() const;
  // Runs the instrument's clear-error function, reading the menu depth
  // first (a child before its next sibling) until it is met; progress(read,
  // highest index) false stops. 0 done, -1 the menu has none or there is no
  // instrument menu, -2 stopped. Raises on instrument failures.
  int32_t ClearInstrumentError(const std::function<bool(int, int)>& progress = {});
  // The menu written into the description database as the off-line menu
  // of its device (unless force, only when the database's menu came from
  // another device); reads what is missing. true when saved; false (why in
  // error) also on the measurement thread while another thread holds the
  // menu lock.
  bool SaveMenuToDb(bool force, std::string* error = nullptr);

  // Storing, over the storer this configuration keeps (its remembered
  // change counter lasts as long as the instrument stays attached). The one
  // store sequence of every front end: the menu access re-sent, the passes
  // under the menu lock, the access renewed, all with the measurement thread
  // paused. item nullptr stores every edit; progress as TMenuStorer takes
  // it (false stops); access may be null (no menu access opened). A failure
  // is returned, never shown here.
  TStoreRun Store(TMItem* item, std::vector<std::string>* notStored, const TStoreProgress& progress = {},
                  IStoreAccess* access = nullptr);
  void CheckInstrumentChanges();
  void RememberChangeCounter();
  void DropChanges();

  // The menu lock.
  TMenuLock& MenuLock() { return lock_; }
  const TMenuLock& MenuLock() const { return lock_; }

  // What the setup view keeps between its openings.
  uint32_t MenuOptions() const { return menuOptions_; }
  void SetMenuOptions(uint32_t options) { menuOptions_ = options; }
  int16_t LastPage() const { return lastPage_; }  // -1: the menu-tree page
  void SetLastPage(int16_t index) { lastPage_ = index; }
  // The sub-page item last shown inside a group; kNone when none.
  int16_t LastSubPage(int16_t group) const;
  void SetLastSubPage(int16_t group, int16_t item);
  // The menu-access level the instrument granted (-1: none, or no access
  // control); the access checks set it.
  int32_t AccessLevel() const { return accessLevel_; }
  void SetAccessLevel(int32_t level) { accessLevel_ = level; }

  // TMenuHost
  TMenuSource Source() const override;
  const TRightsTables& Rights() const override;
  bool ServiceMenu() const override { return (menuOptions_ & menu_option::Service) != 0; }
  TMItem* CreateItem(TMItemList& list, int index) override;
  int DeviceLanguage() const override { return language_; }
  int DisplayType() const override { return display_; }

 private:
  void Forget();
  // Under the menu lock.
  void ApplyReset();
  void RunBasicStep();
  // A reset (and basic step) left for the holder of the lock; true when one ran.
  bool TakePending();
  void Begin();

  link::TQXComm* comm_ = nullptr;
  std::unique_ptr<TMenuMemory> ownMemory_;
  std::unique_ptr<TStoreLink> ownStore_;
  TStoreLink* store_ = nullptr;
  std::unique_ptr<TMenuReader> reader_;
  std::unique_ptr<TMenuStorer> storer_;
  std::unique_ptr<link::TLinTables> linTables_;
  std::unique_ptr<TSessionTables> tables_;
  TMItemList offlineItems_{this};
  TRightsTables noTables_;
  // Read by HasMenu on any thread; changed under the menu lock.
  std::atomic<bool> offline_{false};
  std::atomic<bool> menuBase_{false};
  std::atomic<bool> resetPending_{false};
  std::atomic<bool> basicPending_{false};  // the basic step is due with the reset
  bool startPending_ = false;
  std::atomic<bool> complete_{false};
  void NoteComplete();  // locale and access tables not read since the reset
  std::string identification_;
  int language_ = 0, display_ = 0;
  int32_t reportedLanguage_ = -1, reportedDisplay_ = -1;
  int32_t sessionId_ = -1;
  TMenuLock lock_;
  uint32_t menuOptions_ = 0;
  int16_t lastPage_ = 1;
  std::map<int16_t, int16_t> lastSubPage_;
  int32_t accessLevel_ = -1;
};

}  // namespace tarvio::config
