#include "apps/desktop/platform/secret_service_credentials.h"

#include <libsecret/secret.h>

#include <string>

namespace brantle::platform {

// Short name for the definitions below.
using SecretService = SecretServiceCredentialStore;

namespace {

// Matched by the attributes only (not by the schema name), so entries that
// other tools (secret-tool) stored with the same attributes are found.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "io.harvo.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// No bus, no service, a locked or missing collection: the storage cannot be
// reached at all. Everything else is a failure of the storage.
CredentialError to_error(GError* error) {
  CredentialError out;
  out.message = error && error->message ? error->message : "unknown error";
  bool unreachable = error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                               (error->domain == SECRET_ERROR && (error->code == SECRET_ERROR_IS_LOCKED ||
                                                                  error->code == SECRET_ERROR_NO_SUCH_OBJECT)));
  out.kind = unreachable ? CredentialError::Kind::Unavailable : CredentialError::Kind::Failure;
  if (error) g_error_free(error);
  return out;
}

}  // namespace

std::expected<std::optional<std::string>, CredentialError> SecretService::read(
    std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error) {
    if (value) secret_value_unref(value);
    return std::unexpected(to_error(error));
  }
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> secret(std::in_place, bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return secret;
}

std::expected<void, CredentialError> SecretService::write(std::string_view service,
                                                                         std::string_view account,
                                                                         std::string_view label,
                                                                         std::string_view secret) {
  const std::string s(service), a(account), l(label);
  GError* error = nullptr;
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  // The default collection is the persistent one (never the session one).
  gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), value, nullptr,
                                                  &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  secret_value_unref(value);
  if (!ok || error) return std::unexpected(to_error(error));
  return {};
}

std::expected<void, CredentialError> SecretServiceCredentialStore::remove(std::string_view service,
                                                                          std::string_view account) {
  const std::string s(service), a(account);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error) return std::unexpected(to_error(error));
  return {};
}

}  // namespace brantle::platform
