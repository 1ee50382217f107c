// The simulated data logger's profile line and conversation files: what
// they accept and how they name what is wrong.
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/Conversation.h"
#include "sim/RtcLog.h"

namespace tarvio::sim {
namespace {

// Checks that ParseRtcSetup accepts three well-formed logger lines and rejects each malformed one
// with an exception whose message contains the listed fragment. Each case pairs a line with a
// fragment, and nullptr marks a line that must parse. The last part puts a bad rtc line inside a
// profile and expects the file name and line number in front of the reason.
TEST(SimRtcSpec, Table) {
  struct TCase {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"lengths 10", nullptr},
      {"values 100 channels=5 period=3 equal=4 back=20 nan=7 start=2030-12-31T23:59:50", nullptr},
      {"numbers 10 block-lines=1049 bad-checksum=1 bad-stamp=2", nullptr},
      {"", "rtc needs"},
      {"lengths", "rtc needs"},
      {"octal 10", "protocol must be"},
      {"lengths ten", "RECORDS needs a number"},
      {"lengths 10 channels=0", "channel mask"},
      {"lengths 10 channels=12345", "channel mask"},
      {"lengths 10 period=0", "period"},
      {"lengths 10 start=2030-13-01T00:00:00", "start needs"},
      {"lengths 10 block-lines=19", "block-lines"},
      {"lengths 10 colour=red", "unknown"},
      {"lengths 10 equal", "KEY=VALUE"},
  };
  for (const auto& c : cases) {
    if (!c.error) {
      EXPECT_NO_THROW(ParseRtcSetup(c.text)) << c.text;
      continue;
    }
    // Messages are matched by substring, so the test still holds if the parser adds detail around
    // the fragment.
    try {
      ParseRtcSetup(c.text);
      // Reached only when the parser did not throw, which for an error case is a failure.
      ADD_FAILURE() << c.text << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.text << ": " << e.what();
    }
  }
  // In a profile the reason comes with the file and line.
  try {
    // The rtc setting sits on the profile's second line, so the message must carry "p.prof:2:"
    // before the rtc period reason.
    ParseProfile("identification = X\nrtc = lengths 10 period=0\n", "p.prof");
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("p.prof:2: rtc period"), std::string::npos) << e.what();
  }
}

TEST(SimConversation, StepsAndNumbers) {
  // The comment line is skipped, which leaves two steps. Each step's leading number is its delay
  // in ms, and a written \r becomes a carriage return byte. The braced placeholder is replaced by
  // a number with two decimals, so step 1 at time 3.0 gives ">21.50 degC\r".
  const auto c = TConversation::Parse("# comment\n0 #02\\r\n15 >{constant 21.5 0 1 2} degC\\r\n", "c.conv");
  ASSERT_EQ(c.Steps(), 2u);
  EXPECT_EQ(c.AfterMs(1), 15u);
  EXPECT_EQ(c.Bytes(0, 0), "#02\r");
  EXPECT_EQ(c.Bytes(1, 3.0), ">21.50 degC\r");
  // Rejected inputs: empty text, a non-numeric delay, a delay with no bytes, a placeholder with
  // one argument, an unknown function name, and an unclosed brace.
  for (const char* bad : {"", "x #02", "10", "10 {sine 1}", "10 {wobble 1 2 3 1}", "10 {sine 1 2 3 1"}) {
    EXPECT_THROW(TConversation::Parse(bad, "c.conv"), std::runtime_error) << bad;
  }
}

}  // namespace
}  // namespace tarvio::sim
