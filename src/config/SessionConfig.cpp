/*
 * Holds one session's menu state and the lock that guards it between the measurement thread and
 * every other thread. Attaching an instrument or a memory, or loading an off-line menu, first
 * drops everything through Forget; an attach then builds a fresh reader through ApplyReset.
 * Reading runs RunBasicStep to learn whether there is a menu base, then Begin to read the locale
 * and reset the menu, then item steps. NoteComplete records whether every index is known. Work the
 * measurement thread cannot do without the lock is left as pending flags, which the next holder
 * applies through TakePending.
 */
#include "config/SessionConfig.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "config/CommMenuMemory.h"
#include "config/CommStoreLink.h"
#include "config/MenuReader.h"
#include "config/Qxdb.h"
#include "config/QxdbMenu.h"
#include "config/RsDb.h"
#include "config/SessionTables.h"
#include "config/Storing.h"
#include "config/TextDb.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/Text.h"
#include "link/LinTables.h"
#include "link/MeasurementPause.h"
#include "link/QXComm.h"

namespace tarvio::config {

namespace {

// The sleep between lock attempts for threads other than the measurement thread.
constexpr auto kLockStep = std::chrono::milliseconds(2);

// Out-of-range values, including -1 for "not told", fall back to 0: with a count of 4, 3 stays 3
// while 4 and -1 give 0.
int InRange(int32_t v, int count) { return v >= 0 && v < count ? v : 0; }

}  // namespace

// The menu lock

bool TMenuLock::Lock() {
  // The measurement thread never waits and never nests: a single exchange from free, and false
  // when the lock is held.
  if (core::IsBackgroundThread()) {
    uint8_t expected = kFree;
    return state_.compare_exchange_strong(expected, kBackground);
  }
  const std::thread::id me = std::this_thread::get_id();
  // A thread that already owns the lock only counts one more hold.
  if (owner_.load() == me) {
    ++depth_;
    return true;
  }
  for (;;) {
    uint8_t s = kFree;
    if (state_.compare_exchange_strong(s, kForeground)) break;
    // After a failed exchange s holds the current state. Only a measurement-thread hold is marked
    // as waited for, and the mark stays until Unlock on that thread turns it into handed.
    if (s == kBackground && state_.compare_exchange_strong(s, kWaiting)) {
      // The measurement thread hands it over when its step ends.
      while (state_ != kHanded) std::this_thread::sleep_for(kLockStep);
      // The handed state is taken over directly, with no further exchange.
      state_ = kForeground;
      break;
    }
    // Another thread holds it or waits for it.
    std::this_thread::sleep_for(kLockStep);
  }
  // The hold count starts again at one for the new owner.
  owner_ = me;
  depth_ = 1;
  return true;
}

void TMenuLock::Unlock() {
  if (!core::IsBackgroundThread()) {
    // A nested release only lowers the count, and the state stays foreground.
    if (owner_.load() == std::this_thread::get_id() && --depth_ > 0) return;
    // The last hold (a thread that did not take it ends every hold).
    owner_ = std::thread::id();
    depth_ = 0;
  }
  // A waiting thread may mark the lock between a look at it and the release:
  // the release is one exchange, so that mark is never written over and the
  // waiter always gets the lock handed.
  uint8_t s = state_.load();
  // compare_exchange_weak reloads s whenever it fails, spuriously or not, so the target is worked
  // out again from the latest state.
  while (!state_.compare_exchange_weak(s, s == kWaiting ? kHanded : kFree)) {
  }
}

// The configuration

TSessionConfig::TSessionConfig() = default;

// Everything is dropped under the menu lock before the members themselves are destroyed.
TSessionConfig::~TSessionConfig() { Forget(); }

void TSessionConfig::Forget() {
  // Held so that no reading step sees a half-dropped state. The storer goes before the reader it
  // was built over, and the owned store link goes after the storer. identification_ survives;
  // Detach clears it.
  const TMenuLockHold hold(lock_);
  storer_.reset();
  linTables_.reset();
  tables_.reset();
  reader_.reset();
  ownStore_.reset();
  ownMemory_.reset();
  store_ = nullptr;
  comm_ = nullptr;
  offlineItems_.Clear();
  offline_ = false;
  menuBase_ = false;
  resetPending_ = false;
  basicPending_ = false;
  startPending_ = false;
  complete_ = false;
  language_ = display_ = 0;
  reportedLanguage_ = reportedDisplay_ = -1;
  lastSubPage_.clear();
}

TSessionTables& TSessionConfig::Tables() {
  // Created on first use and dropped by Forget.
  if (!tables_) tables_ = std::make_unique<TSessionTables>(*this);
  return *tables_;
}

void TSessionConfig::Detach() {
  Forget();
  identification_.clear();
}

// The memory stays in a local until the reference m is taken, then moves to ownMemory_.
// AttachMemory then sees its own memory and does not call Forget again.
void TSessionConfig::AttachInstrument(link::TQXComm& comm) {
  Forget();
  comm_ = &comm;
  auto memory = std::make_unique<TCommMenuMemory>(comm);
  ownStore_ = std::make_unique<TCommStoreLink>(comm);
  linTables_ = std::make_unique<link::TLinTables>(comm);
  TMenuMemory& m = *memory;
  ownMemory_ = std::move(memory);
  AttachMemory(m, ownStore_.get());
}

void TSessionConfig::AttachMemory(TMenuMemory& memory, TStoreLink* store) {
  // A memory owned here was just set up by AttachInstrument, and forgetting now would destroy it
  // along with the connection parts built beside it.
  if (&memory != ownMemory_.get()) Forget();
  const TMenuLockHold hold(lock_);
  store_ = store;
  reader_ = std::make_unique<TMenuReader>(memory);
  ApplyReset();
}

void TSessionConfig::Reset() {
  if (offline_) return;
  // Set before the lock is tried, so a measurement thread that cannot get the lock leaves the
  // reset to the next holder.
  resetPending_ = true;
  const TMenuLockHold hold(lock_);
  if (hold.Held() && reader_) ApplyReset();
}

bool TSessionConfig::InitMenuBase() {
  if (offline_) return true;
  const TMenuLockHold hold(lock_);
  if (!reader_) return false;
  // The lock can be refused only on the measurement thread. The reset and the basic step then wait
  // for the next step, and meanwhile HasMenu answers from the connection's capabilities.
  if (!hold.Held()) {
    basicPending_ = true;
    resetPending_ = true;
    return HasMenu();
  }
  ApplyReset();
  RunBasicStep();
  return menuBase_;
}

bool TSessionConfig::TakePending() {
  // With nothing pending this returns false and runs nothing.
  if (!resetPending_) return false;
  ApplyReset();
  if (basicPending_) RunBasicStep();
  return true;
}

void TSessionConfig::RunBasicStep() {
  basicPending_ = false;
  // The base knows whether it has a menu base only after Connected, and a start is due exactly
  // when it does.
  reader_->Connected();
  menuBase_ = reader_->Base().Has(cap::MenuBase);
  startPending_ = menuBase_;
}

void TSessionConfig::ApplyReset() {
  resetPending_ = false;
  // The memory reference is taken from the old reader before that reader is replaced. The storer
  // is dropped first because it refers to that reader.
  TMenuMemory& memory = reader_->Base().Memory();
  storer_.reset();
  reader_ = std::make_unique<TMenuReader>(memory);
  reader_->Items().SetHost(this);
  reader_->SetSessionId(sessionId_);
  if (store_) storer_ = std::make_unique<TMenuStorer>(*reader_, *store_);
  if (linTables_) linTables_->Reset();
  // The identification is fetched again from a connection; without one the held identification
  // stays.
  if (comm_) identification_ = comm_->Identification();
  reader_->SetIdentification(identification_);
  reader_->SetRsDb(&Rsdb());
  // What the connection's basic step learnt says whether there is a menu.
  menuBase_ = reader_->Base().Has(cap::MenuBase);
  // Begin then reads the locale and resets the menu on the next step.
  startPending_ = menuBase_;
  complete_ = false;
  lastSubPage_.clear();
}

void TSessionConfig::Begin() {
  // Cleared first so that the step running Begin does not run it again.
  startPending_ = false;
  // The display settings: the display type and the text language; an
  // instrument that does not tell gets 0 for both.
  if (comm_) {
    int32_t display = -1, language = -1, limits = 0;
    comm_->Memory().ReadLocaleInfo(display, language, limits);
    reportedDisplay_ = display;
    reportedLanguage_ = language;
    // The reported values keep what the instrument said, -1 included, while the values in use are
    // clamped by InRange.
    display_ = InRange(display, kDisplayTypes);
    language_ = InRange(language, kDeviceLanguages);
  }
  reader_->SetDisplayType(display_);
  reader_->SetDeviceLanguage(language_);
  // The menu afresh with the access levels and HCF rights the instrument
  // holds now.
  reader_->ResetMenu(false);
  NoteComplete();
}

void TSessionConfig::LoadOffline(const std::string& identification) {
  // The database lock is held across the lookup, the load and the switch to the new menu.
  std::lock_guard db(QxdbMutex());
  const std::string padded = PaddedIdentification(identification);
  const TQxdbData data = Qxdb().FindDevice(padded);
  // Loaded beside the menu held now, which stays when there is none.
  TFixedMenuHost loading;
  loading.SourceKind = TMenuSource::Offline;
  TMItemList loaded(&loading);
  TOfflineMenuOptions options;
  options.RsDb = &Rsdb();
  options.Identification = padded;
  if (!LoadOfflineMenu(data, loaded, options))
    throw core::EQXError("The description database has no off-line menu for \"" + core::Trimmed(identification) +
                         "\"");
  // Forget runs only after a successful load, and it clears offline_ and the locale values that
  // are set below from the database.
  Forget();
  const TMenuLockHold hold(lock_);
  offlineItems_ = std::move(loaded);
  offlineItems_.SetHost(this);
  offline_ = true;
  identification_ = identification;
  reportedDisplay_ = data.DisplayType;
  reportedLanguage_ = data.QXLanguage;
  display_ = InRange(data.DisplayType, kDisplayTypes);
  language_ = InRange(data.QXLanguage, kDeviceLanguages);
}

bool TSessionConfig::HasMenu() const {
  if (offline_) return true;
  // While a reset waits, menuBase_ has not been recomputed, so the connection's capabilities
  // answer instead.
  if (resetPending_) return comm_ && comm_->HasCaps(cap::MenuBase);
  return menuBase_;
}

// The reader's list for an instrument session, the off-line list otherwise.
TMItemList& TSessionConfig::Items() { return reader_ ? reader_->Items() : offlineItems_; }
const TMItemList& TSessionConfig::Items() const { return reader_ ? reader_->Items() : offlineItems_; }

TMenuBase* TSessionConfig::Base() { return reader_ ? &reader_->Base() : nullptr; }

void TSessionConfig::SetSessionId(int32_t id) {
  sessionId_ = id;
  if (reader_) reader_->SetSessionId(id);
}

TMenuSource TSessionConfig::Source() const {
  if (reader_) return TMenuSource::Instrument;
  return offline_ ? TMenuSource::Offline : TMenuSource::Other;
}

const TRightsTables& TSessionConfig::Rights() const { return reader_ ? reader_->Base().Rights() : noTables_; }

TMItem* TSessionConfig::CreateItem(TMItemList& /*list*/, int index) {
  // Items are created on demand only by reading them from the instrument; an off-line session
  // creates none.
  return reader_ ? reader_->ReadItemFromInstrument(index) : nullptr;
}

bool TSessionConfig::StartReading(std::string* error) {
  if (offline_) return true;
  const TMenuLockHold hold(lock_);
  if (!reader_) {
    if (error) *error = "the session has no instrument";
    return false;
  }
  // A reset left by the measurement thread runs first, so the basic step works on the fresh
  // reader.
  if (resetPending_) ApplyReset();
  RunBasicStep();
  if (!menuBase_) {
    if (error)
      *error = "the instrument" + (identification_.empty() ? std::string() : " (" + identification_ + ")") +
               " has no configuration menu the program can read: it does not answer the menu-base queries";
    return false;
  }
  Begin();
  return true;
}

bool TSessionConfig::ReadStep() {
  const TMenuLockHold hold(lock_);
  // On the measurement thread, a lock held elsewhere makes the step do nothing and return false.
  if (!hold.Held() || !reader_) return false;
  // A pending reset counts as this step's piece; then a due start does, and only then one item is
  // read.
  if (TakePending()) return true;
  if (!menuBase_) return false;
  if (startPending_) {
    Begin();
    return true;
  }
  // The guard records completeness on every way out, including an exception from the read.
  struct TDone {
    TSessionConfig& c;
    ~TDone() { c.NoteComplete(); }
  } done{*this};
  return reader_->ReadMenuStep();
}

TMenuRead TSessionConfig::ReadWholeMenu(const std::function<bool(int, int)>& progress) {
  if (offline_) return TMenuRead::Complete;
  const TMenuLockHold hold(lock_);
  // TakePending runs before the check because it recomputes menuBase_.
  if (reader_) TakePending();
  if (!reader_ || !menuBase_) return TMenuRead::NoMenu;
  if (startPending_) Begin();
  struct TDone {
    TSessionConfig& c;
    ~TDone() { c.NoteComplete(); }
  } done{*this};
  return reader_->ReadWholeMenu(progress) ? TMenuRead::Complete : TMenuRead::Stopped;
}

void TSessionConfig::NoteComplete() {
  // Complete once the number of items read reaches the highest index; false with no reader or no
  // menu base.
  complete_ = reader_ && menuBase_ && reader_->Items().ReadCount() >= reader_->Items().MaxIndex();
}

bool TSessionConfig::MenuComplete() const { return offline_ || complete_; }

int32_t TSessionConfig::ClearInstrumentError(const std::function<bool(int, int)>& progress) {
  const TMenuLockHold hold(lock_);
  if (!hold.Held() || !reader_) return -1;
  TakePending();
  if (!menuBase_) return -1;
  if (startPending_) Begin();
  struct TDone {
    TSessionConfig& c;
    ~TDone() { c.NoteComplete(); }
  } done{*this};
  TMItemList& items = reader_->Items();
  // Depth-first search from item 1 on a stack. Next is pushed before FirstChild, so the child
  // comes off first: for item 1 with FirstChild 2 and Next 5, the stack [5, 2] visits 2 and its
  // subtree before 5.
  std::vector<int> pending{1};
  std::vector<bool> seen;
  int visited = 0;
  // Stops as soon as the list knows the clear-error item, which reading items may reveal, or when
  // nothing is left to visit.
  while (items.ClearErrorItem() < 0 && !pending.empty()) {
    if (progress && !progress(visited, items.MaxIndex())) return -2;
    const int index = pending.back();
    pending.pop_back();
    // Indices outside 0 to MaxIndex, such as -1 for "no link", are skipped.
    if (index < 0 || index > items.MaxIndex()) continue;
    if (seen.size() <= static_cast<size_t>(index)) seen.resize(static_cast<size_t>(index) + 1, false);
    if (seen[static_cast<size_t>(index)]) continue;  // links from an instrument may loop
    seen[static_cast<size_t>(index)] = true;
    const TMItem* item = items.GetItem(index, true);
    ++visited;
    if (!item) continue;
    pending.push_back(item->Next);
    pending.push_back(item->FirstChild);  // the child first
  }
  // A clear-error item is used whenever the list knows one at this point; if there is none the
  // result is -1.
  TMItem* clear = items.Get(items.ClearErrorItem());
  if (!clear) return -1;
  reader_->ExecuteItem(*clear);
  return 0;
}

bool TSessionConfig::SaveMenuToDb(bool force, std::string* error) {
  if (!reader_ || !menuBase_) {
    if (error) *error = "the session holds no instrument menu";
    return false;
  }
  TGenerateOptions options;
  // The reported values, possibly -1, go to the database rather than the clamped ones.
  options.DisplayType = reportedDisplay_;
  options.QXLanguage = reportedLanguage_;
  const TMenuLockHold hold(lock_);
  if (!hold.Held()) {
    if (error) *error = "the menu is in use";
    return false;
  }
  std::lock_guard db(QxdbMutex());
  TQxdbData data = Qxdb().FindDevice(PaddedIdentification(identification_));
  const bool saved = SaveMenuToQxdb(Qxdb(), *reader_, data, force, options, error);
  // Saving may read missing items, so completeness is recorded again.
  NoteComplete();
  return saved;
}

TStoreRun TSessionConfig::Store(TMItem* item, std::vector<std::string>* notStored, const TStoreProgress& progress,
                                IStoreAccess* access) {
  TStoreRun run;
  if (!storer_) {
    // The failure text tells an off-line menu apart from a session without an instrument.
    run.failure = offline_ ? "an off-line menu cannot be stored" : "the session has no instrument to store into";
    return run;
  }
  // The pause covers the access calls as well as the passes, so the measurement thread stays off
  // the connection throughout.
  const link::TMeasurementPause pause;
  if (access) access->BeforeStore();
  {
    const TMenuLockHold hold(lock_);
    if (!hold.Held()) {
      run.failure = "the menu is in use";
      return run;
    }
    storer_->ServiceMenu = ServiceMenu();
    // The failure is returned in run rather than shown by the storer.
    storer_->ShowFailure = false;
    run.ok = storer_->StoreItems(item, notStored, progress);
    run.stopped = storer_->Stopped();
    run.failure = storer_->Failure();
  }
  if (access) run.stillOpen = access->AfterStore();
  return run;
}

void TSessionConfig::CheckInstrumentChanges() {
  // Without a storer or a menu base these calls do nothing.
  if (!storer_ || !menuBase_) return;
  const TMenuLockHold hold(lock_);
  storer_->CheckInstrumentChanges();
}

void TSessionConfig::RememberChangeCounter() {
  if (!storer_ || !menuBase_) return;
  const TMenuLockHold hold(lock_);
  storer_->RememberChangeCounter();
}

void TSessionConfig::DropChanges() {
  const TMenuLockHold hold(lock_);
  if (storer_) {
    storer_->DropChanges();
    return;
  }
  // Without an instrument the edits stay; only what the views built goes.
  TMItemList& items = Items();
  // Count() is the size, so indices 1 to Count()-1 are visited and missing items are skipped.
  for (size_t i = 1; i < items.Count(); ++i)
    if (TMItem* x = items.Get(static_cast<int>(i))) x->State &= ~(item_state::TitleTranslated | item_state::LaidOut);
}

int16_t TSessionConfig::LastSubPage(int16_t group) const {
  const auto it = lastSubPage_.find(group);
  // kNone when no sub-page is remembered for the group.
  return it == lastSubPage_.end() ? kNone : it->second;
}

void TSessionConfig::SetLastSubPage(int16_t group, int16_t item) {
  // kNone removes the entry, so the map holds only real sub-pages.
  if (item == kNone) lastSubPage_.erase(group);
  else lastSubPage_[group] = item;
}

}  // namespace tarvio::config
