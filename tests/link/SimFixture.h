// A simulated line on a pseudo-terminal with the demo instrument, and a
// capture of the log, for the link tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/Log.h"
#include "link/QXComm.h"
#include "sim/SimLine.h"
#include "Timing.h"

namespace tarvio::test {

inline sim::TProfile DemoProfile() {
  return sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/uni640.prof");
}

class TLogCapture {
 public:
  TLogCapture() {
    core::EventLog().SetSink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~TLogCapture() { core::EventLog().SetSink(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t Count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class SimLineTest : public ::testing::Test {
 protected:
  // Starts a line with instruments at the given addresses.
  void StartLine(std::vector<int> addresses = {1}, bool pace = false) {
    for (int a : addresses) line.AddInstrument(DemoProfile(), a);
    ASSERT_EQ(line.Start({pace, "", ""}), 0);
  }
  // A connection at the given address and mode, attached to the line.
  void Attach(link::TQXComm& comm, uint8_t address, link::TDeviceMode mode = link::TDeviceMode::Standard,
              uint32_t rate = 9600) {
    ASSERT_EQ(comm.AttachPort(line.Path(), rate, address, mode), 0);
  }
  // The requests the instrument side received, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& e : line.Transcript())
      if (e.toInstrument) out.push_back(e.bytes);
    return out;
  }

  TLogCapture log;
  sim::TSimLine line;
};

}  // namespace tarvio::test
