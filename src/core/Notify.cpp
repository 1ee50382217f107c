/*
 * Delivers typed events to subscribed handlers on the broadcasting thread. Each subscription is a
 * shared entry holding a token, a removed flag and the thread ids of its runs in progress.
 * Broadcast marks a run under the mutex, calls the handler unlocked, then unmarks it and wakes
 * waiters. Unsubscribe erases the entry and waits until no run remains on another thread.
 */
#include "core/Notify.h"

#include <algorithm>

#include "core/Log.h"

namespace tarvio::core {

TNotificationBus::Token TNotificationBus::Subscribe(Handler handler) {
  auto entry = std::make_shared<Entry>();
  entry->handler = std::move(handler);
  std::lock_guard lock(mutex_);
  entry->token = next_++;
  handlers_.push_back(std::move(entry));
  return handlers_.back()->token;
}

void TNotificationBus::Unsubscribe(Token token) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(handlers_.begin(), handlers_.end(), [token](const auto& e) { return e->token == token; });
  if (it == handlers_.end()) return;
  std::shared_ptr<Entry> entry = *it;
  handlers_.erase(it);
  entry->removed = true;
  const auto self = std::this_thread::get_id();
  // Runs on the calling thread may remain, so a handler that unsubscribes itself does not wait for
  // itself forever.
  finished_.wait(lock, [&] {
    return std::all_of(entry->running.begin(), entry->running.end(), [&](auto id) { return id == self; });
  });
}

void TNotificationBus::Broadcast(const TEvent& event) {
  std::vector<std::shared_ptr<Entry>> copy;
  {
    std::lock_guard lock(mutex_);
    // A snapshot: handlers subscribed during this broadcast are not called by it, and the shared
    // pointers keep erased entries alive.
    copy = handlers_;
  }
  const auto self = std::this_thread::get_id();
  for (auto& entry : copy) {
    {
      std::lock_guard lock(mutex_);
      if (entry->removed) continue;  // unsubscribed by an earlier handler of this broadcast
      entry->running.push_back(self);
    }
    try {
      entry->handler(event);
    } catch (const std::exception& e) {
      Log("A notification handler failed: " + std::string(e.what()), LogKind::Error);
    } catch (...) {
      Log("A notification handler failed", LogKind::Error);
    }
    {
      std::lock_guard lock(mutex_);
      auto& r = entry->running;
      r.erase(std::find(r.begin(), r.end(), self));
    }
    finished_.notify_all();
  }
}

TNotificationBus& Bus() {
  static TNotificationBus bus;
  return bus;
}

}  // namespace tarvio::core
