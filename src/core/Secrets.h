// Where the program keeps its passwords: in the desktop keyring when one
// runs, the settings file then recording only that it is there; else
// enciphered in the settings file, as stations without a keyring always
// have. A stored value is read wherever it is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvio::core {

// The settings file's value of a password kept in the keyring. Not Base64,
// so it is never taken for an enciphered password.
inline constexpr std::string_view kKeptInKeyring = "@keyring";

enum class TSecretPlace { NotSet, Keyring, SettingsFile, Unreadable };

// Where a stored value keeps its password.
TSecretPlace SecretPlaceOf(const std::string& stored);
// "not set", "desktop keyring", "settings file (enciphered)", "unreadable".
const char* SecretPlaceText(TSecretPlace place);

// The value the settings file keeps for the password of the setting
// key/name: kKeptInKeyring when the keyring took it, else the enciphered
// password. Empty optional when it cannot be stored (why says so).
// keyring false keeps it out of the keyring (settings held in memory only).
std::optional<std::string> StorePassword(const std::string& key, const std::string& name, const std::string& password,
                                         std::string& why, bool keyring = true);
// The password a stored value stands for; empty optional (why says so)
// when it cannot be read.
std::optional<std::string> ReadPassword(const std::string& key, const std::string& name, const std::string& stored,
                                        std::string& why);

}  // namespace tarvio::core
