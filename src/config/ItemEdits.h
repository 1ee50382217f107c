// What a user changes in a session's items from the user-interface side (the
// setup view's editors): every change goes through here, under the session's
// menu lock, so the measurement thread's background reader never rewrites an
// item (a stale value read again, a reset of the menu) while it is being
// changed, and the item list a change finds is the one the configuration
// holds now (a reset replaces it). Each value is taken here and nowhere
// else, so the rules an item's value must keep apply to every editor alike.
//
// Threads: the user-interface thread (or a job's worker); the lock's holds
// nest, so an edit may run inside a view's walk that holds it already.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/MenuList.h"

namespace tarvio::config {

class TMenuLock;
class TSessionConfig;

class TItemEdits {
 public:
  // A session's items, under its menu lock.
  explicit TItemEdits(TSessionConfig& config);
  // A list no background reader touches (a menu of its own, tests): no lock.
  explicit TItemEdits(TMItemList& items);

  // Holds the menu lock for a scope; items found under it stay valid until
  // it ends.
  class THold {
   public:
    explicit THold(TMenuLock* lock);
    ~THold();
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;

   private:
    TMenuLock* lock_;
  };
  [[nodiscard]] THold Hold() const { return THold(lock_); }

  // Under a hold: the list and the item at index (none when it is gone).
  TMItemList& Items() const;
  TMItem* Item(int index) const;

  // The changes. Each holds the lock, finds the item, checks that it is of
  // the kind the change needs, changes it and marks it changed (with its
  // groups; a number only when it differs); false when the item is gone or
  // of another kind. A value the user set counts as read: a stale one is not
  // read again over the edit.
  bool SetText(int index, const std::string& text);
  bool SetSelected(int index, int entry);
  bool SetChecked(int index, uint8_t rows);
  bool SetNumber(int index, float value);
  bool SetPacked(int index, uint32_t value);
  // A number is being typed: the item is marked changed once; its value is
  // taken by SetNumber or SetPacked when the editor is left.
  bool MarkTyped(int index);
  // A row of a PID program table (1 to 64) was edited: remembered in the
  // item's table cells until the table is sent.
  bool MarkPidRow(int index, int row);
  // The command sequence a PID program table is stored with.
  bool SetPidCommands(int index, std::vector<std::string> commands);
  // The rights: the access level (the rights recomputed first) and the
  // light-menu mark.
  bool SetLevel(int index, int level);
  bool TogglePccf(int index);

 private:
  TSessionConfig* config_ = nullptr;
  TMItemList* items_ = nullptr;
  TMenuLock* lock_ = nullptr;
};

}  // namespace tarvio::config
