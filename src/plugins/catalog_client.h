// The client of the online plugin catalog: the index of releases this host
// may install, one pinned release, and the pieces the package download and
// the catalog images share (the bounded fetch, the release address, the
// identity, pin and compatibility checks).
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugins/catalog_records.h"
#include "plugins/plugin_network_state.h"
#include "url/web_url.h"

namespace tx::plugins {

inline constexpr std::string_view kCatalogMainWindowOnly = "Catalog requires the main window";
inline constexpr std::string_view kCatalogUnavailable = "Catalog connection unavailable";
inline constexpr std::string_view kCatalogConnectionFailed = "Catalog connection failed";
inline constexpr std::string_view kCatalogTooLarge = "Catalog resource exceeds size limit";
inline constexpr std::string_view kCatalogTransferFailed = "Catalog transfer failed";
inline constexpr std::string_view kCatalogLookupTimedOut = "Catalog lookup timed out";
inline constexpr std::string_view kInvalidCatalog = "Invalid catalog";
inline constexpr std::string_view kInvalidCatalogSchema = "Invalid catalog schema";
inline constexpr std::string_view kInvalidReleaseMetadata = "Invalid catalog release metadata";
inline constexpr std::string_view kUnsupportedReleaseSchema = "Unsupported catalog release schema";
inline constexpr std::string_view kInvalidReleaseIdentity = "Invalid catalog release identity";
inline constexpr std::string_view kReleaseMismatch =
    "Catalog release metadata does not match requested identity";
inline constexpr std::string_view kIncompatibleRelease =
    "This plugin requires a newer or different Tarvex version";

inline constexpr std::uint64_t kCatalogIndexLimit = 1'572'864;
inline constexpr std::uint64_t kReleaseDocumentLimit = 65'536;
inline constexpr std::uint64_t kMaxPackageBytes = 16'777'216;
inline constexpr std::size_t kMaxIndexReleases = 500;

// The body of the release document.
struct Envelope {
  std::uint8_t schema_version = 0;
  Release release;
};

struct CatalogIndexReply {
  std::string host_version;
  std::vector<Release> releases;
};

std::string_view catalog_base_url();
std::string_view host_app_version();
// "Tarvex/{version} (+{catalog base})".
std::string catalog_user_agent();

std::string build_release_url(const ReleasePin& pin, std::string_view segment);

Result<void> validate_catalog_release_identity(std::string_view id, std::string_view version,
                                               std::string_view sha256);
Result<void> verify_release_matches_pin(const ReleasePin& pin, const Release& release);
Result<void> check_release_compatibility(const Release& release);

// The fetch's error when its deadline passed first: each caller words it.
bool is_deadline_outcome(const Error& error);

// A GET of one catalog address, the body held to `limit` bytes. Blocking.
Result<std::string> fetch_catalog_resource(const PluginNetwork& network, const url::WebUrl& address,
                                           std::uint64_t limit,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::stop_token stop = {});

// The index body read, checked and filtered (no network).
Result<CatalogIndexReply> read_catalog_index(std::string_view body);
// The release document's body read as an Envelope and checked against the pin.
Result<Release> read_release_document(std::string_view body, const ReleasePin& pin);

// The two commands' work. Blocking.
Result<CatalogIndexReply> fetch_catalog_index(const PluginNetwork& network);
Result<Release> fetch_catalog_release(const PluginNetwork& network, const ReleasePin& pin);

}  // namespace tx::plugins

template <>
struct tx::json::RecordTraits<tx::plugins::Envelope> {
  using R = tx::plugins::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("schema_version", &R::schema_version),
      required("release", &R::release),
  };
};

template <>
struct tx::json::RecordTraits<tx::plugins::CatalogIndexReply> {
  using R = tx::plugins::CatalogIndexReply;
  static constexpr std::string_view name = "CatalogIndexReply";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("hostVersion", &R::host_version),
      required("releases", &R::releases),
  };
};
