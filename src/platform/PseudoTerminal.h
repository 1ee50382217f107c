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

  // Says on the terminal that its far end is a simulated line: the program
  // that opens the slave (in this process or another) then knows that it
  // need not give the line and the instrument the pauses a real line needs
  // around sending. The mark rides in the terminal's window size, which a
  // serial line does not have; 0 or an errno.
  int MarkSimulatedLine();

  int MasterFd() const { return master_; }
  const std::string& SlavePath() const { return slavePath_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::string linkPath_;
};

// Whether the terminal open on fd carries the mark of a simulated line.
bool IsMarkedSimulatedLine(int fd);

}  // namespace tarvio::platform
