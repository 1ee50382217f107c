/*
 * Reads a fault plan from text and hands its faults out one command at a time. Parse builds an
 * ordered list of TFault entries and can turn on a seeded random mode. Next gives a listed entry
 * whose command prefix matches, and only when none does, it may draw a random fault. Add and Clear
 * change the same list under the same mutex, so a plan can be changed from one thread while
 * another consumes it.
 */
#include "sim/Faults.h"

#include <stdexcept>

namespace tarvio::sim {

namespace {

struct TKindName {
  TFaultKind kind;
  const char* name;
  uint32_t defaultMs;
};
// One table serves both Parse (name to kind and default ms) and FaultName (kind to name).
constexpr TKindName kKinds[] = {
    {TFaultKind::Silence, "silence", 0},   {TFaultKind::Question, "question", 0},
    {TFaultKind::WrongFirst, "wrong-first", 0}, {TFaultKind::Short, "short", 0},
    {TFaultKind::Corrupt, "corrupt", 0},   {TFaultKind::Garble, "garble", 0},
    {TFaultKind::Delay, "delay", 500},     {TFaultKind::Gap, "gap", 300},
    {TFaultKind::BadCrc, "bad-crc", 0},
};

uint32_t ParseNumber(const std::string& s, const std::string& entry) {
  // At most nine digits, so the value always fits in uint32_t (999999999 < 2^32) and stoul cannot
  // overflow.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("fault \"" + entry + "\": \"" + s + "\" is not a number");
  return static_cast<uint32_t>(std::stoul(s));
}

}  // namespace

const char* FaultName(TFaultKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.name;
  return "?";
}

// Moves the list and copies the random settings and generator state; the new object's mutex is its
// own.
TFaultPlan::TFaultPlan(TFaultPlan&& o) noexcept
    : faults_(std::move(o.faults_)), random_(o.random_), percent_(o.percent_), rng_(o.rng_) {}

TFaultPlan& TFaultPlan::operator=(TFaultPlan&& o) noexcept {
  // scoped_lock takes both mutexes without a lock-order deadlock.
  std::scoped_lock lock(mutex_, o.mutex_);
  faults_ = std::move(o.faults_);
  random_ = o.random_;
  percent_ = o.percent_;
  rng_ = o.rng_;
  return *this;
}

TFaultPlan TFaultPlan::Parse(const std::string& text) {
  TFaultPlan plan;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find(',', pos), text.size());
    const std::string entry = text.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    // "random=7/25" seeds with 7 and fires on 25 percent of the commands no listed entry matched;
    // without "/PERCENT", percent_ keeps its initial 10.
    if (entry.rfind("random=", 0) == 0) {
      const std::string arg = entry.substr(7);
      const size_t slash = arg.find('/');
      plan.random_ = true;
      plan.rng_.seed(ParseNumber(arg.substr(0, slash), entry));
      if (slash != std::string::npos) plan.percent_ = ParseNumber(arg.substr(slash + 1), entry);
      if (plan.percent_ > 100) throw std::runtime_error("fault \"" + entry + "\": percent above 100");
      continue;
    }
    std::string rest = entry;
    TFault fault;
    // A '*' counts only when it comes after any '@', so "*COUNT" must be last. In "short@99M*0",
    // count 0 and command "99M" are parsed, whereas "short*2@99M" leaves "short*2" as an unknown
    // kind.
    const size_t star = rest.rfind('*');
    if (star != std::string::npos && rest.find('@') < star) {
      fault.count = static_cast<int>(ParseNumber(rest.substr(star + 1), entry));
      rest.erase(star);
    } else if (star != std::string::npos && rest.find('@') == std::string::npos) {
      fault.count = static_cast<int>(ParseNumber(rest.substr(star + 1), entry));
      rest.erase(star);
    }
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
      fault.command = rest.substr(at + 1);
      rest.erase(at);
      if (fault.command.empty()) throw std::runtime_error("fault \"" + entry + "\": empty command after '@'");
    }
    // The optional "=MS" is split off after the command is removed; "delay" alone gets 500 ms and
    // "delay=50" gets 50.
    std::string kind = rest, ms;
    const size_t eq = rest.find('=');
    if (eq != std::string::npos) {
      kind = rest.substr(0, eq);
      ms = rest.substr(eq + 1);
    }
    bool found = false;
    for (const auto& k : kKinds) {
      if (kind != k.name) continue;
      found = true;
      fault.kind = k.kind;
      fault.ms = ms.empty() ? k.defaultMs : ParseNumber(ms, entry);
    }
    if (!found) throw std::runtime_error("fault \"" + entry + "\": unknown kind \"" + kind + "\"");
    plan.faults_.push_back(fault);
  }
  return plan;
}

void TFaultPlan::Add(const TFault& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
}

void TFaultPlan::Clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  random_ = false;
}

std::optional<TFault> TFaultPlan::Next(const std::string& command) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // Prefix match: an entry for "99M" also catches "99M1"; an empty command catches every
    // command. The first matching entry in list order wins.
    if (!it->command.empty() && command.rfind(it->command, 0) != 0) continue;
    TFault fault = *it;
    // A count of 0 or below is never used up. The entry is erased only after it is copied, and the
    // function returns at once, so the erased iterator is not touched again.
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return fault;
  }
  // A first draw decides whether a fault fires, a second draw picks its kind; a random delay lasts
  // 100 ms, not the 500 ms default that Parse uses.
  if (random_ && rng_() % 100 < percent_) {
    // Faults that end in a clean result, never a garbled write.
    static constexpr TFaultKind kRandom[] = {TFaultKind::Silence, TFaultKind::Question, TFaultKind::WrongFirst,
                                             TFaultKind::Short,   TFaultKind::Corrupt,  TFaultKind::Delay,
                                             TFaultKind::Gap,     TFaultKind::BadCrc};
    TFault fault;
    fault.kind = kRandom[rng_() % std::size(kRandom)];
    fault.ms = fault.kind == TFaultKind::Delay ? 100 : fault.kind == TFaultKind::Gap ? 300 : 0;
    return fault;
  }
  return std::nullopt;
}

}  // namespace tarvio::sim
