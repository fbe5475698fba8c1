/*
 * Derives permission identifiers and grant keys from command names and catalog keys. Only
 * identifiers turn '_' into '-'; grant keys keep the command as written, because an invocation is
 * looked up by exact key.
 */
#include "appcontext/permission_naming.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "appcontext/permission_catalog.h"

namespace tx::appcontext {
namespace {

std::string prefixed_identifier(std::string_view prefix, std::string_view command) {
  std::string identifier;
  identifier.reserve(prefix.size() + command.size());
  identifier.append(prefix);
  std::ranges::transform(command, std::back_inserter(identifier),
                         [](char c) { return c == '_' ? '-' : c; });
  return identifier;
}

}  // namespace

std::string allow_identifier(std::string_view command) {
  return prefixed_identifier("allow-", command);
}

std::string deny_identifier(std::string_view command) {
  return prefixed_identifier("deny-", command);
}

// The result is a view into the argument, whose text must outlive it. "core:window" gives
// "window"; "dialog" comes back unchanged.
std::string_view component_name(std::string_view catalog_key) {
  constexpr std::string_view kBuiltInPrefix = "core:";
  if (catalog_key.starts_with(kBuiltInPrefix)) catalog_key.remove_prefix(kBuiltInPrefix.size());
  return catalog_key;
}

std::string grant_key(std::string_view catalog_key, std::string_view command) {
  if (catalog_key == kAppCatalogKey) return std::string(command);
  // "core:window" with "set_size" gives "plugin:window|set_size".
  return fmt::format("plugin:{}|{}", component_name(catalog_key), command);
}

}  // namespace tx::appcontext
