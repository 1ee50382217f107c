// Faults the simulated instrument can put on the line, per command or at
// random with a seed.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tarvio::sim {

enum class TFaultKind {
  Silence,     // no reply at all (the request is lost)
  Question,    // '?' instead of the reply
  WrongFirst,  // the first character of the reply is wrong
  Short,       // only the first half of the reply
  Corrupt,     // one reply byte changed
  Garble,      // one request byte changed on its way in (a corrupted write)
  Delay,       // the reply comes late (arg ms)
  Gap,         // a pause (arg ms) in the middle of the reply
  BadCrc,      // the reply frame's CRC is wrong
};

struct TFault {
  TFaultKind kind = TFaultKind::Silence;
  uint32_t ms = 0;       // delay or gap length
  std::string command;   // prefix of the command (address "99"); empty = any
  int count = 1;         // remaining uses; 0 = every time
};

// Format: comma-separated entries "KIND[=MS][@COMMAND][*COUNT]" with KIND one
// of silence, question, wrong-first, short, corrupt, garble, delay, gap,
// bad-crc (COUNT 0 = always), or "random=SEED[/PERCENT]".
class TFaultPlan {
 public:
  // Throws std::runtime_error with the offending entry on garbage.
  static TFaultPlan Parse(const std::string& text);

  // The fault for this command, if any (uses it up).
  std::optional<TFault> Next(const std::string& command);
  void Add(const TFault& fault);
  void Clear();

 private:
  std::mutex mutex_;
  std::vector<TFault> faults_;
  bool random_ = false;
  uint32_t percent_ = 10;
  std::mt19937 rng_;

 public:
  TFaultPlan() = default;
  TFaultPlan(TFaultPlan&& o) noexcept;
  TFaultPlan& operator=(TFaultPlan&& o) noexcept;
};

const char* FaultName(TFaultKind kind);

}  // namespace tarvio::sim
