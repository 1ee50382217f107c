// Text items and channel values against the simulator.
#include <gtest/gtest.h>

#include <thread>

#include "SimFixture.h"

namespace tarvio::test {
namespace {

using link::TCode;
using link::ToInt;
using link::TQXComm;

// Fixture for one simulated instrument at address 1, built from profile text and reached through a
// link connected at 9600 baud in standard mode.
class ItemsTest : public SimLineTest {
 protected:
  void Start(const std::string& profileText) {
    line.AddInstrument(sim::ParseProfile(profileText, "items.prof"), 1);
    ASSERT_EQ(line.Start({}), 0);
    ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, 1, link::TDeviceMode::Standard), 0);
    // Clears what the connection sent, so request counts and Requests() see only what each test
    // itself sends.
    line.ClearTranscript();
  }
  TQXComm comm;
};

TEST_F(ItemsTest, SelectedItemIsReadAgainWithoutSelecting) {
  Start("identification = QX ITEMS\nitem 1X = 0 12.5\nitem 2M = abc  \n");
  std::string text;
  ASSERT_EQ(comm.Items().Read("1X", text, false), 0);
  EXPECT_EQ(text, "12.5");
  ASSERT_EQ(comm.Items().Read("1X", text, false), 0);
  EXPECT_EQ(line.CountRequests("#991X"), 1u);
  // Three requests in all, with 1X selected only once: the second read is sent without a new
  // selection.
  EXPECT_EQ(Requests().size(), 3u);
  ASSERT_EQ(comm.Items().Read("2M", text, false), 0);
  EXPECT_EQ(text, "abc");
  // An item the instrument does not have fails the switch, and LastItem() is emptied, so the link
  // keeps no selection from a failed switch.
  EXPECT_EQ(comm.Items().Read("7Q", text, false), ToInt(TCode::SwitchFailed));
  EXPECT_EQ(comm.Items().LastItem(), "");
}

TEST_F(ItemsTest, DisplayStatusForms) {
  struct {
    std::string item;
    std::string text;
    uint8_t flags;
  } cases[] = {
      {"5@12.5", "12.5", 5},
      {"3A-1.0", "-1.0", 3 + 16},
      {"12.5", "12.5", 0},          // third character is a digit: no status
      {"P 7.25", "7.25", 0x2A},     // second form: the status comes from "#996X"
  };
  // Each case gets its own simulated line and link, so the display flags of one case cannot carry
  // into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    sim::TSimLine l;
    l.AddInstrument(sim::ParseProfile("identification = QX ITEMS\ndisplay-status = 2A\nitem 1X = " + c.item + "\n",
                                      "d"),
                    1);
    ASSERT_EQ(l.Start({}), 0);
    TQXComm c2;
    ASSERT_EQ(c2.Connect(l.Path(), 9600, true, 0, 1, link::TDeviceMode::Standard), 0);
    std::string text;
    ASSERT_EQ(c2.Items().Read("1X", text, false), 0);
    EXPECT_EQ(text, c.text);
    // With "3A-1.0" the flags are 3 + 16, so a letter status adds 16 to its digit. With "P 7.25"
    // the flags are the profile's display-status 2A, which arrives through the "#996X" request.
    EXPECT_EQ(c2.Items().DisplayFlags(), c.flags);
  }
}

TEST_F(ItemsTest, ChannelListIsReadOnceForSeveralChannels) {
  Start("identification = QX LIST\nitem 4X = 10003\nitem 1x = 1.0\nitem 2x = 2.0\nitem 3x = 3.0\nitem 9x = 9.9\n");
  std::vector<std::string> channels;
  comm.Items().ReadChannels(channels);
  EXPECT_EQ(channels, (std::vector<std::string>{"1x", "2x", "3x", "9x"}));
  // The 4X item is present, so ReadChannels() turns list mode on.
  EXPECT_TRUE(comm.Items().ListMode());
  std::string a, b, nine;
  ASSERT_EQ(comm.Items().Read("2x", a, false), 0);
  ASSERT_EQ(comm.Items().Read("3x", b, false), 0);
  EXPECT_EQ(a, "2.0");
  EXPECT_EQ(b, "3.0");
  // Both channel values come from a single "#997W" list reply.
  EXPECT_EQ(line.CountRequests("#997W"), 1u);
  // Channel 9 is never in the list: it is read on its own.
  ASSERT_EQ(comm.Items().Read("9x", nine, false), 0);
  EXPECT_EQ(nine, "9.9");
}

// Values from the cached list are as old as the list, and an instrument
// that stopped answering leaves no cached values behind.
TEST_F(ItemsTest, ListValuesKeepTheListsTimeAndFailWithTheInstrument) {
  Start("identification = QX LIST\nitem 1X = 5.0\nitem 4X = 0002\nitem 1x = 1.0\nitem 2x = 2.0\n");
  std::vector<std::string> channels;
  comm.Items().ReadChannels(channels);
  std::string text;
  ASSERT_EQ(comm.Items().Read("1x", text, false), 0);
  const auto listTime = comm.Items().LastReadTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(comm.Items().Read("2x", text, false), 0);
  // After a 30 ms pause, a value taken from the cached list still reports the time of the list
  // read, not the time of this call.
  EXPECT_EQ(comm.Items().LastReadTime(), listTime);

  line.Faults().Add({sim::TFaultKind::Silence, 0, "", 0});
  EXPECT_EQ(comm.Items().Read("1X", text, false), ToInt(TCode::NoAnswer));
  // Once the instrument is silent, list channels fail too and leave the text empty, rather than
  // serving old cached values.
  EXPECT_NE(comm.Items().Read("1x", text, false), 0);
  EXPECT_NE(comm.Items().Read("2x", text, false), 0);
  EXPECT_EQ(text, "");
}

// A read refused with '?' may mean the instrument lost its selection: the
// next read selects the item again.
TEST_F(ItemsTest, ARefusedReadSelectsTheItemAgain) {
  Start("identification = QX ITEMS\nitem 1X = 0 12.5\n");
  std::string text;
  ASSERT_EQ(comm.Items().Read("1X", text, false), 0);
  // One '?' reply to the next "#99" request.
  line.Faults().Add({sim::TFaultKind::Question, 0, "#99", 1});
  EXPECT_EQ(comm.Items().Read("1X", text, false), ToInt(TCode::ValueReadFailed));
  ASSERT_EQ(comm.Items().Read("1X", text, false), 0);
  EXPECT_EQ(text, "12.5");
  // Two selections of 1X: the one at the start and the one after the refused read.
  EXPECT_EQ(line.CountRequests("#991X"), 2u);
}

TEST_F(ItemsTest, RefusedListSwitchesToSingleReads) {
  Start("identification = QX LIST\nitem 4X = 0002\nitem 1x = 1.0\nitem 2x = 2.0\n");
  std::vector<std::string> channels;
  comm.Items().ReadChannels(channels);
  line.Faults().Add({sim::TFaultKind::Question, 0, "#997W", 1});
  std::string text;
  ASSERT_EQ(comm.Items().Read("1x", text, false), 0);
  EXPECT_EQ(text, "1.0");
  // The refused list switches the link to single reads for good, so "#997W" is never sent again.
  EXPECT_FALSE(comm.Items().ListMode());
  ASSERT_EQ(comm.Items().Read("2x", text, false), 0);
  EXPECT_EQ(text, "2.0");
  EXPECT_EQ(line.CountRequests("#997W"), 1u);
}

TEST_F(ItemsTest, WithoutChannelConfigurationTheChannelsAreProbed) {
  // The profile has no 4X item, so the channels are found by probing each one in turn.
  Start("identification = QX PROBE\nitem 1x = 1.0\nitem 2x = 2.0\n");
  std::vector<std::string> channels;
  comm.Items().ReadChannels(channels);
  EXPECT_EQ(channels, (std::vector<std::string>{"1x", "2x"}));
  EXPECT_FALSE(comm.Items().ListMode());
  EXPECT_EQ(log.Count("Available channels: 1x, 2x"), 1u);
}

TEST_F(ItemsTest, BackgroundDoesNotWaitForABusyConnection) {
  Start("identification = QX BUSY\nitem 1X = 0 1.0\n");
  std::string text;
  ASSERT_EQ(comm.Items().Read("1X", text, false), 0);
  // A foreground read holds the item lock while the instrument is slow.
  line.Faults().Add({sim::TFaultKind::Delay, 300, "#99", 1});
  std::thread foreground([&] {
    std::string value;
    EXPECT_EQ(comm.Items().Read("1X", value, false), 0);
  });
  // Waits 100 ms so that the foreground read already holds the lock when the background read below
  // starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Had the background waited, it would have had its turn after the
  // foreground and succeeded.
  EXPECT_EQ(comm.Items().Read("1X", text, true), ToInt(TCode::LockFailed));
  foreground.join();
  // Once the foreground read has finished, a background read gets the lock and succeeds.
  EXPECT_EQ(comm.Items().Read("1X", text, true), 0);
}

}  // namespace
}  // namespace tarvio::test
