/*
 * Keeps two units, a source and a meter, that share one voltage. Write splits a message at ';',
 * runs each command through Answer and queues the joined answers on the unit. Read, Clear and
 * StatusByte then consume that queue under the same mutex.
 */
#include "sim/gpib/Bench.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace tarvio::sim::gpib {

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6E", v);
  return text;
}

}  // namespace

TBench::TBench(int sourceAddress, int meterAddress) {
  units_.push_back({sourceAddress, false, {}});
  units_.push_back({meterAddress, true, {}});
}

std::vector<int> TBench::Addresses() const {
  std::vector<int> a;
  for (const auto& u : units_) a.push_back(u.address);
  return a;
}

bool TBench::Has(int address) const {
  return std::any_of(units_.begin(), units_.end(), [&](const TUnit& u) { return u.address == address; });
}

TBench::TUnit* TBench::Find(int address) {
  for (auto& u : units_)
    if (u.address == address) return &u;
  return nullptr;
}

// The answer of one command; empty for a command without one.
std::string TBench::Answer(TUnit& unit, const std::string& command) {
  // Commands are trimmed and upper-cased first, so " volt? " and "VOLT?" match alike.
  const std::string c = Upper(Trim(command));
  if (c == "*IDN?")
    return unit.meter ? "TARVIO SIM,BENCH METER,0,1.0" : "TARVIO SIM,BENCH SOURCE,0,1.0";
  if (c == "*RST") {
    unit.output.clear();
    // A reset on the meter only drops its answers; on the source it also sets the shared voltage
    // to 0.
    if (!unit.meter) volts_ = 0;
    return "";
  }
  if (c == "*OPC?") return "1";
  if (!unit.meter && (c.rfind("VOLT ", 0) == 0 || c.rfind("SOUR:VOLT ", 0) == 0)) {
    const std::string value = Trim(c.substr(c.find(' ') + 1));
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    // The value is taken only when all of it parses: "VOLT 1.5" sets 1.5, while "VOLT 1.5V" leaves
    // the voltage as it was.
    if (end != value.c_str() && *end == 0) volts_ = v;
    return "";
  }
  if (!unit.meter && (c == "VOLT?" || c == "SOUR:VOLT?")) return Number(volts_);
  // With the source at 1.5 V, the meter answers 1.50012, which Number formats as "1.500120E+00".
  if (unit.meter && (c == "MEAS:VOLT?" || c == "READ?" || c == "MEAS:VOLT:DC?")) return Number(volts_ + kMeterOffset);
  if (unit.meter && c == "TRAC:DATA?") {  // the reading buffer: longer than a connector message
    std::string trace;
    // A positive reading is 12 characters, so 200 readings and 199 commas make 2599 bytes.
    for (int i = 0; i < kTraceReadings; ++i) trace += (i ? "," : "") + Number(volts_ + kMeterOffset);
    return trace;
  }
  return "";
}

bool TBench::Write(int address, const std::string& message) {
  std::lock_guard lock(mutex_);
  TUnit* unit = Find(address);
  if (!unit) return false;
  // A new query while an answer waits unread: the old answer is dropped
  // (IEEE 488.2 "query interrupted"), so the reply read next belongs to
  // this query and not to one a previous client left.
  if (message.find('?') != std::string::npos) unit->output.clear();
  std::string answers;
  size_t start = 0;
  // The <= lets an empty last segment, as after a trailing ';' or in an empty message, reach
  // Answer, which returns nothing for it.
  while (start <= message.size()) {
    size_t end = message.find(';', start);
    if (end == std::string::npos) end = message.size();
    const std::string a = Answer(*unit, message.substr(start, end - start));
    // "VOLT 2;VOLT?;*OPC?" queues "2.000000E+00;1" plus CR LF: the setting gives no answer and
    // adds no separator.
    if (!a.empty()) answers += (answers.empty() ? "" : ";") + a;
    start = end + 1;
  }
  if (!answers.empty()) unit->output.push_back(answers + "\r\n");
  return true;
}

std::string TBench::Read(int address) {
  std::lock_guard lock(mutex_);
  TUnit* unit = Find(address);
  if (!unit || unit->output.empty()) return "";
  std::string a = std::move(unit->output.front());
  unit->output.pop_front();
  return a;
}

void TBench::Clear(int address) {
  std::lock_guard lock(mutex_);
  if (TUnit* unit = Find(address)) unit->output.clear();
}

int TBench::StatusByte(int address) {
  std::lock_guard lock(mutex_);
  const TUnit* unit = Find(address);
  // Only the message-available bit is reported; every other bit stays 0.
  return unit && !unit->output.empty() ? 0x10 : 0;
}

double TBench::SourceVolts() const {
  std::lock_guard lock(mutex_);
  return volts_;
}

}  // namespace tarvio::sim::gpib
