// The storing side of a simulated instrument. A store is the pre-function,
// writes to the work area and the post-function: the post-function copies
// the work area to the item's EEPROM slot, unless the item's rights keep it
// from the PC ('?'). A stored change counts in the change counter; a
// first-pass setting (format bit 4) puts the settings after it in its group
// back to their defaults; the Restore list puts every setting but the
// line's (address, rate) back; a new address or rate takes effect once the
// reply is out. Fast-save ("~99d1" .. "~99d0") holds the EEPROM writes back
// and commits them at the end; the state file then gets them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "link/Hex.h"
#include "platform/Files.h"
#include "sim/Instrument.h"
#include "sim/MenuImage.h"

namespace tarvio::sim {

struct TInstrument::TStoreState {
  std::vector<uint8_t> defaults;  // the EEPROM as the instrument left the factory
  bool workWritten = false;       // the work area was written since the last pre-function
  bool fastSave = false;
  bool pendingCommit = false;     // stored changes waiting for the end of fast-save
  int commits = 0;
  int counter = 0;
  int pendingAddress = -1;
  uint32_t pendingRate = 0;
  std::string stateFile;
};

namespace {

bool Hex(std::string_view s, uint32_t& value) {
  int32_t v = 0;
  if (s.empty() || s.size() > 4 || !link::ParseHexDigits(s, v, 4)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool IsSetting(uint8_t type) { return type >= 0x21 && type <= 0x32 && type != 0x26 && type != 0x27 && type != 0x30; }

// The rate a Baud Rate entry names ("19200", "57.6" thousands).
uint32_t EntryRate(const std::string& text) {
  const std::string first = text.substr(0, text.find('|'));
  std::string digits;
  for (char c : first)
    if (c != ' ') digits += c;
  if (digits.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(digits.c_str(), &end);
  if (*end != '\0' || v <= 0) return 0;
  return static_cast<uint32_t>(std::lround(digits.find('.') != std::string::npos ? v * 1000 : v));
}

}  // namespace

void TInstrument::InitStore() {
  if (!menu_) return;
  store_ = std::make_shared<TStoreState>();
  store_->defaults = memory_[menu_->EepromType()];
}

int TInstrument::ChangeCounter() const {
  std::lock_guard lock(mutex_);
  return store_ ? store_->counter : 0;
}

int TInstrument::FastSaveCommits() const {
  std::lock_guard lock(mutex_);
  return store_ ? store_->commits : 0;
}

void TInstrument::ReplySent() {
  std::lock_guard lock(mutex_);
  if (!store_) return;
  if (store_->pendingAddress >= 0) address_ = static_cast<uint8_t>(std::exchange(store_->pendingAddress, -1));
  if (store_->pendingRate) baseRate_ = std::exchange(store_->pendingRate, 0u);
}

void TInstrument::SetStateFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!store_) throw std::runtime_error(path + ": the instrument has no menu to keep a state of");
  store_->stateFile = path;
  std::ifstream in(path);
  if (!in) return;  // a first run: written at the first change
  auto& ee = memory_[menu_->EepromType()];
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto bad = [&](const std::string& why) { return std::runtime_error(path + ":" + std::to_string(n) + ": " + why); };
    std::istringstream words(line);
    std::string key, eq;
    words >> key;
    if (key == "address" || key == "baud" || key == "counter" || key == "wrong-codes") {
      long v = -1;
      if (!(words >> eq >> v) || eq != "=" || v < 0 || (key == "address" && v > 98) ||
          (key == "wrong-codes" && v > 255) || v > 4000000)
        throw bad("expected \"" + key + " = NUMBER\"");
      if (key == "address") address_ = static_cast<uint8_t>(v);
      else if (key == "baud") baseRate_ = static_cast<uint32_t>(v);
      else if (key == "wrong-codes") wrongCodes_ = static_cast<uint8_t>(v);
      else store_->counter = static_cast<int>(v);
      continue;
    }
    if (key != "ee") throw bad("unknown line \"" + line + "\"");
    std::string at, byte;
    uint32_t a = 0;
    if (!(words >> at >> eq) || eq != "=" || !Hex(at, a)) throw bad("expected \"ee AAAA = HH HH ...\"");
    while (words >> byte) {
      uint32_t b = 0;
      if (byte.size() != 2 || !Hex(byte, b)) throw bad("\"" + byte + "\" is not a byte");
      if (a > 0xFFFF) throw bad("the bytes run past the end of the memory");
      ee[a++] = static_cast<uint8_t>(b);
    }
  }
}

void TInstrument::SaveState() const {
  if (!store_ || store_->stateFile.empty()) return;
  const auto& ee = memory_[menu_->EepromType()];
  std::string out = "# tarvio-sim instrument state: what was stored, as it differs from the profile\n";
  out += "address = " + std::to_string(address_.load()) + "\n";
  if (baseRate_) out += "baud = " + std::to_string(baseRate_.load()) + "\n";
  out += "counter = " + std::to_string(store_->counter) + "\n";
  if (wrongCodes_) out += "wrong-codes = " + std::to_string(wrongCodes_) + "\n";
  for (size_t a = 0; a < ee.size();) {
    if (ee[a] == store_->defaults[a]) {
      ++a;
      continue;
    }
    char head[32];
    std::snprintf(head, sizeof head, "ee %.4X =", static_cast<unsigned>(a & 0xFFFF));
    out += head;
    for (size_t n = 0; a < ee.size() && n < 16 && ee[a] != store_->defaults[a]; ++a, ++n) {
      std::snprintf(head, sizeof head, " %.2X", ee[a]);
      out += head;
    }
    out += "\n";
  }
  std::string error;
  // A state that cannot be written is lost for the next run, not for this one.
  if (!platform::WriteFileAtomic(store_->stateFile, out, &error))
    std::fprintf(stderr, "tarvio-sim: cannot write %s: %s\n", store_->stateFile.c_str(), error.c_str());
}

void TInstrument::StoreChanged() {
  ++store_->counter;
  if (store_->fastSave) store_->pendingCommit = true;
  else SaveState();
}

bool TInstrument::StoreAnswer(const std::string& command, std::optional<std::string>& reply) {
  TStoreState& st = *store_;
  const TMenuDecl& decl = menu_->Decl();
  const int workType = menu_->WorkType(), eeType = menu_->EepromType();
  if (command == "~99a86") {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, ">%.4X", st.counter & 0xFFFF);
    reply = buffer;
    return true;
  }
  if (command == "~99d1" || command == "~99d0") {
    const bool on = command[4] == '1';
    if (!on && st.pendingCommit) {
      st.pendingCommit = false;
      ++st.commits;
      SaveState();
    }
    st.fastSave = on;
    reply = "!00";
    return true;
  }
  if (command.compare(0, 4, "~99p") == 0) {
    st.workWritten = false;
    return false;  // the menu answers it
  }
  if (command.compare(0, 4, "~99W") == 0 && command.size() == 12) {
    uint32_t address = 0, value = 0, type = 0;
    if (!Hex(command.substr(4, 4), address) || !Hex(command.substr(8, 2), value) || !Hex(command.substr(10, 2), type))
      return false;
    if (static_cast<int>(type) == workType) st.workWritten = true;
    if (static_cast<int>(type) != eeType) return false;
    if (MenuLocked()) {
      reply = "?";  // the menu is locked: no access code was given
      return true;
    }
    for (const auto& r : profile_.readOnly)
      if (r.type == type && address >= r.from && address <= r.to) return false;
    auto& ee = memory_[eeType];
    const bool changed = ee[address] != value;
    ee[address] = static_cast<uint8_t>(value);
    if (changed) StoreChanged();
    reply = "!" + command.substr(8, 2);
    return true;
  }
  const bool post = command.compare(0, 4, "~99o") == 0 && (command.size() == 6 || command.size() == 8);
  if (!post || !st.workWritten) return false;
  uint32_t index = 0;
  if (!Hex(command.substr(4), index)) return false;
  const TDeclItem* x = decl.ByIndex(static_cast<int>(index));
  if (!x || x->DataIndex < 0 || !IsSetting(x->Type)) return false;
  st.workWritten = false;
  if (MenuLocked()) {
    reply = "?";  // the menu is locked: no access code was given
    return true;
  }
  const bool hcf = x->Hcf == 255 || std::find(decl.HcfBits.begin(), decl.HcfBits.end(), static_cast<int>(x->Hcf)) != decl.HcfBits.end();
  if (x->PccfLocked || !x->FcfSet || !hcf) {
    reply = "?";  // the item's rights keep it from the PC
    return true;
  }
  auto& ee = memory_[eeType];
  const uint16_t slot = menu_->SlotAddress(x->Index);
  const std::vector<uint8_t> before(ee.begin() + slot, ee.begin() + slot + 4);
  for (size_t t = 0; t < 4; ++t) menu_->Memory[t].swap(memory_[t]);
  const bool ok = menu_->PostFunction(x->Index, 1);
  for (size_t t = 0; t < 4; ++t) menu_->Memory[t].swap(memory_[t]);
  reply = ok ? "!" + command.substr(command.size() - 2) : "?";
  if (!ok) return true;
  const bool changed = !std::equal(before.begin(), before.end(), ee.begin() + slot);
  const auto resetSlot = [&](const TDeclItem& d) {
    if (d.DataIndex < 0 || d.Type == 0x24 || d.Type == 0x25) return;
    const uint16_t s = menu_->SlotAddress(d.Index);
    std::copy(st.defaults.begin() + s, st.defaults.begin() + s + 4, ee.begin() + s);
  };
  if (x->Type == 0x29) {
    // The Restore list: every setting but the line's back to its default.
    for (const TDeclItem& d : decl.Items)
      if (d.Index != x->Index) resetSlot(d);
    StoreChanged();
    return true;
  }
  if (!changed) return true;
  if (x->Format & 0x10) {
    // A first-pass setting changes the meaning of those after it in its group.
    const auto walk = [&](auto& self, int at, int depth) -> void {
      for (int guard = 0; at >= 0 && guard < 4096 && depth < 64; ++guard) {
        const TDeclItem* d = decl.ByIndex(at);
        if (!d) return;
        resetSlot(*d);
        if (d->FirstChild >= 0) self(self, d->FirstChild, depth + 1);
        at = d->Next;
      }
    };
    walk(walk, x->Next, 0);
  }
  const bool g2 = decl.Generation == 2;
  const auto word = [&] {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(ee[slot + static_cast<size_t>(i)]) << (g2 ? 8 * (3 - i) : 8 * i);
    return w;
  };
  if (x->Type == 0x25) {
    float f = 0;
    const uint32_t w = word();
    std::memcpy(&f, &w, 4);
    const long a = std::lround(f);
    if (a >= 0 && a <= 98) st.pendingAddress = static_cast<int>(a);
  }
  if (x->Type == 0x24) {
    const uint8_t selected = ee[slot];
    if (x->List >= 0 && static_cast<size_t>(x->List) < decl.Lists.size()) {
      for (const TDeclEntry& e : decl.Lists[static_cast<size_t>(x->List)].Entries)
        if (e.Value == selected) st.pendingRate = EntryRate(e.Text);
    }
  }
  StoreChanged();
  return true;
}

}  // namespace tarvio::sim
