// What the plugin catalog and the plugin HTTP requests share for the life of
// the process: how names are looked up, which trust anchors verify servers,
// how long each step may take, and the catalog's transfer table.
//
// The test seams (a lookup, a test CA, shorter timings) are constructor
// arguments only: no setting, variable or command reaches them. The
// application registers the default, which uses the system's lookup and
// trust store and the standard timings.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "plugins/public_address.h"

namespace tx::plugins {

struct PluginNetTimings {
  std::chrono::milliseconds catalog_lookup{8'000};     // index and release documents
  std::chrono::milliseconds catalog_image{10'000};     // one image download
  std::chrono::milliseconds fetch_deadline{15'000};    // a whole plugin fetch, all hops
  std::chrono::milliseconds catalog_request{60'000};   // the catalog client's own time-out
  std::chrono::milliseconds catalog_download{90'000};  // a whole package download
  std::chrono::milliseconds transfer_expiry{320'000};  // an unreleased transfer
};

class CatalogTransfers;

class PluginNetwork {
 public:
  PluginNetwork();
  PluginNetwork(SystemNameResolver lookup, std::optional<std::string> trust_anchors_pem,
                PluginNetTimings timings);
  ~PluginNetwork();
  PluginNetwork(const PluginNetwork&) = delete;
  PluginNetwork& operator=(const PluginNetwork&) = delete;

  // A resolver for one client; it shares the lookup.
  PublicAddressResolver resolver() const { return PublicAddressResolver(lookup_); }
  // PEM certificates that replace the system store, or none for the store.
  const std::optional<std::string>& trust_anchors() const { return trust_anchors_; }
  const PluginNetTimings& timings() const { return timings_; }
  CatalogTransfers& transfers() const { return *transfers_; }
  // The two image permits, taken without waiting.
  bool try_take_image_slot() const;
  void give_back_image_slot() const { image_slots_.fetch_add(1); }

 private:
  std::shared_ptr<const SystemNameResolver> lookup_;
  std::optional<std::string> trust_anchors_;
  PluginNetTimings timings_;
  std::unique_ptr<CatalogTransfers> transfers_;
  mutable std::atomic<int> image_slots_{2};
};

}  // namespace tx::plugins
