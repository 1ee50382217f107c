// Configuration files in the model, without an instrument: importing a
// file of 120 items into a menu (goal: under 5 ms) and the text listing of
// a menu of 1,000 items with values (goal: under 10 ms).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "config/ConfigFile.h"

namespace {

using namespace tarvio::config;

// An off-line menu of groups of ten: numbers, lists and texts.
class TBenchSession : public TConfigSession {
 public:
  explicit TBenchSession(int items) {
    host.SourceKind = TMenuSource::Offline;
    list.SetHost(&host);
    // Each group takes 11 indices, the group item and ten children, and the division rounds up:
    // 120 items give 11 groups (indices 1..121), 1000 give 91.
    const int groups = (items + 10) / 11;
    int index = 1;
    char name[32];
    for (int g = 0; g < groups; ++g) {
      const int group = index++;
      TMItem& gi = Add(group, -1, -1, "GROUP");
      gi.Name += std::to_string(g);
      // Links the previous group, 11 indices back, to this one, so the groups form one chain of
      // siblings.
      if (g > 0) list.Get(group - 11)->Next = static_cast<int16_t>(group);
      for (int k = 0; k < 10; ++k) {
        std::snprintf(name, sizeof name, "ITEM %d", k);
        const int i = index++;
        // Children are chained through Next to the following index; the tenth child ends the chain
        // with -1.
        TMItem& x = Add(i, group, k < 9 ? i + 1 : -1, name);
        x.DataIndex = static_cast<int16_t>(i);
        // The child types cycle every three: list, number, description.
        x.SetFunctionType(k % 3 == 0 ? FnType::List : k % 3 == 1 ? FnType::Number : FnType::Description);
        if (auto* l = x.AsList()) l->Entries = {{"A|A", 0xFF00}, {"B|B", 0xFF01}, {"C|C", 0xFF02}};
        if (auto* n = x.AsNumber()) n->Value = static_cast<float>(i) * 0.5f;
        if (auto* t = x.AsText()) t->Text = "T" + std::to_string(i % 100);
        if (k == 0) gi.FirstChild = static_cast<int16_t>(i);
      }
    }
    // The highest index created, 121 for 120 items.
    list.SetMaxIndex(index - 1);
  }
  TMItemList& Items() override { return list; }
  TConfigKind Kind() const override { return TConfigKind::Offline; }
  std::string Identification() const override { return "QX50  UNI20  V2.03"; }

  TFixedMenuHost host;
  TMItemList list;

 private:
  // Creates the item at the given index and fills the fields every bench item shares.
  TMItem& Add(int index, int parent, int next, const char* name) {
    TMItem& i = list.Create(static_cast<int16_t>(index));
    i.Parent = static_cast<int16_t>(parent);
    i.Next = static_cast<int16_t>(next);
    i.Name = name;
    i.Rights = 0x20007;
    i.State = 3 | item_state::TitleTranslated;
    i.Title = name;
    return i;
  }
};

void BM_Import120Items(benchmark::State& state) {
  // Two files with different values, imported in turn: every value changes.
  TBenchSession a(120), b(120);
  for (size_t i = 0; i < b.list.Count(); ++i)
    if (TMItem* x = b.list.Get(static_cast<int>(i))) {
      if (auto* n = x->AsNumber()) n->Value += 1;
      if (auto* l = x->AsList()) l->Selected = 2;
      if (auto* t = x->AsText()) t->Text = "U";
    }
  // Both files are written once, before timing, so only the import is measured.
  const std::string files[2] = {ConfigurationText(a, cfg_part::Menu), ConfigurationText(b, cfg_part::Menu)};
  TBenchSession target(120);
  std::vector<std::string> messages;
  int n = 0;
  for (auto _ : state) {
    messages.clear();
    // Alternating the two files means each import changes every value instead of rewriting equal
    // ones.
    benchmark::DoNotOptimize(ImportConfigurationText(target, files[n++ & 1], cfg_part::Menu, messages));
  }
  // Only the last import's messages remain, because the list is cleared on each pass.
  if (!messages.empty()) state.SkipWithError("items not found");
  state.counters["items"] = static_cast<double>(target.list.Count() - 1);
}
BENCHMARK(BM_Import120Items)->Unit(benchmark::kMillisecond);

void BM_MenuTree1000Items(benchmark::State& state) {
  TBenchSession s(1000);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = MenuTreeText(s, 3 | tree_option::Values | tree_option::Header);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["items"] = static_cast<double>(s.list.Count() - 1);
  // Size of the last listing produced.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MenuTree1000Items)->Unit(benchmark::kMillisecond);

}  // namespace
