// The RS overview's lines: the flag texts in their order with the channel
// naming of the instrument, the direction and value-type texts.
#include <gtest/gtest.h>

#include "config/RsDb.h"
#include "config/RsOverview.h"

namespace tarvio::config {
namespace {

TEST(RsOverview, ChannelsAreLetteredNamedOrNumberedByTheInstrumentsNaming) {
  const uint32_t channels = 0x1 | 0x2 | 0x10 | 0x100;  // channels 1, 2, 5, 9
  EXPECT_EQ(FlagTexts(channels, 1), (std::vector<std::string>{"channel A (bit 0)", "channel B (bit 1)",
                                                              "channel E (bit 4)", "channel 9 (bit 8)"}));
  EXPECT_EQ(FlagTexts(channels, 2), (std::vector<std::string>{"channel I (bit 0)", "channel U (bit 1)",
                                                              "channel 5 (bit 4)", "channel 9 (bit 8)"}));
  EXPECT_EQ(FlagTexts(0x1, 0), (std::vector<std::string>{"channel 1 (bit 0)"}));
  // Always and HCF before the channels, the special conditions after.
  const auto all = FlagTexts(RsFlag::Always | RsFlag::Hcf | RsFlag::Special101 | 0x4, 0);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], "always");
  EXPECT_EQ(all[1], "HCF");
  EXPECT_EQ(all[2], "channel 3 (bit 2)");
}

TEST(RsOverview, TheLineJoinsCodeFlagsDirectionTextAndValueType) {
  TRsFunction f;
  f.Code = "1X";
  f.Types = RsType::Out | RsType::Decimal;
  f.TextA = {"hodnota", "value"};
  EXPECT_EQ(RsLine(f, RsFlag::Always, 0, 1), "1X, always, read, value, decimal number");
  EXPECT_EQ(RsLine(f, RsFlag::Always, 0, 0), "1X, always, read, hodnota, decimal number");
  f.Types = RsType::Run | RsType::Out;
  f.TextA = {"", ""};
  EXPECT_EQ(RsLine(f, 0, 0, 1), "1X, run and read");
  f.Types = RsType::In | RsType::Out | RsType::Choice;
  EXPECT_EQ(RsLine(f, 0, 0, 1), "1X, write, choice");
}

}  // namespace
}  // namespace tarvio::config
