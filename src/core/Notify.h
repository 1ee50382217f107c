// The notification bus: what the windows of a desktop program learn by
// broadcast messages, the libraries here publish as typed events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tarvio::core {

// The events. The comment of each names the window message number it
// stands for in the desktop program (0x84F..0x853).
namespace Event {

// 0x84F: a connection's status changed.
struct ConnectionStatusChanged {
  std::string connection;  // the connection as its log lines name it: "port:address"
  uint8_t status = 0;      // 0 disconnected, 1 connected, 2 not responding
};

// 0x850: a session changed.
enum class TSessionChange : uint8_t {
  Identity = 1,          // the instrument was identified again
  MenuReloadBegins = 2,  // the menu is about to be emptied and read again
  MenuReloadDone = 3,
  MenuParameters = 4,    // menu parameters changed
};
struct SessionChanged {
  int32_t sessionId = 0;
  TSessionChange what = TSessionChange::Identity;
};

// 0x851: background menu-reading progress of a session. nextToRead is 0
// when a pass over the menu is over.
struct MenuProgress {
  int32_t sessionId = 0;
  int32_t maxIndex = 0;
  int32_t nextToRead = 0;
};

// 0x852: the instrument's defaults were restored.
struct DefaultsRestored {
  int32_t sessionId = 0;
};

// 0x853: progress of a long serial read.
struct ReadProgress {
  int64_t done = 0;   // bytes read so far
  int64_t total = 0;  // bytes expected, 0 when unknown
};

}  // namespace Event

using TEvent = std::variant<Event::ConnectionStatusChanged, Event::SessionChanged, Event::MenuProgress,
                            Event::DefaultsRestored, Event::ReadProgress>;

// Handlers are called synchronously on the broadcasting thread, in the
// order they subscribed, and must not block: a window front end queues to
// its own thread. A handler that throws is logged and the broadcast goes on
// with the next one, as a window that fails is skipped.
//
// Lock rule: mutex_ guards handlers_ and every entry's running list; it is
// never held while a handler runs, so a handler may subscribe, unsubscribe
// (itself too) or broadcast.
class TNotificationBus {
 public:
  using Handler = std::function<void(const TEvent&)>;
  using Token = uint64_t;

  Token Subscribe(Handler handler);
  // After Unsubscribe returns, the handler runs no more and no run of it is
  // left on another thread: it waits for those. A run on the calling thread
  // (Unsubscribe called from inside the handler, or from a handler further
  // down the same broadcast) is not waited for, as it is the caller itself.
  void Unsubscribe(Token token);
  void Broadcast(const TEvent& event);

 private:
  struct Entry {
    Token token = 0;
    Handler handler;
    bool removed = false;
    std::vector<std::thread::id> running;  // one element per run in progress
  };
  std::mutex mutex_;
  std::condition_variable finished_;  // a run of some handler ended
  Token next_ = 1;
  std::vector<std::shared_ptr<Entry>> handlers_;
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
