/*
 * Keeps the model API key in the desktop's Secret Service through libsecret's blocking calls. An
 * item is found by two attributes, the data directory and the API root, and storing first clears
 * whatever the directory had, so a key saved for one endpoint isn't handed out for another. A
 * service that can't be reached counts as "no key" when reading or clearing, but as an error when
 * storing.
 */
#include "desktop/assistant/secret_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <string>

namespace desktop::assistant {

namespace {

// The schema name and attribute names are part of how items are matched, so changing them makes
// keys already stored impossible to find. The null name ends the attribute list.
const SecretSchema kSchema = {"com.corbelian.varnholme.ApiKey",
                              SECRET_SCHEMA_NONE,
                              {{"data_dir", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"api_root", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// No bus to connect to, or nothing on it that owns the Secret Service name.
bool service_unavailable(const GError* e) {
  // Every I/O error counts as unavailable, whatever its code, while D-Bus errors do so only for
  // the codes listed below.
  if (e->domain == G_IO_ERROR) return true;
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      return true;
    default:
      return false;
  }
}

// Takes ownership of the error. The message is copied before the free, which would leave it
// dangling.
SecretError take(GError* e) {
  SecretError out{service_unavailable(e), e->message ? e->message : "unknown error"};
  g_error_free(e);
  return out;
}

}  // namespace

std::expected<std::optional<std::string>, SecretError> read_api_key(std::string_view data_dir,
                                                                    std::string_view api_root) {
  const std::string dir(data_dir), root(api_root);
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(&kSchema, nullptr, &error, "data_dir", dir.c_str(), "api_root",
                                             root.c_str(), nullptr);
  if (error) {
    SecretError e = take(error);
    if (e.unavailable) return std::optional<std::string>{};
    return std::unexpected(std::move(e));
  }
  if (!found) return std::optional<std::string>{};
  std::string key(found);
  // The buffer belongs to libsecret and needs its own free function, after the copy is made.
  secret_password_free(found);
  return key;
}

std::expected<void, SecretError> store_api_key(std::string_view data_dir, std::string_view api_root,
                                               std::string_view key) {
  // An unreachable service passes this step as success, and the store call below then reports it.
  // If that call fails after a real clear, the old key is already gone.
  if (auto cleared = clear_api_key(data_dir); !cleared) return cleared;
  const std::string dir(data_dir), root(api_root), secret(key);
  GError* error = nullptr;
  const gboolean ok =
      secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "Varnholme model API key", secret.c_str(),
                                 nullptr, &error, "data_dir", dir.c_str(), "api_root", root.c_str(), nullptr);
  if (error) return std::unexpected(take(error));
  if (!ok) return std::unexpected(SecretError{false, "the Secret Service did not store the item"});
  return {};
}

std::expected<void, SecretError> clear_api_key(std::string_view data_dir) {
  const std::string dir(data_dir);
  GError* error = nullptr;
  // Leaving out api_root matches the directory's items for every endpoint. The return value is
  // ignored because finding nothing to remove is fine.
  secret_password_clear_sync(&kSchema, nullptr, &error, "data_dir", dir.c_str(), nullptr);
  if (error) {
    SecretError e = take(error);
    if (e.unavailable) return {};
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace desktop::assistant
