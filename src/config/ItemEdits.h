// What a user changes in a session's items from the user-interface side (the
// setup view's editors): every change goes through here, under the session's
// menu lock, so the measurement thread's background reader never rewrites an
// item (a stale value read again, a reset of the menu) while it is being
// changed, and the item list a change finds is the one the configuration
// holds now (a reset replaces it). Each value passes the write gate here
// (WriteGate.h), so the rules an item's value must keep apply to every editor
// as they apply to commands, files and scripts.
//
// Threads: the user-interface thread (or a job's worker); the lock's holds
// nest, so an edit may run inside a view's walk that holds it already.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/MenuList.h"
#include "config/WriteGate.h"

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

  // The values. Each holds the lock, finds the item and proposes the value
  // to the write gate, which takes it and marks the item changed (with its
  // groups) when it differs; the verdict names a refusal (the item is then
  // left as it was). A value the user set counts as read: a stale one is not
  // read again over the edit.
  TVerdict SetText(int index, const std::string& text);
  TVerdict SetSelected(int index, int entry);
  TVerdict SetChecked(int index, uint8_t rows);
  TVerdict SetNumber(int index, float value);
  TVerdict SetPacked(int index, uint32_t value);
  // The other changes: false when the item is gone or of another kind.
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
  TVerdict Propose(int index, const TProposal& value);
};

}  // namespace tarvio::config
