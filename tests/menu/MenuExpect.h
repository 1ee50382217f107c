// The menu a reader holds equals the description it was laid out from,
// item by item.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/MenuItem.h"
#include "config/MenuList.h"
#include "sim/MenuImage.h"

namespace tarvio::test {

// For the first generation the title is passed whole through PaddedText. Otherwise the title holds
// two language texts split at '|', and each half is padded to TextLength on its own before the two
// are joined with '|'.
inline std::string Shown(const sim::TMenuDecl& d, const std::string& text) {
  if (d.Generation == 1) return sim::PaddedText(text, d.TextLength);
  const size_t bar = text.find('|');
  return sim::PaddedText(text.substr(0, bar), d.TextLength) + "|" +
         sim::PaddedText(text.substr(bar + 1), d.TextLength);
}

// Reports whether the bit is listed in the description's HcfBits, the bits the instrument's HCF
// table has set.
inline bool HcfSet(const sim::TMenuDecl& d, int bit) {
  return std::find(d.HcfBits.begin(), d.HcfBits.end(), bit) != d.HcfBits.end();
}

// The menu read equals the description item by item.
inline void ExpectMenuAsDeclared(const sim::TMenuDecl& d, const config::TMItemList& items, const sim::TMenuImage& image) {
  // MaxIndex is the last item index, one below the declared item count, and every item up to it
  // must have been read.
  EXPECT_EQ(items.MaxIndex(), static_cast<int>(d.Items.size()) - 1);
  EXPECT_EQ(items.ReadCount(), items.MaxIndex());
  for (const sim::TDeclItem& x : d.Items) {
    SCOPED_TRACE(std::to_string(x.Index) + " " + x.Title + " (line " + std::to_string(x.Line) + ")");
    const config::TMItem* it = items.Get(x.Index);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->Name, Shown(d, x.Title));
    EXPECT_EQ(it->Parent, x.Parent);
    EXPECT_EQ(it->Next, x.Next);
    EXPECT_EQ(it->FirstChild, x.FirstChild);
    EXPECT_EQ(it->DataIndex, x.DataIndex);
    EXPECT_EQ(it->Level, x.Level);
    EXPECT_EQ(it->FunctionType(), x.Type);
    // The low two bits of State must both be set on every item read.
    EXPECT_EQ(it->State & 3, 3u);
    // Items without a data record are checked only for their title, links, level and type; the
    // rights and value checks below need a data record.
    if (x.DataIndex < 0) continue;
    EXPECT_EQ(it->HCF, x.Hcf);
    EXPECT_EQ(it->SCF, x.Scf);
    EXPECT_EQ(it->AccessLevel(), config::LevelFromScf(x.Scf, d.ScfTable));
    // The PCCF right is set exactly when the item is not declared PCCF-locked.
    EXPECT_EQ((it->Rights & config::item_rights::Pccf) != 0, !x.PccfLocked);
    EXPECT_EQ((it->Rights & config::item_rights::Fcf) != 0, x.FcfSet);
    // HCF 255 counts as granted whatever the table holds; any other HCF needs its bit listed in
    // HcfBits.
    EXPECT_EQ((it->Rights & config::item_rights::Hcf) != 0, x.Hcf == 255 || HcfSet(d, x.Hcf));
    EXPECT_EQ((it->State & config::item_state::HasRs) != 0, !x.Rs.empty());
    EXPECT_EQ(it->FormatByte, x.Format);
    switch (config::FunctionGroup(x.Type)) {
      case config::TFnGroup::Numbers:
        // A packed number is compared as raw packed fields with ScaleMode 4. Otherwise ScaleMode
        // comes from the format byte and the declared value is converted through
        // ShownFromInstrument, while the min and max are compared as declared.
        if (x.Packed) {
          EXPECT_EQ(it->Number().ScaleMode, 4);
          EXPECT_EQ(it->Number().PackedValue, x.PackedValue);
          EXPECT_EQ(it->Number().PackedMin, x.PackedMin);
          EXPECT_EQ(it->Number().PackedMax, x.PackedMax);
        } else {
          EXPECT_EQ(it->Number().ScaleMode, config::ScaleModeOf(x.Format));
          EXPECT_FLOAT_EQ(it->Number().Value, config::ShownFromInstrument(it->Number().ScaleMode, static_cast<float>(x.Value)));
          EXPECT_FLOAT_EQ(it->Number().MinValue, static_cast<float>(x.Min));
          EXPECT_FLOAT_EQ(it->Number().MaxValue, static_cast<float>(x.Max));
        }
        break;
      case config::TFnGroup::Texts:
        EXPECT_EQ(it->Text().Text, x.Text);
        EXPECT_EQ(it->Text().TextLength, x.Text.size());
        EXPECT_EQ(it->Text().MinChar, x.MinChar);
        EXPECT_EQ(it->Text().MaxChar, x.MaxChar);
        break;
      case config::TFnGroup::CheckBoxes:
        EXPECT_EQ(it->Checks().Checked, x.Checked);
        EXPECT_EQ(it->Checks().EnabledRows, x.Rows);
        EXPECT_EQ(it->Checks().TitleChar, x.TitleChar);
        EXPECT_EQ(it->Checks().FirstRowChar, x.FirstRowChar);
        break;
      case config::TFnGroup::Lists: {
        const sim::TDeclList& list = d.Lists[static_cast<size_t>(x.List)];
        // ListRef is the list number with 0x80 added for a dynamic list, for example 0x82 for
        // dynamic list 2.
        EXPECT_EQ(it->List().ListRef, x.List | (list.Dynamic ? 0x80 : 0));
        EXPECT_EQ(it->List().Selected, x.Selected);
        ASSERT_EQ(it->List().Entries.size(), list.Entries.size());
        for (size_t i = 0; i < list.Entries.size(); ++i) {
          const auto& e = list.Entries[i];
          EXPECT_EQ(it->List().Entries[i].Text, Shown(d, e.Text));
          // In the first generation the tag is the entry value. In the second, a dynamic list puts
          // the condition in the high byte and a static list uses 0xFF00, so condition 2 with
          // value 3 gives 0x0203.
          uint32_t tag = d.Generation == 1 ? e.Value : (list.Dynamic ? e.Condition * 256u : 0xFF00u) + e.Value;
          // A dynamic entry is also marked enabled when its condition is 255 or the image offers
          // that condition.
          if (list.Dynamic && (e.Condition == 255 || image.ConditionOffered(e.Condition))) tag |= config::kEntryEnabled;
          EXPECT_EQ(it->List().Entries[i].Tag, tag) << "entry " << i;
        }
        break;
      }
      default: break;
    }
  }
}

}  // namespace tarvio::test
