// Configuration files (.qxx): checked, imported into a small menu with
// tables (on an instrument and off-line), written again and compared; the
// same bytes as a table CSV. Whatever the file holds, the menu keeps its
// invariants and the file written afterwards reads back.
#include <cstdlib>

#include "FuzzSupport.h"
#include "config/ConfigFile.h"
#include "core/Errors.h"

namespace {

using namespace tarvio;

// 1 KONFIG -> 2 LIM 1 (number -100..100), 3 TYP (dynamic list of 3),
//             4 JEDN (text), 5 DNY (check boxes), 6 CAS (packed 0x173B),
//             7 KALIB (calibration); 8 SERVIS -> 9 ADRESA (device address)
class TFuzzSession : public config::TConfigSession {
 public:
  // Builds the menu tree the comment above draws; connected decides whether the host reads as an
  // instrument or off-line.
  explicit TFuzzSession(bool connected) : connected_(connected) {
    host.SourceKind = connected ? config::TMenuSource::Instrument : config::TMenuSource::Offline;
    host.Tables.Fcf = {0xFF, 0xFF};
    list.SetHost(&host);
    using namespace config;
    // Add takes index, parent, next sibling, first child and data index: KONFIG (1) has children
    // 2..7 chained through next and ends at 7 with -1, and its next sibling is SERVIS (8).
    Add(1, -1, 8, 2, -1, "KONFIG|CONFIG", FnType::Group);
    TMItem& lim = Add(2, 1, 3, -1, 0, "LIM 1|LIM 1", FnType::Number);
    lim.Number().MinValue = -100;
    lim.Number().MaxValue = 100;
    TMItem& typ = Add(3, 1, 4, -1, 1, "TYP|TYPE", FnType::List);
    typ.List().ListRef = 0x80;
    typ.List().Entries = {{"DC", 0x1FF00}, {"PM", 0xFF01}, {"OHM", 0x1FF02}};
    Add(4, 1, 5, -1, 2, "JEDN|UNIT", FnType::Description).Text().Text = "mV";
    Add(5, 1, 6, -1, 3, "DNY|DAYS", FnType::CheckboxList).Checks().EnabledRows = 0x7F;
    TMItem& cas = Add(6, 1, 7, -1, 4, "CAS|TIME", FnType::Number);
    cas.Number().ScaleMode = 4;
    cas.Number().PackedMax = 0x173B;
    Add(7, 1, -1, -1, 5, "KALIB|CALIB", FnType::Calibration);
    Add(8, -1, -1, 9, -1, "SERVIS|SERVICE", FnType::Group);
    Add(9, 8, -1, -1, 6, "ADRESA|ADDRESS", FnType::DeviceAddress).Number().MaxValue = 98;
    // The highest index created above.
    list.SetMaxIndex(9);
    // 3 regular and 16 Mf tables against a capacity of 12, all starting in the Read state.
    tables.Capacity = 12;
    tables.Regular.resize(3);
    tables.Mf.resize(16);
    for (auto& t : tables.Regular) t.State = config::table_state::Read;
    for (auto& t : tables.Mf) t.State = config::table_state::Read;
  }
  config::TMItemList& Items() override { return list; }
  config::TConfigKind Kind() const override {
    return connected_ ? config::TConfigKind::Connected : config::TConfigKind::Offline;
  }
  std::string Identification() const override { return "QX50  UNI20  V2.03"; }
  config::TConfigTables* Tables() override { return &tables; }

  config::TFixedMenuHost host;
  config::TMItemList list;
  config::TConfigTables tables;

 private:
  // Creates the item at its index and links it; every item gets the same rights and state.
  config::TMItem& Add(int16_t index, int16_t parent, int16_t next, int16_t child, int16_t data, const char* name,
                      uint8_t type) {
    config::TMItem& i = list.Create(index);
    i.Parent = parent;
    i.Next = next;
    i.FirstChild = child;
    i.DataIndex = data;
    i.Name = name;
    i.SetFunctionType(type);
    i.Rights = 0x20007;
    i.State = 3;
    return i;
  }
  bool connected_;
};

// After any import the list selections lie in -1..entries-1 (0 still allowed when a list is
// empty), texts fit kMaxItemText, free points are not negative, and each Mf table holds at most
// 256 points with Count equal to their number.
void CheckInvariants(TFuzzSession& s) {
  for (size_t i = 0; i < s.list.Count(); ++i) {
    const config::TMItem* x = s.list.Get(static_cast<int>(i));
    if (!x) continue;
    if (const auto* l = x->AsList())
      if (l->Selected < -1 || l->Selected >= static_cast<int32_t>(std::max<size_t>(l->Entries.size(), 1))) std::abort();
    if (const auto* t = x->AsText())
      if (t->Text.size() > config::kMaxItemText) std::abort();
  }
  if (s.tables.FreePoints() < 0) std::abort();
  for (const auto& t : s.tables.Mf)
    if (t.Table.Points.size() > 256 || t.Table.Count != static_cast<int>(t.Table.Points.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvio::fuzz::PrepareFolders();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TMemoryBudget budget(fuzz::kDefaultBudget);
  const std::string text = fuzz::Text(data, size);
  const config::TFileInspection inspection = config::InspectConfigurationText(text, "QX50  UNI20  V2.03");
  // Aborts unless the inspection gives exactly one of a nonzero option set and an error text.
  if ((inspection.Options == 0) == inspection.Error.empty()) std::abort();
  // Each input goes through both an instrument session and an off-line one.
  for (bool connected : {true, false}) {
    TFuzzSession s(connected);
    std::vector<std::string> messages;
    try {
      config::ImportConfigurationText(s, text, config::cfg_part::Both, messages);
      // An import may go through a file the inspection refused only when that error mentions
      // "neither".
      if (inspection.Options == 0 && inspection.Error.find("neither") == std::string::npos) std::abort();
    } catch (const core::EQXError&) {
      if (inspection.Options != 0) std::abort();  // a file that checks out imports
    }
    CheckInvariants(s);
    // What the session holds now is written as a file that reads back.
    const std::string again = config::ConfigurationText(s, config::cfg_part::Both);
    // Whatever was imported, the text written from it must inspect as holding both parts.
    if (config::InspectConfigurationText(again, s.Identification()).Options != config::cfg_part::Both) std::abort();
    if (!config::DiffConfigurations(again, again).empty()) std::abort();
    // The same bytes read again as a linearization table CSV, then the invariants are checked
    // again.
    config::ImportLinTabCsvText(s.tables, !connected, text, "fuzz.csv");
    CheckInvariants(s);
    config::MenuTreeText(s, 0x703);
  }
  return 0;
}
