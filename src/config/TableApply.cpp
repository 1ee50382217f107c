/*
 * Makes the instrument take newly written linearization tables into use, either by running one of
 * its menu items or, when no item qualifies, by restarting it through the caller's callback. A
 * measurement pause is held for the whole call. The walk over the menu picks the item, and Execute
 * logs that item, runs it and reports its index.
 */
#include "config/TableApply.h"

#include "core/Errors.h"
#include "core/Log.h"
#include "link/MeasurementPause.h"

namespace tarvio::config {

namespace {

// Number items are counted from 1 as the walk meets them. An Fcf and Hcf item found when the count
// is 7 or more runs at once; one found earlier only becomes the candidate.
constexpr int kFirstNumberToRun = 7;

TTablesApplied Execute(TMenuReader& reader, TMItem& item) {
  core::Log("Applying linearization table changes: executing item " + std::to_string(item.Index),
            core::LogKind::Instrument, "Tables");
  reader.ExecuteItem(item);
  return {true, item.Index};
}

}  // namespace

TTablesApplied ApplyTableChanges(TMenuReader& reader, const std::function<bool()>& restart) {
  link::TMeasurementPause pause;
  reader.Base().EnsureInit(init::MenuBase);
  TMItemList& items = reader.Items();
  TMItem* candidate = nullptr;
  int numbers = 0;
  for (int index = 1; index <= items.MaxIndex(); ++index) {
    TMItem* item = items.GetItem(index, true);
    if (!item) continue;
    if (item->FunctionType() == FnType::DeviceAddress) return Execute(reader, *item);
    if (item->FunctionType() != FnType::Number) continue;
    items.UpdateRights(*item);
    ++numbers;
    if ((item->Rights & item_rights::Fcf) && (item->Rights & item_rights::Hcf)) {
      candidate = item;
      if (numbers >= kFirstNumberToRun) return Execute(reader, *item);
    }
  }
  // The last qualifying number item seen before the seventh is used when no item ran during the
  // walk.
  if (candidate) return Execute(reader, *candidate);
  core::Log("Applying linearization table changes: restarting the instrument", core::LogKind::Instrument, "Tables");
  // Ok is false without a callback or when it returns false; Executed is kNone either way.
  return {restart && restart(), kNone};
}

}  // namespace tarvio::config
