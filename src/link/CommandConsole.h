// The command console: raw commands typed by the operator, sent through a
// connection, with a history kept between runs.
#pragma once

#include <string>
#include <vector>

#include "core/UserInterface.h"
#include "link/QXComm.h"

namespace tarvio::link {

class TCommandConsole {
 public:
  static constexpr size_t kHistoryEntries = 100;
  static constexpr uint32_t kReplyTimeoutMs = 30000;
  static constexpr const char* kHistoryFile = "cmddlg.hst";

  // historyFile: where the history lives (DataFolder + "cmddlg.hst").
  // asker decides whether to keep waiting for an instrument that stays
  // silent after the restart command.
  TCommandConsole(TQXComm& comm, std::string historyFile, core::IAsker& asker = core::HeadlessAsker());

  // Reads the history (a missing or unreadable file gives an empty one).
  void LoadHistory();
  // Writes it back; false when it cannot be written.
  bool SaveHistory() const;
  const std::vector<std::string>& History() const { return history_; }

  // The command as it goes out: "~NN" (the address) put in front of a text
  // that starts with neither '~' nor '#', and with appendCrc the CRC-16 of
  // that text as four hexadecimal digits. The transaction then applies the
  // "99" address rule, so the CRC covers the text as typed.
  std::string Prepare(const std::string& typed, bool appendCrc) const;
  // Sends a typed command and returns the reply text (empty when none). The
  // restart command of this instrument ("~" + its address + "S") runs the
  // restart procedure instead.
  std::string Send(const std::string& typed, bool appendCrc, bool hexLog);

 private:
  // "~" and the address as two digits ("~99" for addresses above 99).
  std::string AddressPrefix() const;
  void Remember(const std::string& command);

  TQXComm& comm_;
  std::string historyFile_;
  core::IAsker& asker_;
  std::vector<std::string> history_;  // most recent first
};

}  // namespace tarvio::link
