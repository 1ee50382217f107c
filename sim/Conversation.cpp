/*
 * Reads a conversation script into steps made of literal bytes and waveform numbers, renders a
 * step's bytes at a given time, and replays the steps in an endless loop onto a simulated line.
 * Parse cuts each line into a delay and a text, and splits the text at braces; ParseNumber turns
 * each brace's contents into a TWave. Bytes formats those waves at the elapsed seconds, and Play
 * times each step from a running total of delays and hands its bytes to the line.
 */
#include "sim/Conversation.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "core/Text.h"
#include "platform/Files.h"
#include "sim/SimLine.h"

namespace tarvio::sim {

namespace {

// Reads five fields in order and rejects a sixth word; the fail passed by Parse throws, so the
// shape is checked only for well-formed text. Example: "sine 20 5 10 1" is a sine around 20 with
// amplitude 5, a 10 s period and one decimal.
TWave ParseNumber(const std::string& text, const std::function<void(const std::string&)>& fail) {
  std::istringstream in(text);
  std::string shape, rest;
  TWave wave;
  if (!(in >> shape >> wave.mid >> wave.amplitude >> wave.periodS >> wave.decimals) || (in >> rest) ||
      wave.decimals < 0 || wave.decimals > 6 || wave.periodS <= 0)
    fail("a number is {SHAPE MID AMPLITUDE PERIOD-S DECIMALS (0..6)}, not {" + text + "}");
  if (shape == "sine") wave.shape = TWave::TShape::Sine;
  else if (shape == "triangle") wave.shape = TWave::TShape::Triangle;
  else if (shape == "square") wave.shape = TWave::TShape::Square;
  else if (shape == "ramp") wave.shape = TWave::TShape::Ramp;
  else if (shape == "constant") wave.shape = TWave::TShape::Constant;
  else fail("unknown shape \"" + shape + "\"");
  return wave;
}

}  // namespace

TConversation TConversation::Parse(const std::string& text, const std::string& fileName) {
  TConversation conversation;
  size_t lineNo = 0, pos = 0;
  // Every error carries the current line number; the no-steps error below sets it to zero because
  // it concerns the whole file.
  auto fail = [&](const std::string& why) {
    throw std::runtime_error(fileName + ":" + std::to_string(lineNo) + ": " + why);
  };
  while (pos < text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = core::Trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.find_first_of(" \t");
    const std::string after = line.substr(0, blank);
    // The delay is one to seven digits, at most 9999999 ms, so stoul cannot overflow and the value
    // fits in uint32_t.
    if (after.empty() || after.size() > 7 || after.find_first_not_of("0123456789") != std::string::npos)
      fail("a step is \"AFTER-MS TEXT\" with AFTER-MS a number of ms");
    if (blank == std::string::npos) fail("the step has no text");
    TStep step;
    step.afterMs = static_cast<uint32_t>(std::stoul(after));
    const std::string body = core::Trimmed(line.substr(blank));
    size_t at = 0;
    // Splits the text into alternating parts; "250 T={sine 20 5 10 1}\r\n" gives the literal "T=",
    // one number and the literal "\r\n". Back-to-back braces add no empty literal between them.
    while (at < body.size()) {
      const size_t open = body.find('{', at);
      if (open != at) {
        TPart literal;
        literal.bytes = Unescape(body.substr(at, open == std::string::npos ? std::string::npos : open - at));
        step.parts.push_back(literal);
        if (open == std::string::npos) break;
      }
      const size_t close = body.find('}', open);
      if (close == std::string::npos) fail("a '{' without its '}'");
      TPart number;
      number.isNumber = true;
      number.wave = ParseNumber(body.substr(open + 1, close - open - 1), fail);
      step.parts.push_back(number);
      at = close + 1;
    }
    conversation.steps_.push_back(std::move(step));
  }
  if (conversation.steps_.empty()) {
    lineNo = 0;
    fail("the conversation has no steps");
  }
  return conversation;
}

TConversation TConversation::Load(const std::string& fileName) {
  std::string error;
  const auto text = platform::ReadWholeFile(fileName, &error);
  if (!text) throw std::runtime_error(fileName + ": cannot read the conversation: " + error);
  return Parse(*text, fileName);
}

std::string TConversation::Bytes(size_t step, double seconds) const {
  std::string out;
  for (const auto& part : steps_[step].parts) {
    if (!part.isNumber) {
      out += part.bytes;
      continue;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", part.wave.decimals, part.wave.At(seconds));
    out += text;
  }
  return out;
}

void TConversation::Play(TSimLine& line, const std::function<bool(std::chrono::milliseconds)>& wait) const {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto next = start;
  // The index wraps to step 0 after the last step, so the loop ends only when wait returns true.
  for (size_t i = 0;; i = (i + 1) % steps_.size()) {
    // Steps keep to their times from the start, not from when the last
    // one was written.
    next += std::chrono::milliseconds(steps_[i].afterMs);
    const auto now = Clock::now();
    // With delays of 100 and 200 ms the writes fall due 100, 300, 400 and 600 ms after the start,
    // however long each write takes.
    if (next > now && wait(std::chrono::duration_cast<std::chrono::milliseconds>(next - now))) return;
    // A late step still calls wait with zero, so a stop request is seen even when every step runs
    // behind.
    if (next <= now && wait(std::chrono::milliseconds(0))) return;
    line.WriteRaw(Bytes(i, std::chrono::duration<double>(Clock::now() - start).count()));
  }
}

// A name holding '/' or ending in ".conv" is used as given; "lab" becomes traffic/lab.conv in the
// parent of the folder that holds the profiles.
std::string ConversationFileName(const std::string& name) {
  if (name.find('/') != std::string::npos || (name.size() > 5 && name.compare(name.size() - 5, 5, ".conv") == 0))
    return name;
  // Beside the shipped profiles.
  const std::string profile = ProfileFileName("x");
  const std::string folder = profile.substr(0, profile.rfind('/'));
  return folder.substr(0, folder.rfind('/') + 1) + "traffic/" + name + ".conv";
}

}  // namespace tarvio::sim
