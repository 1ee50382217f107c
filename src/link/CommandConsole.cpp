#include "link/CommandConsole.h"

#include <algorithm>
#include <cstdio>

#include "core/Text.h"
#include "link/Crc16.h"
#include "link/MeasurementPause.h"
#include "platform/Files.h"

namespace tarvio::link {

TCommandConsole::TCommandConsole(TQXComm& comm, std::string historyFile)
    : comm_(comm), historyFile_(std::move(historyFile)) {}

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

std::string TCommandConsole::Prepare(const std::string& typed, bool appendCrc) const {
  std::string command = typed;
  if (command.empty() || (command[0] != '~' && command[0] != '#')) {
    // The address as the connection sends it ("00" in MODBUS mode, where
    // the frame carries it).
    command = comm_.TextAsSent("~99") + command;
  }
  if (appendCrc && command.size() >= 3) {
    // The CRC covers the text the instrument receives.
    char crc[8];
    std::snprintf(crc, sizeof crc, "%.4X", Crc16Modbus(comm_.TextAsSent(command)));
    command += crc;
  }
  return command;
}

std::string TCommandConsole::Send(const std::string& typed, bool appendCrc, bool hexLog) {
  const std::string text = core::Trimmed(typed);
  if (text.empty()) return {};
  Remember(text);
  TMeasurementPause pause;
  const std::string command = Prepare(text, false);
  // The restart is told by the text as sent, so "~99S" typed at any
  // address restarts (and reconnects) like the address-filled form.
  if (comm_.TextAsSent(command) == comm_.TextAsSent("~99S")) {
    comm_.RestartDevice();
    return {};
  }
  std::string reply = Prepare(text, appendCrc);
  comm_.Transact(reply, -1, cf::NoRetry | (hexLog ? cf::LogHex : 0), kReplyTimeoutMs);
  return reply;
}

}  // namespace tarvio::link
