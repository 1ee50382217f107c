// The progress display of long jobs: a bar redrawn in place on a terminal,
// plain lines (one per tenth of the work, and the end) when the output is a
// pipe or a file, so logs stay readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvio::app {

class TProgress {
 public:
  // total: the units of work (bytes, items, frames); 0 when not known.
  // The display goes to stderr so the job's own output stays clean.
  TProgress(std::string label, uint64_t total, std::FILE* out = stderr);
  ~TProgress();  // ends the line of the bar when Finish was not called
  TProgress(const TProgress&) = delete;
  TProgress& operator=(const TProgress&) = delete;

  // done: units finished so far; note: a short text shown after the bar
  // (the current item, a step name). Redraws at most every 100 ms on a
  // terminal.
  void Update(uint64_t done, const std::string& note = {});
  void SetTotal(uint64_t total) { total_ = total; }
  // The last line: "label: text".
  void Finish(const std::string& text = "done");

  bool OnTerminal() const { return terminal_; }

 private:
  void Draw(uint64_t done, const std::string& note);

  std::string label_;
  uint64_t total_;
  std::FILE* out_;
  bool terminal_;
  bool drawn_ = false;
  bool finished_ = false;
  int lastTenth_ = -1;
  std::string lastNote_;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace tarvio::app
