// The port's drain is bounded: output that does not move (stuck flow
// control) ends in ETIMEDOUT instead of holding the port lock for ever.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "platform/SerialPort.h"

namespace tarvio::test {
namespace {

TEST(Drain, AQueueThatDoesNotMoveEndsInATimeOut) {
  using Clock = std::chrono::steady_clock;
  struct {
    const char* name;
    int emptyAfter;  // polls until the queue is empty; -1 never
    int result;
  } cases[] = {{"already empty", 0, 0}, {"empties on the way", 3, 0}, {"stuck", -1, ETIMEDOUT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int polls = 0;
    const auto start = Clock::now();
    const int result = platform::WaitForOutputQueue(
        [&] { return c.emptyAfter >= 0 && polls++ >= c.emptyAfter ? size_t{0} : size_t{16}; }, 9600, 150);
    EXPECT_EQ(result, c.result);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace tarvio::test
