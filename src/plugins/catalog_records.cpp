/*
 * Converts catalog JSON, given as parsed values or as text, into the catalog's record types, and
 * writes a release back as text. The json templates do all the work; no further checks are added
 * here.
 */
#include "plugins/catalog_records.h"

namespace tx::plugins {

Release read_plugin_release(const json::Value& value) { return json::from_value<Release>(value); }

Package read_plugin_package(const json::Value& value) { return json::from_value<Package>(value); }

ReleasePin read_release_pin(const json::Value& value) {
  return json::from_value<ReleasePin>(value);
}

Catalog parse_catalog_listing(std::string_view text) { return json::from_text<Catalog>(text); }

std::string serialize_catalog_release(const Release& release) { return json::to_text(release); }

}  // namespace tx::plugins
