// Text items of an instrument: select an item, read its text; the channel
// values in one list read; discovery of the channels an instrument offers.
// The busy flag keeps one item's select and read together: the foreground
// waits for it, the measurement thread's background read takes it only
// when it is free. Everything else here is read and written under it (or
// on the user-interface thread with the measurement thread paused).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "link/ExchangeFlags.h"

namespace tarvio::link {

class TQXComm;
enum class TStatus : uint8_t;

class TTextItems {
 public:
  static constexpr auto kChannelListLifetime = std::chrono::seconds(5);

  explicit TTextItems(TQXComm& comm) : comm_(comm) {}
  TTextItems(const TTextItems&) = delete;
  TTextItems& operator=(const TTextItems&) = delete;

  // The text of an item; 0 or the code, with the text empty on failure.
  int32_t Read(const std::string& code, std::string& text, bool background);
  // Discovers the channels and fills the list with their item codes.
  void ReadChannels(std::vector<std::string>& list);
  // Forgets which item the instrument has selected.
  void Forget();
  // Drops the channel values of the last list read, so the next channel
  // read fetches a fresh list (the measurement thread, once per pass).
  void DiscardList() { channelList_.clear(); }
  // The connection's status changed: a list from an instrument that no
  // longer answers holds no values.
  void StatusChanged(TStatus status);

  const std::string& LastItem() const { return lastItem_; }
  uint8_t DisplayFlags() const { return displayFlags_; }
  bool DisplayFlag2() const { return displayFlag2_; }
  // Time of the last successful item read (or of the channel list used).
  std::chrono::system_clock::time_point LastReadTime() const { return lastReadTime_; }
  bool ListMode() const { return listMode_; }
  int32_t ChannelFlags() const { return channelFlags_; }

 private:
  bool Probe(const std::string& code, TFlags flags = 0);

  TQXComm& comm_;
  std::atomic<bool> busy_{false};  // keeps an item's select and read together
  std::string lastItem_;           // selected in the instrument; "" none
  uint8_t displayFlags_ = 0;       // status nibbles of the displayed value
  bool displayFlag2_ = false;
  std::chrono::system_clock::time_point lastReadTime_{};
  std::vector<std::string> channelList_;
  std::chrono::steady_clock::time_point channelListTime_{};     // for its lifetime
  std::chrono::system_clock::time_point channelListReadAt_{};  // the values' time
  bool listMode_ = false;
  int32_t channelIndex_[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};  // per channel digit
  int32_t channelFlags_ = 0;       // item "4X" flags word when channel 9 exists
};

}  // namespace tarvio::link
