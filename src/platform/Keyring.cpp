#include "platform/Keyring.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace tarvio::platform {

namespace {

// Items are found by the setting they belong to.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "com.corvane-halden.Tarvio.Password",
      SECRET_SCHEMA_NONE,
      {{"setting", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string Take(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A session bus this process may use without starting one: GLib would
// otherwise try to launch a bus of its own.
bool SessionBusExists() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The session bus, shared with libsecret; nullptr (error says why) when
// there is none. A bus that goes away must not end the program (GLib's
// default for it).
GDBusConnection* SessionBus(std::string* error) {
  if (!SessionBusExists()) {
    if (error) *error = "no session bus";
    return nullptr;
  }
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    const std::string why = Take(e);
    if (error) *error = why;
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

bool WithBus(std::string* error) {
  GDBusConnection* bus = SessionBus(error);
  if (!bus) return false;
  g_object_unref(bus);
  return true;
}

// A Secret Service that runs now; one that D-Bus would only start on demand
// may need a prompt to create its keyring, which a program without a
// desktop cannot answer.
bool ServiceRunning() {
  GDBusConnection* bus = SessionBus(nullptr);
  if (!bus) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  bool owned = false;
  if (reply) {
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b;
    g_variant_unref(reply);
  } else if (error) {
    g_error_free(error);
  }
  g_object_unref(bus);
  return owned;
}

}  // namespace

bool KeyringAvailable() {
  const char* setting = std::getenv("TARVIO_KEYRING");
  if (setting && std::strcmp(setting, "off") == 0) return false;
  return ServiceRunning();
}

bool KeyringStore(const std::string& setting, const std::string& password, std::string* error) {
  if (!WithBus(error)) return false;
  GError* e = nullptr;
  const std::string label = "Tarvio: " + setting;
  if (secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr, &e,
                                 "setting", setting.c_str(), nullptr))
    return true;
  const std::string why = Take(e);
  if (error) *error = why;
  return false;
}

std::optional<std::string> KeyringLookup(const std::string& setting, std::string* error) {
  if (!WithBus(error)) return std::nullopt;
  GError* e = nullptr;
  gchar* password = secret_password_lookup_sync(Schema(), nullptr, &e, "setting", setting.c_str(), nullptr);
  if (e) {
    const std::string why = Take(e);
    if (error) *error = why;
    return std::nullopt;
  }
  if (!password) {
    if (error) *error = "no password is stored for " + setting;
    return std::nullopt;
  }
  std::string out = password;
  secret_password_free(password);
  return out;
}

bool KeyringClear(const std::string& setting, std::string* error) {
  if (!WithBus(error)) return false;
  GError* e = nullptr;
  secret_password_clear_sync(Schema(), nullptr, &e, "setting", setting.c_str(), nullptr);
  if (!e) return true;
  const std::string why = Take(e);
  if (error) *error = why;
  return false;
}

}  // namespace tarvio::platform
