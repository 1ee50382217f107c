// The catalogue of the program's settings: every value with its key, type
// and default, for listing and for setting values by name.
#pragma once

#include <cstdint>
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
  // Numbers outside this range are refused when set and ignored (with a
  // warning) when read: a delay of -1 would otherwise wait for 49 days.
  int64_t min = INT32_MIN;
  int64_t max = UINT32_MAX;
  size_t binaryBytes = 0;  // the exact length of a binary value, 0 any
};

struct TSettingError {
  std::string text;
  bool usage;  // the text does not fit the setting (else it was refused or not written)
};

const std::vector<TSettingInfo>& SettingsCatalogue();
const TSettingInfo* FindSetting(const std::string& name);  // "Internet/SmtpPort" or "SmtpPort"
// Whether a stored number fits its setting (key "" for the program's own);
// false, with a warning in the log, when it does not.
bool StoredSettingFits(const char* key, const char* name, int64_t value);

// The current value as text ("(default)" markers are the caller's).
std::string CurrentSettingText(const TSettingInfo& info);
// Where a password setting keeps its value ("desktop keyring", "settings
// file (enciphered)", ...); empty optional for other settings.
std::optional<std::string> WhereSecretIsKept(const TSettingInfo& info);
// Stores a value given as text and writes it to the settings file. Refused
// when the text does not fit the type, and when the next start would drop
// the value (a language the language file lacks, a binary value of another
// length).
std::optional<TSettingError> SetSettingFromText(const TSettingInfo& info, const std::string& text);

}  // namespace tarvio::core
