// An in-process serial port: every write goes to a responder whose answer
// the next reads return; nothing waits for a device. With it the link runs
// against a scripted instrument, or a byte buffer a fuzzer made, without a
// pseudo-terminal. A read returns what is queued; an empty queue is a
// read time-out that has already passed.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SerialPort.h"

namespace tarvio::platform {

// The line between a fake port and the test: shared by both.
class TFakeLine {
 public:
  // Gets the bytes a request frame wrote and returns the reply bytes.
  using TResponder = std::function<std::string(const std::string& request)>;

  void SetResponder(TResponder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // Bytes the next reads return, as if the instrument had sent them.
  void Feed(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    input_ += bytes;
  }
  // The request frames written so far.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Forgets the request frames written so far (a long run over one line).
  void ClearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  friend class TFakeSerialPort;
  mutable std::mutex mutex_;
  TResponder responder_;
  std::string input_;
  std::vector<std::string> requests_;
  TLineSettings line_;
};

class TFakeSerialPort final : public ISerialPort {
 public:
  explicit TFakeSerialPort(std::shared_ptr<TFakeLine> line) : line_(std::move(line)) {}

  int Open(const std::string&) override {
    open_ = true;
    return 0;
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  int SetLine(const TLineSettings& line, bool& parityUnavailable) override {
    parityUnavailable = false;
    std::lock_guard lock(line_->mutex_);
    line_->line_ = line;
    return 0;
  }
  int GetLine(TLineSettings& line) override {
    std::lock_guard lock(line_->mutex_);
    line = line_->line_;
    return 0;
  }
  void SetTimeouts(const TReadTimeouts&, const TWriteTimeouts&) override {}
  int Read(uint8_t* buffer, size_t count, size_t& got, const TReplyComplete&) override {
    std::lock_guard lock(line_->mutex_);
    got = std::min(count, line_->input_.size());
    std::memcpy(buffer, line_->input_.data(), got);
    line_->input_.erase(0, got);
    return 0;
  }
  int Write(const uint8_t* data, size_t count, size_t& written) override {
    const std::string request(reinterpret_cast<const char*>(data), count);
    TFakeLine::TResponder responder;
    {
      std::lock_guard lock(line_->mutex_);
      line_->requests_.push_back(request);
      responder = line_->responder_;
    }
    if (responder) line_->Feed(responder(request));
    written = count;
    return 0;
  }
  int Purge(bool, bool input) override {
    std::lock_guard lock(line_->mutex_);
    if (input) line_->input_.clear();
    return 0;
  }
  int Drain() override { return 0; }
  size_t InputWaiting() override {
    std::lock_guard lock(line_->mutex_);
    return line_->input_.size();
  }
  size_t OutputWaiting() override { return 0; }

 private:
  std::shared_ptr<TFakeLine> line_;
  bool open_ = false;
};

}  // namespace tarvio::platform
