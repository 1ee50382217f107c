// An instrument link without a line: values come from a table, and a test
// can make the instrument silent or failing.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "link/Connection.h"
#include "link/QXComm.h"
#include "measure/Session.h"

namespace tarvio::test {

// Tests switch the public atomics from their own thread while a session thread calls the link, and
// the mutex guards the strings and tables.
class TFakeLink : public tarvio::measure::TInstrumentLink {
 public:
  explicit TFakeLink(std::string port = "/dev/fake0", std::string identity = "QX FAKE 0001 meter        ")
      : identity_(std::move(identity)) {
    params_.port = std::move(port);
  }
  explicit TFakeLink(const tarvio::measure::TLinkParams& params) : TFakeLink(params.port) { params_ = params; }
  const tarvio::measure::TLinkParams& Params() const override { return params_; }
  // The link counts as connected exactly when it is not silent.
  bool Connected() const override { return !silent; }
  std::string Identity() const override {
    std::lock_guard lock(mutex_);
    return identity_;
  }
  void SetIdentity(std::string id) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(id);
  }
  // Every call is counted. When not silent, the success tick is stamped so the session sees a
  // recent answer.
  bool Identify() override {
    ++identifies;
    if (silent) return false;
    lastSuccess_ = link::TickMs();
    return true;
  }
  uint32_t LastSuccessTick() const override { return lastSuccess_; }
  // throwOnRead is checked before silent, so a throwing link throws even when silent. A name with
  // no text set reads as "1.0", with fixed status bytes.
  int32_t ReadValue(const std::string& name, tarvio::measure::TRawValue& out) override {
    ++reads;
    if (throwOnRead) throw link::EQXCommError("line broke", 1, throwCode);
    if (silent) return 0x20001;
    lastSuccess_ = link::TickMs();
    std::lock_guard lock(mutex_);
    const auto it = texts_.find(name);
    out.text = it != texts_.end() ? it->second : "1.0";
    out.time = tarvio::measure::NowDays();
    out.status = 0x12;
    out.status2 = 0x34;
    return 0;
  }
  void SetText(const std::string& name, std::string text) {
    std::lock_guard lock(mutex_);
    texts_[name] = std::move(text);
  }
  std::vector<std::string> ValueNames() override {
    std::lock_guard lock(mutex_);
    return names_;
  }
  void SetNames(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    names_ = std::move(names);
  }
  void ForgetValueNames() override { ++forgets; }
  std::string LastError() const override { return silent ? "no answer" : ""; }

  std::atomic<bool> silent{false};
  std::atomic<bool> throwOnRead{false};
  std::atomic<int32_t> throwCode{0x2000D};
  std::atomic<int> reads{0}, identifies{0}, forgets{0};

 private:
  tarvio::measure::TLinkParams params_;
  mutable std::mutex mutex_;
  std::string identity_;
  std::map<std::string, std::string> texts_;
  std::vector<std::string> names_{"1X", "1x", "2x"};
  // The tick starts at construction, so a new link looks recently successful.
  std::atomic<uint32_t> lastSuccess_{link::TickMs()};
};

// A tapped line: what a test feeds goes into the capture buffer at the
// next read.
class TTapLink : public TFakeLink {
 public:
  // The capture buffer is cleared once at construction so each tap starts empty.
  explicit TTapLink(const tarvio::measure::TLinkParams& p) : TFakeLink(p) { buffer_.Clear(); }
  link::TTapBuffer* TapBuffer() override { return &buffer_; }
  // The bytes fed since the last read move into the buffer with the current time, leaving nothing
  // pending. With failing set, the error code is returned even though the bytes were still added.
  int32_t ReadTap() override {
    std::lock_guard lock(mutex_);
    buffer_.Add(std::exchange(pending_, {}), tarvio::measure::NowDays());
    return failing ? 0x10003 : 0;
  }
  void Feed(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    pending_ += bytes;
  }
  std::atomic<bool> failing{false};

 private:
  std::mutex mutex_;
  std::string pending_;
  link::TTapBuffer buffer_;
};

}  // namespace tarvio::test
