/*
 * Decides where a password is kept, and turns it into the value stored in the settings file or
 * back again. A stored value is either the kKeptInKeyring marker, with the password in the desktop
 * keyring under "key/name", or the enciphered password from TextCipher. SecretPlaceOf classifies
 * such a value, StorePassword produces one and ReadPassword recovers the password from one.
 */
#include "core/Secrets.h"

#include "core/Log.h"
#include "core/Text.h"
#include "core/TextCipher.h"
#include "platform/Keyring.h"

namespace tarvio::core {

namespace {
std::string KeyringName(const std::string& key, const std::string& name) {
  // Key "Internet" and name "SmtpPassword" give "Internet/SmtpPassword"; an empty key gives the
  // name alone.
  return key.empty() ? name : key + "/" + name;
}
}  // namespace

TSecretPlace SecretPlaceOf(const std::string& stored) {
  const std::string text = Trimmed(stored);
  if (text == kKeptInKeyring) return TSecretPlace::Keyring;
  if (text.empty()) return TSecretPlace::NotSet;
  const auto plain = DecipherPassword(text);
  if (!plain) return TSecretPlace::Unreadable;
  // A value that deciphers to an empty password counts as not set.
  return plain->empty() ? TSecretPlace::NotSet : TSecretPlace::SettingsFile;
}

const char* SecretPlaceText(TSecretPlace place) {
  switch (place) {
    case TSecretPlace::NotSet: return "not set";
    case TSecretPlace::Keyring: return "desktop keyring";
    case TSecretPlace::SettingsFile: return "settings file (enciphered)";
    case TSecretPlace::Unreadable: return "unreadable";
  }
  return "";
}

std::optional<std::string> StorePassword(const std::string& key, const std::string& name, const std::string& password,
                                         std::string& why, bool keyring) {
  // The enciphered form holds 255 bytes; the limit is kept for the keyring
  // too, so a password fits wherever the next station keeps it.
  auto enciphered = EncipherPassword(password);
  // Enciphering comes first even when the keyring will hold the password, so the length check runs
  // in every case and the enciphered value is ready for each later branch that returns it.
  if (!enciphered) {
    why = "is longer than 255 characters";
    return std::nullopt;
  }
  const std::string setting = KeyringName(key, name);
  if (!keyring || !platform::KeyringAvailable()) return enciphered;
  std::string error;
  if (password.empty()) {
    // Nothing secret left: the keyring's copy goes.
    if (!platform::KeyringClear(setting, &error))
      Log("The desktop keyring did not remove " + setting + ": " + error, LogKind::Warning);
    return enciphered;
  }
  if (platform::KeyringStore(setting, password, &error)) {
    Log("The password " + setting + " is kept in the desktop keyring");
    return std::string(kKeptInKeyring);
  }
  Log("The desktop keyring did not take " + setting + " (" + error + "); it is kept enciphered in the settings file",
      LogKind::Warning);
  return enciphered;
}

std::optional<std::string> ReadPassword(const std::string& key, const std::string& name, const std::string& stored,
                                        std::string& why) {
  const std::string text = Trimmed(stored);
  if (text == kKeptInKeyring) {
    std::string error;
    if (auto password = platform::KeyringLookup(KeyringName(key, name), &error)) return password;
    why = "it is kept in the desktop keyring, which cannot be read (" + error + ")";
    return std::nullopt;
  }
  if (auto plain = DecipherPassword(text)) return plain;
  // An empty stored text fails deciphering, as Base64Decode yields no bytes; it means no password
  // rather than an error.
  if (text.empty()) return std::string();
  why = "it cannot be deciphered";
  return std::nullopt;
}

}  // namespace tarvio::core
