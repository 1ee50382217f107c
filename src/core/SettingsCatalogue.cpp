/*
 * Holds the fixed table of known settings and works with it: looking one up by name, checking a
 * stored number against its range, showing a current value and setting one from text. The table is
 * built once on first use. Every lookup walks it in order, so the first matching entry wins. Reads
 * go through App().WithSettings, writes through StoreSetting followed by LoadSettings, and
 * password settings pass through the Secrets functions, so their values are never shown in clear.
 */
#include "core/SettingsCatalogue.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/Secrets.h"
#include "core/Text.h"

namespace tarvio::core {

const std::vector<TSettingInfo>& SettingsCatalogue() {
  // Fields after the meaning are positional: min, max and, for binary values, the exact byte
  // count. Entries that omit them take the range from INT32_MIN to UINT32_MAX and allow any
  // length.
  static const std::vector<TSettingInfo> table = {
      {"", "Language", TSettingType::String, "", "language code chosen by the user: CZE, ENG, RUS, FRA, ROM"},
      {"", "Flags", TSettingType::Int, "0", "general flags"},
      {"", "EnvironmentFlags", TSettingType::Int, "7",
       "0x1 session manager at start, 0x2 new-connection dialog at start, 0x4 confirm closing, 0x8 load the last "
       "workspace, 0x18 ask to load it, 0x20 check for updates, 0x80 store first and last of equal samples, 0x100 "
       "store only the first"},
      {"", "CommunicationFlags", TSettingType::Int, "7",
       "0x1 read menus in the background, 0x2 turbo for menu reading, 0x4 offer only available ports, 0x8 log all "
       "communication, 0x10 off-line menu for new instruments, 0x20 validated functions"},
      {"", "MaxTurboRate", TSettingType::Int, "230400", "highest turbo baud rate", 1200, 4000000},
      {"", "TurboModeDelay", TSettingType::Int, "75", "ms to wait after a baud-rate switch", 0, 10000},
      {"", "CheckConnectionPeriod", TSettingType::Int, "5000", "ms between connection checks", 0, 86400000},
      {"", "MeasurementFlags", TSettingType::Int, "0",
       "0x1 fixed value sample interval, 0x2 reconnect opened measurement files to live sessions"},
      {"", "ValueSampleInterval", TSettingType::Int, "1000", "ms, used with MeasurementFlags 0x1", 1, 86400000},
      {"", "GraphRefreshInterval", TSettingType::Int, "2000", "ms", 1, 86400000},
      {"", "RecordingFlushInterval", TSettingType::Int, "2000",
       "ms at most between a recorded sample and its writing to the recording file", 0, 3600000},
      {"", "MsrColors", TSettingType::Binary, "80808000 C0C0C000 B0B0B000",
       "three graph colours, 4 bytes each, lowest byte first (hex)", INT32_MIN, UINT32_MAX, 12},
      {"", "NotifyFlags", TSettingType::Int, "0", "update notice flags"},
      {"", "GpibWorkstationPrefix", TSettingType::String, "GPIBWS",
       "name prefix of the GPIB workstations (address 205: index 5 at the prefix followed by 2)"},
      {"", "GpibWorkstations", TSettingType::String, "",
       "device-connector service of each GPIB workstation: NUMBER=HOST:PORT, separated by ';'"},
      {"", "ScriptMemoryLimit", TSettingType::Int, "1024",
       "MB the values of one running script may take; beyond them it ends with \"Out of memory\"", 1, 1048576},
      {"", "LastScriptFile", TSettingType::String, "",
       "the script file run last (the script shell's chooser, tarvio script run without a file)"},
      {"", "ScriptShellOptions", TSettingType::Int, "0",
       "script shell: 0x1 show the file chooser for a script that runs at once, 0x10 write the listing to ScriptTest.out", 0,
       0x11},
      {"Internet", "Flags", TSettingType::Int, "1", "0x1 system mail account, 0x2 proxy, 0x4 proxy authentication"},
      {"Internet", "SenderName", TSettingType::String, "", "sender name"},
      {"Internet", "SenderEmail", TSettingType::String, "", "sender e-mail address"},
      {"Internet", "SmtpServer", TSettingType::String, "", "SMTP server"},
      {"Internet", "SmtpPort", TSettingType::Int, "25", "SMTP port", 1, 65535},
      {"Internet", "SmtpAuthentication", TSettingType::Bool, "0", "SMTP login"},
      {"Internet", "SmtpAccount", TSettingType::String, "", "SMTP account"},
      {"Internet", "SmtpPassword", TSettingType::Password, "", "SMTP password (kept in the desktop keyring, else enciphered)"},
      {"Internet", "SmtpPlainLogin", TSettingType::Bool, "0",
       "allow the SMTP login without TLS (a trusted network only; the password goes in clear)"},
      {"Internet", "ProxyServer", TSettingType::String, "", "proxy server"},
      {"Internet", "ProxyPort", TSettingType::Int, "0", "proxy port", 0, 65535},
      {"Internet", "ProxyUserName", TSettingType::String, "", "proxy user name"},
      {"Internet", "ProxyPassword", TSettingType::Password, "", "proxy password (kept in the desktop keyring, else enciphered)"},
      {"Internet", "UpdateServer", TSettingType::String, "https://www.corvane-halden.example",
       "base address of the update server"},
  };
  return table;
}

const TSettingInfo* FindSetting(const std::string& name) {
  const auto slash = name.find('/');
  // Splits at the first '/': "Internet/SmtpPort" gives key "Internet" and name "SmtpPort", while a
  // plain "SmtpPort" gives key "" and the same name.
  const std::string key = slash == std::string::npos ? "" : name.substr(0, slash);
  const std::string value = slash == std::string::npos ? name : name.substr(slash + 1);
  for (const auto& s : SettingsCatalogue())
    if (key == s.key && value == s.name) return &s;
  // A plain name that has no entry under the program key falls back to the e-mail key. So
  // "SmtpPort" finds Internet/SmtpPort, while "Flags" stays the program's own and Internet/Flags
  // must be named in full.
  if (slash == std::string::npos)  // a plain name that only the e-mail settings have
    for (const auto& s : SettingsCatalogue())
      if (value == s.name && std::string(s.key) == "Internet" && !FindSetting("/" + value)) return &s;
  return nullptr;
}

bool StoredSettingFits(const char* key, const char* name, int64_t value) {
  // Only the first entry with this key and name is checked; a name the catalogue lacks passes as
  // fitting.
  for (const auto& s : SettingsCatalogue()) {
    if (std::string_view(s.key) != key || std::string_view(s.name) != name) continue;
    if (value >= s.min && value <= s.max) return true;
    // For example, TurboModeDelay stored as -1 lies outside 0..10000, so the warning names
    // "TurboModeDelay = -1" with that range and false is returned.
    Log(std::string("The stored value ") + (*key ? std::string(key) + "/" : "") + name + " = " +
            std::to_string(value) + " is out of its range " + std::to_string(s.min) + ".." + std::to_string(s.max) +
            "; the default is used",
        LogKind::Warning);
    return false;
  }
  return true;
}

std::string CurrentSettingText(const TSettingInfo& info) {
  // The whole read runs inside WithSettings with the settings file passed as s; a read that yields
  // no value shows the catalogue's default text.
  return App().WithSettings([&](const platform::TSettingsFile& s) -> std::string {
    switch (info.type) {
      case TSettingType::Int:
      case TSettingType::Bool: {
        auto v = s.ReadInt(info.key, info.name);
        return v ? std::to_string(*v) : info.defaultText;
      }
      case TSettingType::String: {
        auto v = s.ReadString(info.key, info.name);
        return v ? *v : info.defaultText;
      }
      case TSettingType::Password: {
        auto v = s.ReadString(info.key, info.name);
        // The password itself is never returned. No stored value, or one holding an empty
        // password, gives "". A value that cannot be deciphered gives "(unreadable)", and one kept
        // in the keyring or the file gives "(set)".
        if (!v || v->empty()) return "";
        switch (SecretPlaceOf(*v)) {
          case TSecretPlace::NotSet: return "";
          case TSecretPlace::Unreadable: return "(unreadable)";
          default: return "(set)";
        }
      }
      case TSettingType::Binary: {
        auto v = s.ReadBinary(info.key, info.name);
        if (!v) return info.defaultText;
        return HexBytes({reinterpret_cast<const char*>(v->data()), v->size()});
      }
    }
    return "";
  });
}

std::optional<std::string> WhereSecretIsKept(const TSettingInfo& info) {
  if (info.type != TSettingType::Password) return std::nullopt;
  // A password that was never stored reads as "", which SecretPlaceOf classes as not set.
  const auto stored = App().WithSettings(
      [&](const platform::TSettingsFile& s) { return s.ReadString(info.key, info.name).value_or(""); });
  return SecretPlaceText(SecretPlaceOf(stored));
}

std::optional<TSettingError> SetSettingFromText(const TSettingInfo& info, const std::string& text) {
  auto& app = App();
  const std::string fullName = std::string(*info.key ? info.key : "") + (*info.key ? "/" : "") + info.name;
  // Errors built by usage carry the mark that the text does not fit the setting; a refused
  // language and a failed write are built with usage false.
  auto usage = [](std::string why) { return TSettingError{std::move(why), true}; };
  platform::TSettingsFile::Value value;
  switch (info.type) {
    case TSettingType::Int:
    case TSettingType::Bool: {
      int64_t v = 0;
      // Only a lower-case "0x" prefix switches to hexadecimal: "0x1F" gives 31, and "0X1F" is
      // refused.
      const int base = text.rfind("0x", 0) == 0 ? 16 : 10;
      const char* b = text.data() + (base == 16 ? 2 : 0);
      auto [p, ec] = std::from_chars(b, text.data() + text.size(), v, base);
      // The whole text must be one number between INT32_MIN and UINT32_MAX. "12ab" stops early and
      // "0x" alone has no digits, so both are refused.
      if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < INT32_MIN || v > UINT32_MAX)
        return usage(fullName + " takes an integer");
      if (info.type == TSettingType::Bool && v != 0 && v != 1) return usage(fullName + " takes 0 or 1");
      if (v < info.min || v > info.max)
        return usage(fullName + " takes a value from " + std::to_string(info.min) + " to " + std::to_string(info.max));
      // Kept as the same 32-bit pattern: 4294967295 is written as the int32 -1.
      value = static_cast<int32_t>(static_cast<uint32_t>(v));
      break;
    }
    case TSettingType::String:
      if (std::string(info.name) == "Language") {
        if (LanguageIndexOf(text) < 0) return usage("Language takes one of CZE, ENG, RUS, FRA, ROM");
        // The next start would fall back to another language without a word.
        const auto language = app.Language();
        const auto& codes = language->Codes();
        if (language->IsOpen() && std::find(codes.begin(), codes.end(), text) == codes.end())
          return TSettingError{"Language " + text + " not defined", false};
      }
      value = text;
      break;
    case TSettingType::Password: {
      std::string why;
      // The keyring is offered only when a settings file name is set. StorePassword fails only
      // when enciphering fails, which happens only for an over-long password, hence the fixed
      // message.
      auto stored = StorePassword(info.key, info.name, text, why, !app.SettingsFileName.empty());
      if (!stored) return usage(fullName + " is limited to 255 characters");
      value = *stored;
      break;
    }
    case TSettingType::Binary: {
      platform::TSettingsFile::Binary bytes;
      std::string digits;
      // Spaces are dropped before digits are paired, so "80 80 80 00" and "80808000" give the same
      // 4 bytes; an odd digit count or a non-hex digit is refused.
      for (char c : text)
        if (c != ' ') digits += c;
      if (digits.size() % 2 != 0) return usage(fullName + " takes hexadecimal bytes");
      for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = HexDigit(digits[i]), lo = HexDigit(digits[i + 1]);
        if (hi < 0 || lo < 0) return usage(fullName + " takes hexadecimal bytes");
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      // A shorter value would be read only in part at the next start.
      if (info.binaryBytes && bytes.size() != info.binaryBytes)
        return usage(fullName + " takes " + std::to_string(info.binaryBytes) + " bytes (" +
                     std::to_string(info.binaryBytes * 2) + " hexadecimal digits)");
      // By here the length matches binaryBytes when that is set: for MsrColors exactly 12 bytes,
      // which is 24 digits.
      value = std::move(bytes);
      break;
    }
  }
  // A failed write is reported without the usage mark, and nothing is reloaded then.
  if (!app.StoreSetting(info.key, info.name, std::move(value)))
    return TSettingError{"the settings file could not be written", false};
  // The context holds the general values: reload them, so that saving at
  // shutdown sees them as loaded and keeps what was just set.
  app.LoadSettings();
  return std::nullopt;
}

}  // namespace tarvio::core
