#include "app/Progress.h"

#include <unistd.h>

#include <algorithm>

namespace tarvio::app {

TProgress::TProgress(std::string label, uint64_t total, std::FILE* out)
    : label_(std::move(label)), total_(total), out_(out), terminal_(::isatty(::fileno(out)) != 0) {}

TProgress::~TProgress() {
  if (drawn_ && !finished_ && terminal_) std::fputc('\n', out_);
}

void TProgress::Update(uint64_t done, const std::string& note) {
  if (finished_) return;
  if (terminal_) {
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100) && done < total_) return;
    lastDraw_ = now;
    Draw(done, note);
    return;
  }
  // Plain lines: one per tenth of a known total, none for an unknown one.
  if (total_ == 0) return;
  // A new note starts a new phase from 0; within a phase the lines only go
  // forward, also when the total grows while the work runs.
  const int tenth = static_cast<int>(std::min<uint64_t>(done, total_) * 10 / total_);
  if (note != lastNote_) lastTenth_ = -1;
  if (tenth <= lastTenth_) return;
  lastTenth_ = tenth;
  lastNote_ = note;
  std::fprintf(out_, "%s: %d%% (%llu/%llu)%s%s\n", label_.c_str(), tenth * 10,
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
               note.empty() ? "" : " ", note.c_str());
  std::fflush(out_);
}

void TProgress::Draw(uint64_t done, const std::string& note) {
  constexpr int kWidth = 30;
  std::string bar;
  if (total_ > 0) {
    const uint64_t capped = std::min(done, total_);
    const int filled = static_cast<int>(capped * kWidth / total_);
    bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] " +
          std::to_string(capped * 100 / total_) + "%";
  } else {
    bar = std::to_string(done);
  }
  std::string shown = note.substr(0, 40);
  std::fprintf(out_, "\r\x1b[2K%s %s %s", label_.c_str(), bar.c_str(), shown.c_str());
  std::fflush(out_);
  drawn_ = true;
}

void TProgress::Finish(const std::string& text) {
  if (finished_) return;
  finished_ = true;
  if (terminal_) std::fprintf(out_, "\r\x1b[2K%s: %s\n", label_.c_str(), text.c_str());
  else std::fprintf(out_, "%s: %s\n", label_.c_str(), text.c_str());
  std::fflush(out_);
}

}  // namespace tarvio::app
