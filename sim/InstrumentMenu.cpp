// The menu tables of a simulated instrument: the memory image its menu
// description lays out is the instrument's memory, its parameter answers
// point at the tables, and the menu functions fill and store the work area.
#include <cstdio>

#include "link/Hex.h"
#include "sim/Instrument.h"
#include "sim/MenuImage.h"

namespace tarvio::sim {

namespace {

// One to four hexadecimal digits.
bool ParseHexText(std::string_view s, uint32_t& value) {
  int32_t v = 0;
  if (!link::ParseHexDigits(s, v, 4)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

void TInstrument::LoadMenu() {
  if (profile_.menu.empty()) return;
  // A description that cannot be used raises with its file and line.
  const TMenuDecl decl = LoadMenuDecl(profile_.menu);
  menu_ = std::make_shared<TMenuImage>(decl);
  for (size_t t = 0; t < 4; ++t) memory_[t] = menu_->Memory[t];
  // What the profile states itself stays as stated.
  for (const auto& [code, value] : menu_->Params) profile_.params.emplace(code, value);
  if (!decl.BasicConfig.empty() && !profile_.items.count("1Z")) {
    std::string config = decl.BasicConfig;
    if (config.rfind("0x", 0) == 0 || config.rfind("0X", 0) == 0) config.erase(0, 2);
    profile_.items["1Z"] = config;
  }
}

bool TInstrument::MenuAnswer(const std::string& command, std::optional<std::string>& reply) {
  // Condition query "~99a0ENN": whether the text-list entries of condition NN are offered.
  if (command.size() == 8 && command.compare(0, 6, "~99a0E") == 0) {
    uint32_t condition = 0;
    if (!ParseHexText(command.substr(6), condition)) return false;
    reply = menu_->ConditionOffered(static_cast<int>(condition)) ? ">0001" : ">0000";
    return true;
  }
  // Pre-function "~99pNN" (or NNNN with 16-bit item numbers) and post-function "~99o".
  const bool pre = command.compare(0, 4, "~99p") == 0, post = command.compare(0, 4, "~99o") == 0;
  if (!(pre || post) || (command.size() != 6 && command.size() != 8)) return false;
  uint32_t index = 0;
  if (!ParseHexText(command.substr(4), index)) return false;
  // The image works on its own memory arrays: lend it the instrument's. The
  // wire does not tell how long the program waits: a post-function stores a
  // value or runs an action.
  for (size_t t = 0; t < 4; ++t) menu_->Memory[t].swap(memory_[t]);
  const bool ok = pre ? menu_->PreFunction(static_cast<int>(index)) : menu_->PostFunction(static_cast<int>(index), 2);
  for (size_t t = 0; t < 4; ++t) menu_->Memory[t].swap(memory_[t]);
  // The acknowledgement has the length of the 8-bit form: '!', two digits, CR.
  reply = ok ? "!" + command.substr(command.size() - 2) : "?";
  return true;
}

}  // namespace tarvio::sim
