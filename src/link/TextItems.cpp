/*
 * Reads text items from the instrument: each item is selected with "#99" plus its code, then read
 * with a bare "#99". lastItem_ remembers the selection, so reading the same item again skips the
 * select step. Every failed select or read calls Forget, so the next read selects again.
 * ReadChannels uses the "4X" word to find which channels exist, probes each one, and can switch on
 * list mode. In list mode, Read serves channels 1x to 8x from one cached semicolon list. Item 1X
 * also carries display flags in its first characters, which are decoded into displayFlags_ and
 * displayFlag2_.
 */
#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/Text.h"
#include "link/TextItems.h"

#include "link/QXComm.h"

namespace tarvio::link {

namespace {

// Item text is cut to this many characters after right-trimming.
constexpr size_t kMaxItemText = 256;
constexpr int32_t kItemReplyMax = 258;

// True for "1x" to "9x" only; "1X" or "1q" are not channel items.
bool IsChannelItem(const std::string& code) {
  return code.size() == 2 && code[0] >= '1' && code[0] <= '9' && code[1] == 'x';
}

}  // namespace

// With NoExtendedQueries, 1X counts as already selected, so reading it sends no select. Otherwise
// the empty value makes the next read of any item select it first.
void TTextItems::Forget() { lastItem_ = comm_.HasCaps(cap::NoExtendedQueries) ? "1X" : ""; }

int32_t TTextItems::Read(const std::string& code, std::string& text, bool background) {
  text.clear();
  // No item is read while turbo mode is on.
  if (comm_.TurboOn()) return ToInt(TCode::LockFailed);
  // The foreground waits for the item lock, the background takes it only when free.
  const TFlagLock lock(busy_, !background);
  if (!lock) return ToInt(TCode::LockFailed);
  // Background reads run quiet, with no waiting and no retry; foreground reads use the default
  // flags.
  const TFlags flags =
      background ? cf::QuietSend | cf::QuietReply | cf::Silent | cf::NoWait | cf::NoRetry | cf::TolerateMiss : 0;

  // Channels 1 to 8 come from the list; channel 9 is never in it.
  if (IsChannelItem(code) && code[0] != '9' && listMode_) {
    // A list older than kChannelListLifetime is dropped and read again.
    if (!channelList_.empty() && std::chrono::steady_clock::now() - channelListTime_ > kChannelListLifetime)
      channelList_.clear();
    if (channelList_.empty()) {
      std::string reply;
      int32_t result = 0;
      if (comm_.ValidatedIdOn() && comm_.Model().validatedIdAvailable) {
        reply = "#999W";
        result = comm_.TransactValidated(reply, -1, 0, "", flags & ~cf::Silent, 0, -9, comm_.Model().productNumber);
      } else {
        reply = "#997W";
        result = comm_.Transact(reply, -1, flags);
      }
      if (result != 0) return result;
      // The list is '>' followed by entries split at each ';' in order: ">a;b" gives "a" and "b",
      // and a bare ">" gives one empty entry.
      if (!reply.empty() && reply[0] == '>') {
        const std::string list = reply.substr(1);
        size_t pos = 0;
        for (;;) {
          const size_t semicolon = list.find(';', pos);
          channelList_.push_back(list.substr(pos, semicolon - pos));
          if (semicolon == std::string::npos) break;
          pos = semicolon + 1;
        }
        channelListTime_ = std::chrono::steady_clock::now();
        channelListReadAt_ = std::chrono::system_clock::now();
      } else if (!reply.empty() && reply[0] == '?') {
        // A reply of '?' switches list mode off, so this read and later ones fall through to
        // per-item reads.
        listMode_ = false;
      } else {
        return ToInt(TCode::ValueReadFailed);
      }
    }
    if (listMode_) {
      // An index of -1 or one past the list's end leaves the text empty but still returns success.
      const int32_t index = channelIndex_[code[0] - '1'];
      if (index >= 0 && static_cast<size_t>(index) < channelList_.size()) text = channelList_[static_cast<size_t>(index)];
      // The values are as old as the list.
      lastReadTime_ = channelListReadAt_;
      return 0;
    }
  }

  if (code != lastItem_) {
    std::string reply = "#99" + code;
    const int32_t result = comm_.Transact(reply, 4, flags);
    // The select reply must start with '!' and be longer than two characters.
    if (result != 0 || reply.size() <= 2 || reply[0] != '!') {
      Forget();
      return result != 0 ? result : ToInt(TCode::SwitchFailed);
    }
    lastItem_ = code;
  }
  std::string reply = "#99";
  const int32_t result = comm_.Transact(reply, kItemReplyMax, flags | cf::NoTrim);
  // A read the instrument refused or did not answer may mean it lost the
  // selection (a restart): the next read selects the item again.
  if (result != 0) {
    Forget();
    return result;
  }
  // The reply without its terminator; blanks are part of the layout.
  while (!reply.empty() && (reply.back() == '\r' || reply.back() == '\n')) reply.pop_back();
  if (reply.empty() || reply[0] != '>') {
    Forget();
    return ToInt(TCode::ValueReadFailed);
  }
  if (code != "1X") {
    text = core::TrimmedRight(reply.substr(1)).substr(0, kMaxItemText);
  } else {
    displayFlag2_ = false;
    const unsigned char third = reply.size() >= 3 ? static_cast<unsigned char>(reply[2]) : 0;
    // Characters 1 and 2 hold display flags only when the third character is a blank or 0x40 to
    // 0x4F. Otherwise the whole reply after '>' is the text and the flags are 0.
    if (reply.size() < 3 || !(third == ' ' || (third >= 0x40 && third <= 0x4F))) {
      text = reply.substr(1);
      displayFlags_ = 0;
    } else {
      text = reply.substr(3);
      const unsigned char c = static_cast<unsigned char>(reply[1]);
      const unsigned char d = third;
      // '0' to '?' give the low nibble, and a non-blank third character adds its low nibble times
      // 16: "5C" gives 5 + 3*16 = 53.
      if (c >= '0' && c <= '?') {
        displayFlags_ = static_cast<uint8_t>(c - '0');
        if (d != ' ') displayFlags_ = static_cast<uint8_t>(displayFlags_ + (d % 16) * 16);
      } else if ((c & 0xD0) == 0x50) {
        displayFlags_ = static_cast<uint8_t>((displayFlags_ & 0xFC) | (c & 3));
        displayFlag2_ = (c & 4) != 0;
        // The full byte is queried with "#996X" unless the instrument has DisplayStatus and bit 5
        // is clear. If that query fails, the partly updated flags stay.
        if (!(comm_.HasCaps(cap::DisplayStatus) && !(c & 0x20))) {
          std::string status = "#996X";
          int32_t value = 0;
          if (comm_.Transact(status, 4, flags) == 0 && !status.empty() && status[0] == '>' &&
              comm_.ParseHexCode(status, value) == 0)
            displayFlags_ = static_cast<uint8_t>(value);
          // The status query selects no item, but the instrument's
          // selection is unknown to nobody: keep the selected item.
        }
        comm_.ChangeCapabilities(cap::DisplayStatus, 0);
      }
    }
  }
  lastReadTime_ = std::chrono::system_clock::now();
  return 0;
}

bool TTextItems::Probe(const std::string& code, TFlags flags) {
  std::string reply = "#99" + code;
  const bool ok = comm_.Transact(reply, 4, flags) == 0 && !reply.empty() && reply[0] == '!';
  // A probe selects the item in the instrument.
  if (ok) lastItem_ = code;
  else Forget();
  return ok;
}

void TTextItems::ReadChannels(std::vector<std::string>& list) {
  listMode_ = false;
  // Every index starts at -1, so list reads of channels that were not announced give empty text.
  for (auto& i : channelIndex_) i = -1;
  channelList_.clear();
  list.clear();
  if (comm_.HasCaps(cap::NoExtendedQueries)) return;
  std::string reply;
  int32_t flagsWord = 0;
  const bool configured = Read("4X", reply, false) == 0 &&
                          comm_.ParseHexCode(">" + core::TrimmedRight(reply), flagsWord) == 0;
  if (!configured) {
    // Without the 4X word, channels are probed from 1x upward, and the first failed probe ends the
    // search.
    for (char n = '1'; n <= '8'; ++n) {
      const std::string code = std::string(1, n) + "x";
      if (!Probe(code)) break;
      list.push_back(code);
    }
  } else {
    const uint32_t f = static_cast<uint32_t>(flagsWord);
    // Bits 0-7 give the channel count and bits 8-15 the number of q items, each capped at 8; bits
    // 16-23 give the extras. For example, 0x00030203 gives 1x-3x, 1q-2q, 9x, 1M and 2M.
    const uint32_t channels = std::min<uint32_t>(f & 0xFF, 8);
    if (channels > 0) {
      listMode_ = true;
      for (uint32_t i = 1; i <= channels; ++i) {
        const std::string code = std::to_string(i) + "x";
        if (Probe(code)) list.push_back(code);
        // The index is set even when the probe fails, so list mode can still serve that channel.
        channelIndex_[i - 1] = static_cast<int32_t>(i - 1);
      }
    }
    const uint32_t secondary = std::min<uint32_t>((f >> 8) & 0xFF, 8);
    for (uint32_t i = 1; i <= secondary; ++i) {
      const std::string code = std::to_string(i) + "q";
      if (Probe(code)) list.push_back(code);
    }
    if (f & 0x10000) {
      if (Probe("9x")) list.push_back("9x");
      // channelFlags_ is stored only when bit 16 is set.
      channelFlags_ = flagsWord;
    }
    const uint32_t b = (f >> 16) & 0xFF;
    const std::pair<uint32_t, const char*> extras[] = {{0x2, "1M"}, {0x2, "2M"}, {0x8, "6T"}, {0x10, "5X"}, {0x20, "5Y"}};
    for (const auto& [bit, code] : extras)
      if ((b & bit) && Probe(code)) list.push_back(code);
  }
  std::string joined;
  for (const auto& c : list) joined += (joined.empty() ? "" : ", ") + c;
  comm_.LogLink("Available channels: " + joined, 0);
}

void TTextItems::StatusChanged(TStatus status) {
  // Channel values cached from an instrument that no longer answers are no
  // values: the next channel read asks again and fails with it.
  if (status != TStatus::Connected) channelList_.clear();
}

}  // namespace tarvio::link
