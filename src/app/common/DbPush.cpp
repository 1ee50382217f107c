#include "app/common/DbPush.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/Log.h"
#include "measure/RecordingFile.h"

namespace tarvio::app {

std::string DefaultStation() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "station";
  return name;
}

TPushResult PushRecording(services::TSampleStore& store, const std::string& station, const std::string& path,
                          const std::function<bool()>& stop, std::size_t batch) {
  TPushResult out;
  measure::TRecordingReader reader;
  if (!reader.Open(path)) {
    out.Error = reader.Error();
    return out;
  }
  services::TSeries series;
  series.Station = station;
  series.File = std::filesystem::path(path).filename().string();
  if (const auto h = reader.FirstHeader()) {
    series.Session = h->SessionName;
    series.ValueId = h->ValueName;
  } else {
    out.Error = path + ": the first block is not a header: not a recording";
    return out;
  }
  try {
    const std::int64_t upTo = store.SentUpTo(series);
    services::TUtcClock clock;
    std::vector<services::TStoredSample> pending;
    pending.reserve(batch);
    const auto send = [&] {
      out.Added += store.Send(series, pending);
      out.Sent += std::int64_t(pending.size());
      pending.clear();
    };
    for (auto s = reader.First(); s.Time != 0; s = reader.Next()) {
      ++out.Read;
      if (upTo != 0 && clock.UnixUs(s.Time) <= upTo) continue;
      pending.push_back({s.Time, s.Value, s.Status, s.State, s.Status2});
      if (pending.size() >= batch) {
        send();
        if (stop && stop()) {
          out.Error = "stopped";
          return out;
        }
      }
    }
    send();
  } catch (const services::TDbError& e) {
    out.Error = e.what();
    return out;
  }
  out.Ok = true;
  return out;
}

TDbFeeder::TDbFeeder(std::string conninfo, std::string station, int periodMs)
    : store_(std::move(conninfo)), station_(std::move(station)), periodMs_(periodMs) {}

TDbFeeder::~TDbFeeder() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TDbFeeder::Start(std::vector<std::string> files) {
  files_ = std::move(files);
  thread_ = std::thread([this] { Loop(); });
}

bool TDbFeeder::Pass(std::vector<std::string>* unsent) {
  if (!store_.Connected()) {
    try {
      store_.Connect();
      if (reported_) core::Log("Database reached again: sending the recordings");
      reported_ = false;
    } catch (const services::TDbError& e) {
      error_ = e.what();
      if (!reported_) core::Log("Database not reached (recording goes on locally): " + error_, core::LogKind::Warning);
      reported_ = true;
      if (unsent) *unsent = files_;
      return false;
    }
  }
  bool all = true;
  for (const auto& f : files_) {
    const auto r = PushRecording(store_, station_, f);
    sent_ += r.Sent;
    if (r.Ok) continue;
    all = false;
    error_ = r.Error;
    if (unsent) unsent->push_back(f);
    if (!store_.Connected()) {
      if (!reported_) core::Log("Database connection lost (recording goes on locally): " + error_, core::LogKind::Warning);
      reported_ = true;
      store_.Disconnect();
      if (unsent)
        for (const auto& rest : files_)
          if (rest != f && std::find(unsent->begin(), unsent->end(), rest) == unsent->end()) unsent->push_back(rest);
      return false;
    }
  }
  return all;
}

void TDbFeeder::Loop() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, std::chrono::milliseconds(periodMs_), [this] { return stop_; });
    if (stop_) break;
    lock.unlock();
    Pass(nullptr);
    lock.lock();
  }
}

bool TDbFeeder::Finish(double waitS) {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitS);
  for (;;) {
    unsent_.clear();
    if (Pass(&unsent_)) {
      error_.clear();
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace tarvio::app
