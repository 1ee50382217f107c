// The desktop keyring: the Secret Service on the session D-Bus (GNOME
// Keyring, KWallet, KeePassXC), reached through libsecret. The program keeps
// its passwords there when one runs; each is found by the name of its
// setting ("Internet/SmtpPassword").
#pragma once

#include <optional>
#include <string>

namespace tarvio::platform {

// Whether a Secret Service answers on the session bus. No session bus, or
// TARVIO_KEYRING=off in the environment, is no keyring.
bool KeyringAvailable();

// Stores a password under the setting's name, replacing the one there.
// False with the reason in error.
bool KeyringStore(const std::string& setting, const std::string& password, std::string* error);
// The password stored under the setting's name; empty optional when there
// is none or the keyring cannot be read (error says which).
std::optional<std::string> KeyringLookup(const std::string& setting, std::string* error);
// Removes it; true also when there was none.
bool KeyringClear(const std::string& setting, std::string* error);

}  // namespace tarvio::platform
