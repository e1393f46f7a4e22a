/*
 * Looks up, stores and clears gallery tokens through blocking libsecret calls. The three
 * operations share one schema and derive the same service and account attributes, so a token saved
 * for an origin is found again by a later load or delete. Each returns its failure as text made
 * from the GError, and nothing is cached between calls.
 */
#include "extensions/galleries/token_store.h"

#include <libsecret/secret.h>

#include "extensions/galleries/gallery_client.h"
#include "trevanoke/base/text.h"

namespace pelquora::galleries {

namespace base = trevanoke::base;

namespace {

// The entry's attributes: the service name and the account name.
const SecretSchema* token_schema() {
  // Static because callers receive a pointer to it. The entry with a null name ends the attribute
  // list, and the flag makes libsecret match on the attributes alone, not on the schema name.
  static const SecretSchema schema = {"org.pelquora.Editor.GalleryToken",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Frees the GError on every return path; the error stays null when the call succeeds.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
};

// The store's failures in the words the user sees.
std::string store_message(const GError* error) {
  // Requires a non-null error. Codes are only meaningful within their domain, so each test checks
  // the domain first.
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return "the system credential store is locked";
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
        return "no system credential store is available";
      // Other D-Bus errors drop through to the generic message at the end, which keeps the
      // library's own text.
      default:
        break;
    }
  }
  // No session bus at all (none running, none to start).
  if (error->domain == G_IO_ERROR &&
      (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_FAILED ||
       error->code == G_IO_ERROR_CONNECTION_REFUSED || error->code == G_IO_ERROR_NOT_SUPPORTED)) {
    return "no system credential store is available";
  }
  if (error->domain == SECRET_ERROR &&
      (error->code == SECRET_ERROR_PROTOCOL || error->code == SECRET_ERROR_INVALID_FILE_FORMAT)) {
    return "the credential store returned an unreadable value";
  }
  return std::string("credential store error: ") + error->message;
}

}  // namespace

// This string is the lookup key: changing how it is built would leave tokens already saved out of
// reach. Origins differing only in ASCII letter case share one entry.
std::string token_account_name(std::string_view origin) {
  return "galleries-token:" + base::ascii_lowercase(normalize_base_url(origin));
}

std::expected<std::optional<std::string>, std::string> load_gallery_token(std::string_view origin) {
  const std::string account = token_account_name(origin);
  // An owned copy, since the C call needs a terminated string and a string_view does not promise
  // one.
  const std::string service(kCredentialService);
  ErrorHolder e;
  gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &e.error, "service",
                                              service.c_str(), "account", account.c_str(), nullptr);
  // A null result means either failure or no entry, so the error has to be tested first.
  if (e.error != nullptr) return std::unexpected(store_message(e.error));
  if (secret == nullptr) return std::optional<std::string>();
  // Copied before the library's buffer is released; the token is not read from it afterwards.
  std::string token(secret);
  secret_password_free(secret);
  if (!base::is_valid_utf8(token)) {
    return std::unexpected(std::string("the credential store returned an unreadable value"));
  }
  if (token.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(token));
}

std::expected<void, std::string> save_gallery_token(std::string_view origin,
                                                    std::string_view token) {
  const std::string account = token_account_name(origin);
  const std::string service(kCredentialService);
  const std::string secret(token);
  // The label is for display; lookups go by the attributes below.
  const std::string label = "Pelquora Galleries token (" + normalize_base_url(origin) + ")";
  ErrorHolder e;
  // An entry with the same attributes is replaced, so saving twice leaves one. The final nullptr
  // ends the attribute pairs.
  const gboolean stored = secret_password_store_sync(
      token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &e.error,
      "service", service.c_str(), "account", account.c_str(), nullptr);
  if (e.error != nullptr) return std::unexpected(store_message(e.error));
  if (!stored)
    return std::unexpected(std::string("credential store error: the token was not stored"));
  return {};
}

std::expected<void, std::string> delete_gallery_token(std::string_view origin) {
  const std::string account = token_account_name(origin);
  const std::string service(kCredentialService);
  ErrorHolder e;
  // False without an error: there was no entry, which counts as removed.
  secret_password_clear_sync(token_schema(), nullptr, &e.error, "service", service.c_str(),
                             "account", account.c_str(), nullptr);
  // Only the error decides the outcome, which makes deleting twice succeed both times.
  if (e.error != nullptr) return std::unexpected(store_message(e.error));
  return {};
}

}  // namespace pelquora::galleries
