#include "platform/keyring.h"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "platform/env.h"
#include "platform/lazylib.h"

namespace tav::platform {

const base::Error& ErrKeyringNotFound = base::Sentinel("the keyring holds no such entry");

namespace {

// Entries are matched by their attributes alone, so that entries written by
// other tools (secret-tool store service tavrin account ...) are found too.
const SecretSchema& Schema() {
  static const SecretSchema& schema = *new SecretSchema{
      "io.tavrin.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return schema;
}

// The characters a D-Bus address value may carry unescaped.
bool AddressSafe(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
         c == '/' || c == '.' || c == '\\' || c == '*';
}

std::string EscapeAddressValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    if (AddressSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// A link to the socket counts, as it does for GLib's own look-up.
bool IsOwnSocket(const std::string& path, uid_t uid) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISSOCK(st.st_mode) && st.st_uid == uid;
}

// libsecret reaches the session bus through GLib, which reads
// DBUS_SESSION_BUS_ADDRESS. When it is not set, the bus found at its
// standard place is put there, once, before GLib first looks.
void PrepareSessionBus() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto current = LookupEnv("DBUS_SESSION_BUS_ADDRESS");
    if (current && !current->empty()) return;
    if (auto found = FindSessionBus(LookupEnv, ::geteuid())) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", found->c_str(), 1);
    }
  });
}

base::Error FromGError(GError* error) {
  base::Error err = base::Error::New(error->message ? error->message : "unknown keyring failure");
  g_error_free(error);
  return err;
}

// Connects to the session bus first, so that a bus that goes away later
// closes the connection instead of ending the process (GLib's shared bus
// connection exits on close by default).
base::Error Connect() {
  if (base::Error err = LoadSecret()) return err;
  PrepareSessionBus();
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return error ? FromGError(error) : base::Error::New("no D-Bus session bus");
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  return {};
}

}  // namespace

std::optional<std::string> FindSessionBus(const std::function<std::optional<std::string>(const std::string&)>& lookup,
                                          uid_t uid, const std::string& run_user) {
  std::optional<std::string> runtime = lookup ? lookup("XDG_RUNTIME_DIR") : std::nullopt;
  if (runtime && !runtime->empty() && (*runtime)[0] == '/') {
    std::string path = *runtime + "/bus";
    if (IsOwnSocket(path, uid)) return "unix:path=" + EscapeAddressValue(path);
  }
  std::string path = run_user + "/" + std::to_string(uid) + "/bus";
  if (IsOwnSocket(path, uid)) return "unix:path=" + EscapeAddressValue(path);
  return std::nullopt;
}

base::Result<std::string> KeyringGet(const std::string& service, const std::string& account) {
  if (base::Error err = Connect()) return err;
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(&Schema(), nullptr, &error, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
  if (error) {
    if (value) secret_value_unref(value);
    return FromGError(error);
  }
  if (!value) return ErrKeyringNotFound;
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string text(data ? data : "", data ? length : 0);
  secret_value_unref(value);
  return text;
}

base::Error KeyringSet(const std::string& service, const std::string& account, std::string_view text) {
  if (base::Error err = Connect()) return err;
  SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  std::string label = service + ":" + account;
  GError* error = nullptr;
  gboolean ok =
      secret_password_store_binary_sync(&Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                        "service", service.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(value);
  if (error) return FromGError(error);
  if (!ok) return base::Error::New("the keyring did not store the entry");
  return {};
}

base::Error KeyringDelete(const std::string& service, const std::string& account) {
  if (base::Error err = Connect()) return err;
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(&Schema(), nullptr, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
  if (error) return FromGError(error);
  if (!removed) return ErrKeyringNotFound;
  return {};
}

}  // namespace tav::platform
