// A pseudo-terminal pair: the master side is served by a program (the
// simulated instrument, a line writer), the slave path is opened like any
// serial port.
#pragma once

#include <string>

namespace tarvio::platform {

class TPseudoTerminal {
 public:
  TPseudoTerminal() = default;
  ~TPseudoTerminal();
  TPseudoTerminal(const TPseudoTerminal&) = delete;
  TPseudoTerminal& operator=(const TPseudoTerminal&) = delete;

  // Opens a new pair with the slave in raw mode; 0 or an errno. The slave
  // stays open here too, so the master never sees a hang-up while the
  // program closes and reopens the port. linkPath, when given, becomes a
  // symbolic link to the slave.
  int Open(const std::string& linkPath = {});
  void Close();

  int MasterFd() const { return master_; }
  const std::string& SlavePath() const { return slavePath_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::string linkPath_;
};

}  // namespace tarvio::platform
