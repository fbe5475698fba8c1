// The search request of `search_files_v2`, the hits and replies of every
// search provider, and the payload of a streamed hit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace tx::fs {

// The engine of a search: the program's own tree walk, or the desktop-search
// tool through its command-line program or its IPC pipe.
enum class SearchProvider : std::uint8_t { Native, EverythingCli, EverythingIpc };

// The argument `request` of `search_files_v2`.
struct SearchRequest {
  std::string path;
  std::string query;
  std::optional<std::string> content_query;
  bool is_regex = false;
  bool content_whole_words = false;
  bool content_case_sensitive = false;
  bool content_regex = false;
  bool content_hex = false;
  bool content_not_contains = false;
  bool content_utf8 = true;  // the only content switch that is on when left out
  bool content_utf16 = false;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::uint64_t> size_min;
  std::optional<std::uint64_t> size_max;
  SearchProvider provider = SearchProvider::Native;
  std::optional<std::string> op_id;
  friend bool operator==(const SearchRequest&, const SearchRequest&) = default;
};

// One found item.
struct SearchHit {
  std::string path;
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string modified;
  std::string attributes;
  std::optional<std::string> cloud_status;
  std::optional<std::string> match_line;
  std::optional<std::uint64_t> line_number;
  std::string provider;  // the route that found it: "native", "everything-cli", ...
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// Whether one engine can be used; the list reply of `detect_search_providers`.
struct SearchProviderStatus {
  SearchProvider provider = SearchProvider::Native;
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> executable;
  std::optional<std::string> message;
  friend bool operator==(const SearchProviderStatus&, const SearchProviderStatus&) = default;
};

// Reply of `search_files_v2`: the hits, the engine that answered and why an
// engine further down the fallback order answered, if one did.
struct SearchResults {
  std::vector<SearchHit> results;
  SearchProvider provider = SearchProvider::Native;
  std::optional<SearchProviderStatus> provider_info;
  std::optional<std::string> fallback_reason;
};

// Payload of "search-result-found", sent once per hit of a streaming search.
struct SearchResultFound {
  std::string op_id;
  SearchHit result;
};

}  // namespace tx::fs

template <>
struct tx::json::EnumTraits<tx::fs::SearchProvider> {
  static constexpr std::array names{std::string_view{"native"}, std::string_view{"everything-cli"},
                                    std::string_view{"everything-ipc"}};
};

template <>
struct tx::json::RecordTraits<tx::fs::SearchRequest> {
  using R = tx::fs::SearchRequest;
  static constexpr std::string_view name = "SearchRequest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("path", &R::path),
      required("query", &R::query),
      optional("contentQuery", &R::content_query),
      required("isRegex", &R::is_regex),
      defaulted("contentWholeWords", &R::content_whole_words),
      defaulted("contentCaseSensitive", &R::content_case_sensitive),
      defaulted("contentRegex", &R::content_regex),
      defaulted("contentHex", &R::content_hex),
      defaulted("contentNotContains", &R::content_not_contains),
      defaulted("contentUtf8", &R::content_utf8),
      defaulted("contentUtf16", &R::content_utf16),
      optional("dateFrom", &R::date_from),
      optional("dateTo", &R::date_to),
      optional("sizeMin", &R::size_min),
      optional("sizeMax", &R::size_max),
      required("provider", &R::provider),
      optional("opId", &R::op_id),
  };
};

template <>
struct tx::json::RecordTraits<tx::fs::SearchHit> {
  using R = tx::fs::SearchHit;
  static constexpr std::string_view name = "SearchHit";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("path", &R::path),
      required("name", &R::name),
      required("is_dir", &R::is_dir),
      required("size", &R::size),
      required("modified", &R::modified),
      required("attributes", &R::attributes),
      optional("cloud_status", &R::cloud_status),
      optional("match_line", &R::match_line),
      optional("line_number", &R::line_number),
      required("provider", &R::provider),
  };
};

template <>
struct tx::json::RecordTraits<tx::fs::SearchProviderStatus> {
  using R = tx::fs::SearchProviderStatus;
  static constexpr std::string_view name = "SearchProviderStatus";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("provider", &R::provider), required("available", &R::available),
      optional("version", &R::version),   optional("executable", &R::executable),
      optional("message", &R::message),
  };
};

template <>
struct tx::json::RecordTraits<tx::fs::SearchResults> {
  using R = tx::fs::SearchResults;
  static constexpr std::string_view name = "SearchResults";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("results", &R::results),
      required("provider", &R::provider),
      optional("provider_info", &R::provider_info),
      optional("fallback_reason", &R::fallback_reason),
  };
};

template <>
struct tx::json::RecordTraits<tx::fs::SearchResultFound> {
  using R = tx::fs::SearchResultFound;
  static constexpr std::string_view name = "SearchResultFound";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("op_id", &R::op_id),
      required("result", &R::result),
  };
};
