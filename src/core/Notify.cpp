#include "core/Notify.h"

#include <algorithm>

namespace tarvio::core {

TNotificationBus::Token TNotificationBus::Subscribe(Handler handler) {
  std::lock_guard lock(mutex_);
  const Token token = next_++;
  handlers_.emplace_back(token, std::make_shared<Handler>(std::move(handler)));
  return token;
}

void TNotificationBus::Unsubscribe(Token token) {
  std::lock_guard lock(mutex_);
  std::erase_if(handlers_, [token](const auto& h) { return h.first == token; });
}

void TNotificationBus::Broadcast(uint32_t message, intptr_t param1, intptr_t param2) {
  // Handlers run outside the lock so that one may subscribe or unsubscribe.
  std::vector<std::shared_ptr<Handler>> copy;
  {
    std::lock_guard lock(mutex_);
    copy.reserve(handlers_.size());
    for (auto& h : handlers_) copy.push_back(h.second);
  }
  const TNotification n{message, param1, param2};
  for (auto& h : copy) {
    try {
      (*h)(n);
    } catch (...) {
    }
  }
}

TNotificationBus& Bus() {
  static TNotificationBus bus;
  return bus;
}

}  // namespace tarvio::core
