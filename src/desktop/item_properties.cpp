/*
 * Passes the items to the file manager's ShowItemProperties method as file URIs, in one blocking
 * D-Bus call. A path that cannot be turned into a URI is left out of the list, and success means
 * that the call was answered.
 */
#include "desktop/item_properties.h"

#include <gio/gio.h>

namespace tx::desktop {
namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// The file manager may first have to start; a bus that never answers must
// not hold the command for ever.
constexpr int kCallTimeoutMs = 10'000;

// Takes ownership of the error, copying its message before freeing it.
std::unexpected<Error> bus_failure(GError* error) {
  std::string text = error ? error->message : "no answer";
  if (error) g_error_free(error);
  return fail_text(ErrorKind::Unsupported, std::move(text));
}

}  // namespace

Result<void> show_item_properties(const std::vector<std::string>& paths) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return bus_failure(error);

  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const std::string& path : paths) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri) g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItemProperties",
      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      &error);
  // Released before the reply is looked at, so the failure return does not leak the connection.
  g_object_unref(bus);
  if (!reply) return bus_failure(error);
  g_variant_unref(reply);
  return {};
}

}  // namespace tx::desktop
