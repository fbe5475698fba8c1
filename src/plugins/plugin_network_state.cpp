/*
 * Sets up the state that network requests share and hands out image permits without blocking.
 */
#include "plugins/plugin_network_state.h"

#include "plugins/catalog_download.h"

namespace tx::plugins {

PluginNetwork::PluginNetwork()
    : PluginNetwork(SystemNameResolver(&system_name_lookup), std::nullopt, PluginNetTimings{}) {}

PluginNetwork::PluginNetwork(SystemNameResolver lookup, std::optional<std::string> trust_anchors_pem,
                             PluginNetTimings timings)
    : lookup_(std::make_shared<const SystemNameResolver>(std::move(lookup))),
      trust_anchors_(std::move(trust_anchors_pem)),
      timings_(timings),
      transfers_(std::make_unique<CatalogTransfers>()) {}

// Defined here because the unique_ptr needs CatalogTransfers complete, which the header only
// declares.
PluginNetwork::~PluginNetwork() = default;

bool PluginNetwork::try_take_image_slot() const {
  int free = image_slots_.load();
  while (free > 0) {
    // A failed exchange reloads `free`, so the loop retries with the current count.
    if (image_slots_.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

}  // namespace tx::plugins
