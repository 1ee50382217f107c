// The catalogue of the program's settings: every value with its key, type
// and default, for listing and for setting values by name.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvio::core {

enum class TSettingType { Int, Bool, String, Password, Binary };

struct TSettingInfo {
  const char* key;   // "" for the program key, "Internet" for the e-mail settings
  const char* name;
  TSettingType type;
  const char* defaultText;  // shown as the default
  const char* meaning;
};

const std::vector<TSettingInfo>& SettingsCatalogue();
const TSettingInfo* FindSetting(const std::string& name);  // "Internet/SmtpPort" or "SmtpPort"

// The current value as text ("(default)" markers are the caller's).
std::string CurrentSettingText(const TSettingInfo& info);
// Stores a value given as text; the error when the text does not fit the type.
std::optional<std::string> SetSettingFromText(const TSettingInfo& info, const std::string& text);

}  // namespace tarvio::core
