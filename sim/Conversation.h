// A scripted conversation of two other devices on a tapped line: a master
// asks, a slave answers with numbers that move over time. tarvio-sim plays
// it over and over for the tapping commands.
//
// File format: one step per line, "AFTER-MS TEXT": the step goes on the line
// AFTER-MS ms after the previous one; TEXT is escaped (\r \n \t \\ \xHH; a
// leading blank written \x20) and may hold numbers as
// {SHAPE MID AMPLITUDE PERIOD-S DECIMALS} with SHAPE sine, triangle, square,
// ramp or constant. '#' starts a comment line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/Profile.h"

namespace tarvio::sim {

class TSimLine;

class TConversation {
 public:
  // Throws std::runtime_error "file:line: reason" on garbage.
  static TConversation Parse(const std::string& text, const std::string& fileName);
  static TConversation Load(const std::string& fileName);

  size_t Steps() const { return steps_.size(); }
  uint32_t AfterMs(size_t step) const { return steps_[step].afterMs; }
  // The bytes of a step, its numbers taken at seconds since the start.
  std::string Bytes(size_t step, double seconds) const;

  // Plays the steps in a loop on the line until wait (the pause before the
  // next step) returns true.
  void Play(TSimLine& line, const std::function<bool(std::chrono::milliseconds)>& wait) const;

 private:
  struct TPart {
    std::string bytes;  // literal bytes, or
    bool isNumber = false;
    TWave wave;
  };
  struct TStep {
    uint32_t afterMs = 0;
    std::vector<TPart> parts;
  };
  std::vector<TStep> steps_;
};

// The file of a conversation name: a path when it holds a '/' or ends in
// ".conv", else the shipped conversation of that name.
std::string ConversationFileName(const std::string& name);

}  // namespace tarvio::sim
