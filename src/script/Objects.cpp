/*
 * Keeps the objects one program's statements create, each under an int32 handle, and closes them
 * on release, on clearing and when the table is destroyed. Entries sit in a vector in the order
 * they were added, so lookups scan it and FindKind returns the earliest match. Lent objects use
 * the fixed handle kLentHandle and survive Clear. A process-wide maker function, set by
 * SetLentConnectionMaker, wraps a host connection into an object for LendConnection.
 */
#include "script/Objects.h"

#include <exception>

namespace tarvio::script {

// Closes every entry, lent ones included, and swallows what any Close throws so that destruction
// never raises.
TObjectTable::~TObjectTable() {
  // Close errors were the run's to report; here they are dropped.
  for (auto& e : objects_) {
    try {
      e.object->Close();
    } catch (...) {
    }
  }
}

int32_t TObjectTable::Add(std::unique_ptr<TScriptObject> object) {
  const int32_t handle = next_++;
  // Handles stop one below kLentHandle: after INT32_MAX - 1 is given out, next_ equals kLentHandle
  // and starts again at 1.
  if (next_ <= 0 || next_ == kLentHandle) next_ = 1;  // after two thousand million objects
  objects_.push_back({handle, std::move(object)});
  return handle;
}

void TObjectTable::AddLent(std::unique_ptr<TScriptObject> object) {
  // At most one entry ever holds kLentHandle, so a second lend replaces the object in place and
  // keeps its position.
  for (auto& e : objects_)
    if (e.handle == kLentHandle) {
      e.object = std::move(object);
      return;
    }
  objects_.push_back({kLentHandle, std::move(object)});
}

TScriptObject* TObjectTable::Find(int32_t handle) const {
  for (const auto& e : objects_)
    if (e.handle == handle) return e.object.get();
  return nullptr;
}

TScriptObject* TObjectTable::FindKind(EObjectKind kind) const {
  for (const auto& e : objects_)
    if (e.object->Kind() == kind) return e.object.get();
  return nullptr;
}

bool TObjectTable::Release(int32_t handle) {
  for (auto it = objects_.begin(); it != objects_.end(); ++it) {
    if (it->handle != handle) continue;
    // The entry leaves the table before Close runs, so a throwing Close still frees the object
    // when this pointer goes out of scope.
    std::unique_ptr<TScriptObject> object = std::move(it->object);
    objects_.erase(it);
    object->Close();
    return true;
  }
  return false;
}

void TObjectTable::Clear() {
  std::vector<TEntry> objects, lent;
  objects.swap(objects_);
  for (auto& e : objects)
    if (e.object->Lent()) lent.push_back(std::move(e));
  // Entries moved into lent are left holding null pointers; dropping them here keeps Close from
  // running on a null object.
  std::erase_if(objects, [](const TEntry& e) { return !e.object; });
  // The table holds only the lent objects before any Close runs, so it is already consistent if a
  // Close throws.
  objects_ = std::move(lent);
  std::exception_ptr first;
  for (auto& e : objects) {
    try {
      e.object->Close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  objects.clear();
  if (first) std::rethrow_exception(first);
}

namespace {
TLentConnectionMaker& LentMaker() {
  // A function-local static, built on first use and shared by every caller.
  static TLentConnectionMaker maker;
  return maker;
}
}  // namespace

void SetLentConnectionMaker(TLentConnectionMaker maker) { LentMaker() = std::move(maker); }

std::unique_ptr<TScriptObject> LendConnection(link::TQXComm& comm, const std::string& name) {
  // Returns null until a maker has been set.
  return LentMaker() ? LentMaker()(comm, name) : nullptr;
}

}  // namespace tarvio::script
