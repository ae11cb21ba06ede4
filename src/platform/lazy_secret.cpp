// Forwarding stubs of the libsecret and GLib functions the program calls (see
// lazylib.h). GLib, GObject and GIO come in with libsecret, and their
// functions are found through its handle.
#include <libsecret/secret.h>

#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

#include "platform/lazy_stub.h"

namespace {

using tav::platform::LazyLibrary;

// clang-format off
#define SECRET_FUNCTIONS(X) \
  X(secret_password_lookupv_binary_sync) \
  X(secret_password_storev_binary_sync) \
  X(secret_password_clearv_sync) \
  X(secret_value_new) \
  X(secret_value_get) \
  X(secret_value_unref) \
  X(g_bus_get_sync) \
  X(g_dbus_connection_set_exit_on_close) \
  X(g_error_free) \
  X(g_object_unref) \
  X(g_hash_table_new_full) \
  X(g_hash_table_insert) \
  X(g_hash_table_unref) \
  X(g_str_hash) \
  X(g_str_equal)
// clang-format on
TAV_LAZY_TABLE(SECRET_FUNCTIONS)

LazyLibrary& Library() {
  // Made once and never destroyed, so it outlives every stub call, even those made at exit.
  static LazyLibrary& lib = *new LazyLibrary("libsecret-1.so.0", kNames, kFunctionCount);
  return lib;
}

// The name and value pairs of a variadic libsecret call, ended by a null name,
// as the table of strings its v-form takes. Each value is read as the type the
// schema gives its attribute; a name the schema lacks ends the list as
// invalid. The texts live as long as the object.
class Attributes {
 public:
  // Reads name and value pairs until a null name; the first unusable name or value stops the
  // reading and marks the list invalid, leaving the rest of the arguments unread.
  Attributes(const SecretSchema* schema, va_list ap) {
    for (int n = 0;; ++n) {
      const char* name = va_arg(ap, const char*);
      if (!name) break;
      const SecretSchemaAttribute* attribute = Find(schema, name);
      // n counts the names read so far, so at most 32 pairs are taken: the 33rd name, or any name
      // the schema lacks, makes the list invalid.
      if (!attribute || n >= 32) {
        valid_ = false;
        break;
      }
      switch (attribute->type) {
        case SECRET_SCHEMA_ATTRIBUTE_STRING: {
          const char* value = va_arg(ap, const char*);
          if (!value) {
            valid_ = false;
            return;
          }
          pairs_.emplace_back(name, value);
          break;
        }
        // An integer is stored as its decimal text: 42 becomes "42", -7 becomes "-7".
        case SECRET_SCHEMA_ATTRIBUTE_INTEGER: pairs_.emplace_back(name, std::to_string(va_arg(ap, int))); break;
        // gboolean is an int and is read as one; any nonzero value becomes "true".
        case SECRET_SCHEMA_ATTRIBUTE_BOOLEAN: pairs_.emplace_back(name, va_arg(ap, gboolean) ? "true" : "false"); break;
        // An attribute type this switch does not know makes the list invalid.
        default: valid_ = false; return;
      }
    }
  }

  // The table (owned by the caller), or nullptr when the list was invalid.
  GHashTable* Table() const {
    if (!valid_) return nullptr;
    auto make = TAV_LAZY_FN(g_hash_table_new_full);
    auto insert = TAV_LAZY_FN(g_hash_table_insert);
    auto hash = TAV_LAZY_FN(g_str_hash);
    auto equal = TAV_LAZY_FN(g_str_equal);
    // Without any one of the four GLib functions no table can be built, and callers treat nullptr
    // as failure.
    if (!make || !insert || !hash || !equal) return nullptr;
    // No destroy functions are given, so the table owns neither keys nor values: they point into
    // pairs_, and the table must be released before this object is destroyed.
    GHashTable* table = make(hash, equal, nullptr, nullptr);
    for (const auto& [name, value] : pairs_) {
      // A name given twice keeps its later value, since g_hash_table_insert replaces the value of
      // a key already present.
      insert(table, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    }
    return table;
  }

 private:
  static const SecretSchemaAttribute* Find(const SecretSchema* schema, const char* name) {
    if (!schema) return nullptr;
    // schema->attributes is a fixed array whose used entries come first, ended by one with a null
    // name.
    for (const auto& attribute : schema->attributes) {
      if (!attribute.name) break;
      if (std::string_view(attribute.name) == name) return &attribute;
    }
    return nullptr;
  }

  // The texts are copies held here, so the caller's argument strings need not outlive the
  // constructor.
  std::vector<std::pair<std::string, std::string>> pairs_;
  bool valid_ = true;
};

void Unref(GHashTable* table) {
  if (auto f = TAV_LAZY_FN(g_hash_table_unref)) f(table);
}

}  // namespace

namespace tav::platform {

base::Error LoadSecret() { return Library().Load(); }

}  // namespace tav::platform

extern "C" {

SecretValue* secret_password_lookup_binary_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error,
                                                ...) {
  auto f = TAV_LAZY_FN(secret_password_lookupv_binary_sync);
  if (!f) return nullptr;
  va_list ap;
  // The variadic pairs start after error; they are read in full into attributes before va_end, and
  // the v-form gets the table instead of the list.
  va_start(ap, error);
  Attributes attributes(schema, ap);
  va_end(ap);
  GHashTable* table = attributes.Table();
  // An invalid list or a missing GLib function returns nullptr without setting *error.
  if (!table) return nullptr;
  SecretValue* value = f(schema, table, cancellable, error);
  // The table is released right after the call, while attributes, which owns its strings, is still
  // alive.
  Unref(table);
  return value;
}

// Store and clear follow the same steps as lookup, returning FALSE where lookup returns nullptr.
gboolean secret_password_store_binary_sync(const SecretSchema* schema, const gchar* collection, const gchar* label,
                                           SecretValue* value, GCancellable* cancellable, GError** error, ...) {
  auto f = TAV_LAZY_FN(secret_password_storev_binary_sync);
  if (!f) return FALSE;
  va_list ap;
  va_start(ap, error);
  Attributes attributes(schema, ap);
  va_end(ap);
  GHashTable* table = attributes.Table();
  if (!table) return FALSE;
  gboolean ok = f(schema, table, collection, label, value, cancellable, error);
  Unref(table);
  return ok;
}

gboolean secret_password_clear_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) {
  auto f = TAV_LAZY_FN(secret_password_clearv_sync);
  if (!f) return FALSE;
  va_list ap;
  va_start(ap, error);
  Attributes attributes(schema, ap);
  va_end(ap);
  GHashTable* table = attributes.Table();
  if (!table) return FALSE;
  gboolean ok = f(schema, table, cancellable, error);
  Unref(table);
  return ok;
}

SecretValue* secret_value_new(const gchar* secret, gssize length, const gchar* content_type) {
  auto f = TAV_LAZY_FN(secret_value_new);
  return f ? f(secret, length, content_type) : nullptr;
}

const gchar* secret_value_get(SecretValue* value, gsize* length) {
  auto f = TAV_LAZY_FN(secret_value_get);
  // Without the function the length is still set, to 0, when the caller asked for it.
  if (!f) {
    if (length) *length = 0;
    return nullptr;
  }
  return f(value, length);
}

void secret_value_unref(gpointer value) {
  if (auto f = TAV_LAZY_FN(secret_value_unref)) f(value);
}

// nullptr without the function, and *error is left as it was.
GDBusConnection* g_bus_get_sync(GBusType bus_type, GCancellable* cancellable, GError** error) {
  auto f = TAV_LAZY_FN(g_bus_get_sync);
  return f ? f(bus_type, cancellable, error) : nullptr;
}

void g_dbus_connection_set_exit_on_close(GDBusConnection* connection, gboolean exit_on_close) {
  if (auto f = TAV_LAZY_FN(g_dbus_connection_set_exit_on_close)) f(connection, exit_on_close);
}

void g_error_free(GError* error) {
  if (auto f = TAV_LAZY_FN(g_error_free)) f(error);
}

void g_object_unref(gpointer object) {
  if (auto f = TAV_LAZY_FN(g_object_unref)) f(object);
}

}  // extern "C"
