#include "link/CommandConsole.h"

#include <algorithm>
#include <cstdio>

#include "core/Text.h"
#include "link/Crc16.h"
#include "link/MeasurementPause.h"
#include "platform/Files.h"

namespace tarvio::link {

TCommandConsole::TCommandConsole(TQXComm& comm, std::string historyFile, core::IAsker& asker)
    : comm_(comm), historyFile_(std::move(historyFile)), asker_(asker) {}

void TCommandConsole::LoadHistory() {
  history_.clear();
  const auto text = platform::ReadWholeFile(historyFile_);
  if (!text) return;
  size_t pos = 0;
  while (pos < text->size() && history_.size() < kHistoryEntries) {
    const size_t end = std::min(text->find('\n', pos), text->size());
    std::string line = text->substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) history_.push_back(line);
    pos = end + 1;
  }
}

bool TCommandConsole::SaveHistory() const {
  std::string text;
  for (const auto& h : history_) text += h + "\n";
  return platform::WriteFileAtomic(historyFile_, text);
}

void TCommandConsole::Remember(const std::string& command) {
  const auto it = std::find(history_.begin(), history_.end(), command);
  if (it == history_.begin() && it != history_.end()) return;
  if (it != history_.end()) {
    history_.erase(it);
  } else if (history_.size() >= kHistoryEntries) {
    history_.pop_back();
  }
  history_.insert(history_.begin(), command);
}

std::string TCommandConsole::AddressPrefix() const {
  // Addresses above 99 do not fit two digits: the template address "99"
  // stands for them (the frame of a MODBUS connection carries the address).
  const unsigned address = comm_.Address();
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "~%.2u", address < 100 ? address : 99u);
  return prefix;
}

std::string TCommandConsole::Prepare(const std::string& typed, bool appendCrc) const {
  std::string command = typed;
  if (command.empty() || (command[0] != '~' && command[0] != '#')) command = AddressPrefix() + command;
  if (appendCrc && command.size() >= 3) {
    // The CRC covers the command as typed; the transaction puts the address
    // in place of a "99" afterwards, as for every command.
    char crc[8];
    std::snprintf(crc, sizeof crc, "%.4X", Crc16Modbus(command));
    command += crc;
  }
  return command;
}

std::string TCommandConsole::Send(const std::string& typed, bool appendCrc, bool hexLog) {
  const std::string text = core::Trimmed(typed);
  if (text.empty()) return {};
  Remember(text);
  TMeasurementPause pause;
  // The restart command of this instrument, "~" + its address + "S", runs
  // the restart procedure instead of being sent.
  if (Prepare(text, false) == AddressPrefix() + "S") {
    comm_.RestartDevice(asker_);
    return {};
  }
  std::string reply = Prepare(text, appendCrc);
  comm_.Transact(reply, -1, cf::NoRetry | (hexLog ? cf::LogHex : 0), kReplyTimeoutMs);
  return reply;
}

}  // namespace tarvio::link
