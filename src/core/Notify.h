// The notification bus: what the windows of a desktop program learn by
// broadcast messages, the libraries here publish as typed events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvio::core {

// Message numbers, kept as the program has always used them.
namespace Msg {
constexpr uint32_t ConnectionStatus = 0x84F;  // a connection's status changed
constexpr uint32_t SessionChanged = 0x850;    // p1: 1 identity, 2 menu reload begins, 3 done, 4 parameters
constexpr uint32_t MenuProgress = 0x851;      // background menu-reading progress
constexpr uint32_t DefaultsRestored = 0x852;  // instrument defaults restored
constexpr uint32_t ReadProgress = 0x853;      // long serial read progress
}  // namespace Msg

struct TNotification {
  uint32_t message = 0;
  intptr_t param1 = 0;
  intptr_t param2 = 0;
};

// Subscribers are called synchronously on the sender's thread and must not
// block; a window front end queues to its own thread. A subscriber that
// throws is skipped, as a window that fails is skipped.
class TNotificationBus {
 public:
  using Handler = std::function<void(const TNotification&)>;
  using Token = uint64_t;

  Token Subscribe(Handler handler);
  void Unsubscribe(Token token);
  void Broadcast(uint32_t message, intptr_t param1 = 0, intptr_t param2 = 0);

 private:
  std::mutex mutex_;
  Token next_ = 1;
  std::vector<std::pair<Token, std::shared_ptr<Handler>>> handlers_;
};

TNotificationBus& Bus();

// Keeps a subscription for the lifetime of the object.
class TSubscription {
 public:
  TSubscription(TNotificationBus& bus, TNotificationBus::Handler handler)
      : bus_(bus), token_(bus.Subscribe(std::move(handler))) {}
  ~TSubscription() { bus_.Unsubscribe(token_); }
  TSubscription(const TSubscription&) = delete;
  TSubscription& operator=(const TSubscription&) = delete;

 private:
  TNotificationBus& bus_;
  TNotificationBus::Token token_;
};

}  // namespace tarvio::core
