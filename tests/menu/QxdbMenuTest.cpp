// The shipped description database against the simulated instruments: the
// off-line menu of every shipped instrument that has a menu equals the menu
// read from it over a pseudo-terminal, and generating it again from the
// instrument gives the shipped description.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "TempDir.h"
#include "config/CommMenuMemory.h"
#include "config/MenuReader.h"
#include "config/NumberText.h"
#include "config/Qxdb.h"
#include "config/QxdbMenu.h"
#include "link/QXComm.h"
#include "sim/SimLine.h"

namespace tarvio::test {
namespace {

// Each `.prof` file whose loaded profile has a non-empty menu becomes one test parameter, named by
// its file stem. Directory iteration order is unspecified, so sorting keeps test names and run
// order the same from run to run.
std::vector<std::string> ProfilesWithMenu() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles"))
    if (e.path().extension() == ".prof" && !sim::LoadProfile(e.path().string()).menu.empty())
      out.push_back(e.path().stem().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Prints raw with no indent, so two menus compare as exact serialized text and formatting
// whitespace cannot hide or cause a difference.
std::string MenuXml(pugi::xml_node menu) {
  std::ostringstream s;
  menu.print(s, "", pugi::format_raw);
  return s.str();
}

class ShippedOfflineMenu : public ::testing::TestWithParam<std::string> {};

TEST_P(ShippedOfflineMenu, EqualsTheMenuReadFromTheInstrument) {
  sim::TSimLine line;
  const auto profile = sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/" + GetParam() + ".prof");
  line.AddInstrument(profile, profile.address);
  ASSERT_EQ(line.Start({false, "", ""}), 0);
  link::TQXComm comm;
  // The connection goes through the simulated line's pseudo-terminal at the profile's address, so
  // the menu is read over the real link code.
  ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, profile.address, link::TDeviceMode::Standard), 0)
      << comm.LastError();
  config::TCommMenuMemory memory(comm);
  config::TMenuReader reader(memory);
  reader.Base().SetPauseMs(0);
  config::StartMenuReading(reader, memory);
  reader.SetIdentification(comm.Identification());
  ASSERT_TRUE(reader.ReadWholeMenu());

  config::TQxdb db;
  ASSERT_TRUE(db.Load(std::string(TARVIO_SOURCE_DATA_DIR) + "/QXDB.xml"));
  // The identification the instrument reported picks the device entry; without a device, the
  // offline menu below has nothing to load.
  const config::TQxdbData data = db.FindDevice(comm.Identification());
  ASSERT_TRUE(data.Device) << "no device for \"" << comm.Identification() << "\"";
  config::TFixedMenuHost host;
  host.SourceKind = config::TMenuSource::Offline;
  config::TMItemList offline(&host);
  ASSERT_TRUE(config::LoadOfflineMenu(data, offline));

  const config::TMItemList& read = reader.Items();
  // Both lists must end at the same index; the loop then walks the read list item by item and
  // requires the same gaps in both.
  EXPECT_EQ(offline.MaxIndex(), read.MaxIndex());
  for (int i = 0; i <= read.MaxIndex(); ++i) {
    const config::TMItem* r = read.Get(i);
    const config::TMItem* o = offline.Get(i);
    SCOPED_TRACE("item " + std::to_string(i) + (r ? " " + r->Name : ""));
    ASSERT_EQ(o != nullptr, r != nullptr);
    if (!r) continue;
    EXPECT_EQ(o->Name, r->Name);
    EXPECT_EQ(o->FunctionType(), r->FunctionType());
    EXPECT_EQ(o->Parent, r->Parent);
    EXPECT_EQ(o->Next, r->Next);
    EXPECT_EQ(o->FirstChild, r->FirstChild);
    EXPECT_EQ(o->Level, r->Level);
    EXPECT_EQ(o->DataIndex, r->DataIndex);
    // Groups carry only structure, so their value fields are not compared.
    if (r->IsGroup()) continue;
    EXPECT_EQ(o->HCF, r->HCF);
    EXPECT_EQ(o->SCF, r->SCF);
    switch (config::FunctionGroup(r->FunctionType())) {
      case config::TFnGroup::Numbers:
        // Limits are compared as their shown text, so floats that differ only below the displayed
        // precision still match.
        EXPECT_EQ(config::NumberText(o->Number().MinValue), config::NumberText(r->Number().MinValue));
        EXPECT_EQ(config::NumberText(o->Number().MaxValue), config::NumberText(r->Number().MaxValue));
        break;
      case config::TFnGroup::Texts:
        EXPECT_EQ(o->Text().MinChar, r->Text().MinChar);
        EXPECT_EQ(o->Text().MaxChar, r->Text().MaxChar);
        break;
      case config::TFnGroup::Lists:
        // Sizes are asserted first so the entry loop cannot index past the end of the offline
        // list.
        ASSERT_EQ(o->List().Entries.size(), r->List().Entries.size());
        for (size_t e = 0; e < r->List().Entries.size(); ++e) EXPECT_EQ(o->List().Entries[e].Text, r->List().Entries[e].Text);
        break;
      default: break;
    }
  }

  // Generated afresh from the instrument, the description is the shipped one.
  pugi::xml_document fresh;
  // Generating into a fresh Device node and comparing only its Menu and MaxMenuIndex children with
  // the shipped entry detects a stale database without caring about its other children.
  pugi::xml_node device = fresh.append_child("Device");
  ASSERT_TRUE(config::GenerateOfflineMenu(reader, device));
  EXPECT_EQ(MenuXml(device.child("Menu")), MenuXml(data.Device.child("Menu")))
      << "data/QXDB.xml is out of date: run tools/regen-qxdb.sh";
  EXPECT_STREQ(device.child("MaxMenuIndex").text().get(), data.Device.child("MaxMenuIndex").text().get());
}

std::string ProfileName(const ::testing::TestParamInfo<std::string>& p) { return p.param; }
INSTANTIATE_TEST_SUITE_P(Profiles, ShippedOfflineMenu, ::testing::ValuesIn(ProfilesWithMenu()), ProfileName);

// Saving a read menu into a working database whose menu for the
// instrument comes from a longer prefix: a new device named by the first 19
// characters, the session's own after the reload; saving again writes into
// it instead of adding another.
TEST(SaveMenuToQxdb, NewDeviceFoundAfterTheReload) {
  sim::TSimLine line;
  const auto profile = sim::LoadProfile(std::string(TARVIO_SOURCE_DATA_DIR) + "/profiles/thermometer.prof");
  line.AddInstrument(profile, profile.address);
  ASSERT_EQ(line.Start({false, "", ""}), 0);
  link::TQXComm comm;
  ASSERT_EQ(comm.Connect(line.Path(), 9600, true, 0, profile.address, link::TDeviceMode::Standard), 0);
  config::TCommMenuMemory memory(comm);
  config::TMenuReader reader(memory);
  reader.Base().SetPauseMs(0);
  config::StartMenuReading(reader, memory);
  reader.SetIdentification(comm.Identification());

  TTempDir dir;
  // The database holds one device whose QXID is the identification's first 22 characters, with a
  // single OLD item, so lookup finds a menu but not a device of the session's own.
  const std::string file = dir.Write("QXDB.xml", "<QXDB><Device QXID=\"" + comm.Identification().substr(0, 22) +
                                                     "\"><Menu><I0001 Name=\"OLD\"/></Menu></Device></QXDB>");
  config::TQxdb db;
  ASSERT_TRUE(db.Load(file));
  config::TQxdbData data = db.FindDevice(comm.Identification());
  ASSERT_TRUE(data.Menu);    // from the 22-character device
  ASSERT_FALSE(data.Device); // which is not the session's own
  std::string error;
  // The first save has no device of its own to write into, so it adds one.
  ASSERT_TRUE(config::SaveMenuToQxdb(db, reader, data, false, {}, &error)) << error;
  ASSERT_TRUE(data.Device);
  // The name is the identification padded with three spaces and cut to 19 characters; a
  // 17-character identification gives those 17 plus two spaces.
  EXPECT_EQ(std::string(data.Device.attribute("QXID").value()), (comm.Identification() + "   ").substr(0, 19));
  EXPECT_TRUE(data.Device.child("Menu").child("I0001"));
  EXPECT_STREQ(data.Device.child("MaxMenuIndex").text().get(), std::to_string(reader.Items().MaxIndex()).c_str());
  // The new device does not displace the 22-character one as the best match for the menu.
  EXPECT_EQ(std::string(data.Menu.parent().attribute("QXID").value()).size(), 22u);  // still scores highest
  ASSERT_TRUE(config::SaveMenuToQxdb(db, reader, data, false, {}, &error)) << error;
  // Exactly two devices after the second save shows it wrote into the device added by the first
  // save.
  EXPECT_EQ(db.Root().select_nodes("Device").size(), 2u);
}

}  // namespace
}  // namespace tarvio::test
