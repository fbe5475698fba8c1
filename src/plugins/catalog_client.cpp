/*
 * Fetches the plugin catalog's index or one release's metadata and passes on only releases whose
 * identity, download address and bounds check out. Both fetches share one helper that sets the
 * lookup deadline, and beneath it a reader that enforces the byte limit while the body arrives. A
 * single release is held against the pin the caller asked for, an index entry against a pin made
 * from its own fields. Whether a release suits this host is a separate check that neither fetch
 * makes.
 */
#include "plugins/catalog_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "appcontext/app_config.h"
#include "plugins/plugin_http_client.h"
#include "plugins/plugin_validation.h"

namespace tx::plugins {
namespace {

using Clock = std::chrono::steady_clock;

// Never shown: each caller words a passed deadline itself.
constexpr std::string_view kDeadlineOutcome = "catalog deadline passed";

std::unexpected<Error> catalog_error(std::string_view text) {
  return fail_text(ErrorKind::Other, std::string(text));
}

bool is_lower_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// Accepts 1 to 80 lower-case letters, digits and single inner hyphens: "a-b" passes, "-a" and
// "a--b" do not.
bool is_catalog_id(std::string_view id) {
  if (id.empty() || id.size() > 80 || id.front() == '-' || id.back() == '-') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (id[i] == '-') {
      // Reading i + 1 stays in range because an id ending in "-" was refused above.
      if (id[i + 1] == '-') return false;
    } else if (!is_lower_alnum(id[i])) {
      return false;
    }
  }
  return true;
}

bool is_lower_sha256(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// application/x-www-form-urlencoded, as a query pair's name or value.
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Unsigned, so that the shift below yields an index from 0 to 15 for bytes above 0x7F too.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
        (byte >= 'A' && byte <= 'Z') || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      // A literal "+" must come through here, since a bare one stands for a space: 0x2B becomes
      // "%2B", as in a version "1.0.0+x".
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

// Replaces the parser's own error with the catalog's fixed text.
Result<SemanticVersion> parse_release_version(std::string_view text) {
  auto version = parse_semantic_version(text);
  if (!version) return catalog_error(kInvalidReleaseVersion);
  return *version;
}

// Text lengths are in bytes. The author and the permissions may be empty; the name and the
// platforms may not.
bool release_within_bounds(const Release& release) {
  const auto& package = release.package;
  return package.size_bytes >= 1 && package.size_bytes <= kMaxPackageBytes &&
         !release.name.empty() && release.name.size() <= 256 && release.author.size() <= 256 &&
         release.permissions.size() <= 32 && !release.platforms.empty() &&
         release.platforms.size() <= 8;
}

}  // namespace

std::string_view catalog_base_url() { return appcontext::catalog_base_url(); }

std::string_view host_app_version() { return appcontext::application_version(); }

std::string catalog_user_agent() {
  return fmt::format("Tarvex/{} (+{})", host_app_version(), catalog_base_url());
}

// Serves both as the address to request and as the download address a release must state, which is
// compared byte for byte. Changing the parameter order or the encoding here therefore makes
// releases fail the match. The id goes in as it stands, because the characters a valid id may hold
// need no encoding.
std::string build_release_url(const ReleasePin& pin, std::string_view segment) {
  std::string url = fmt::format("{}/api/v1/plugins/{}/{}?version=", catalog_base_url(), pin.id, segment);
  append_form_encoded(url, pin.version);
  url += "&sha256=";
  append_form_encoded(url, pin.sha256);
  return url;
}

Result<void> validate_catalog_release_identity(std::string_view id, std::string_view version,
                                               std::string_view sha256) {
  // A bad id or hash is reported as a bad identity, a bad version with its own text.
  if (!is_catalog_id(id) || !is_lower_sha256(sha256)) return catalog_error(kInvalidReleaseIdentity);
  TX_TRY(parse_release_version(version));
  return {};
}

Result<void> verify_release_matches_pin(const ReleasePin& pin, const Release& release) {
  // The download address must equal the one built from the pin, so a release cannot point to
  // another host or path.
  const bool same_identity = release.id == pin.id && release.version == pin.version &&
                             release.package.sha256 == pin.sha256 &&
                             release.package.download_url == build_release_url(pin, "download");
  if (!same_identity || !release_within_bounds(release)) return catalog_error(kReleaseMismatch);
  TX_TRY(parse_release_version(release.min_app_version));
  return {};
}

Result<void> check_release_compatibility(const Release& release) {
  const auto required = TX_TRY(parse_release_version(release.min_app_version));
  const auto host = TX_TRY(parse_release_version(host_app_version()));
  // Plugins are scripts of the interface; the platform name stays the
  // catalog's own ("windows") whatever system runs the host.
  const bool on_platform = std::find(release.platforms.begin(), release.platforms.end(),
                                     "windows") != release.platforms.end();
  // Only a strictly newer requirement is refused: a release asking for exactly the host's version
  // is compatible.
  if (required > host || !on_platform) return catalog_error(kIncompatibleRelease);
  return {};
}

// The outcome is recognised by its text alone, so a caller must test the error before rewording
// it.
bool is_deadline_outcome(const Error& error) { return error.text() == kDeadlineOutcome; }

Result<std::string> fetch_catalog_resource(const PluginNetwork& network, const url::WebUrl& address,
                                           std::uint64_t limit, Clock::time_point deadline,
                                           std::stop_token stop) {
  // The cast drops fractions of a millisecond, so a remainder under 1 ms counts as passed and the
  // exchange never gets a zero timeout.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return catalog_error(kDeadlineOutcome);
  const auto client_limit = network.timings().catalog_request;
  // Noted before the exchange, to tell later which bound a timeout hit. With 3 s left and a client
  // limit of 10 s it is the deadline; a tie counts as the deadline too.
  const bool deadline_binds = left <= client_limit;

  std::string body;
  // Set by the head callback and read after the exchange, to explain why it was stopped.
  std::optional<long> refused_status;
  bool too_large = false;
  HttpExchange exchange;
  exchange.url = address;
  exchange.user_agent = catalog_user_agent();
  exchange.timeout = std::min(left, client_limit);
  exchange.resolver = network.resolver();
  exchange.trust_anchors = &network.trust_anchors();
  exchange.stop = std::move(stop);
  exchange.on_head = [&](const HttpHead& head) {
    if (head.status != 200) {
      refused_status = head.status;
      return false;
    }
    // An oversized declared length is refused before any body is read, and before the reserve
    // below could allocate for it.
    if (head.content_length && *head.content_length > limit) {
      too_large = true;
      return false;
    }
    if (head.content_length) body.reserve(static_cast<std::size_t>(*head.content_length));
    return true;
  };
  exchange.on_body = [&](std::string_view piece) {
    // Still needed when the declared length is absent or wrong. With a limit of 10 and 8 bytes
    // held, a piece of 2 is taken and one of 3 stops the exchange.
    if (body.size() + piece.size() > limit) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };

  const HttpOutcome outcome = perform_http_exchange(exchange);
  switch (outcome.stage) {
    case HttpStage::Done:
      return body;
    case HttpStage::Stopped:
      if (refused_status) {
        return catalog_error(fmt::format("Catalog resource unavailable ({})", *refused_status));
      }
      // Without a refused status, the size limit is the only other reason the callbacks give for
      // stopping.
      return catalog_error(kCatalogTooLarge);
    case HttpStage::Unavailable:
      return catalog_error(kCatalogUnavailable);
    case HttpStage::TimedOut:
      // The deadline outcome goes back for the caller to word; a timeout from the client limit is
      // worded here, by whether a head had arrived.
      if (deadline_binds) return catalog_error(kDeadlineOutcome);
      return catalog_error(outcome.head_seen ? kCatalogTransferFailed : kCatalogConnectionFailed);
    case HttpStage::Cancelled:
      return fail_text(ErrorKind::Cancelled, "cancelled");
    case HttpStage::BodyFailed:
      return catalog_error(kCatalogTransferFailed);
    case HttpStage::Unusable:
    case HttpStage::NoHead:
      break;
  }
  return catalog_error(kCatalogConnectionFailed);
}

// A fault in the document as a whole fails the call, while a faulty entry only drops that entry,
// so the reply may hold fewer releases than the catalog listed, or none.
Result<CatalogIndexReply> read_catalog_index(std::string_view body) {
  json::Value document;
  try {
    document = json::parse_value(body);
  } catch (const std::exception&) {
    return catalog_error(kInvalidCatalog);
  }
  if (!document.is_object()) return catalog_error(kInvalidCatalogSchema);
  const auto schema = document.find("schema_version");
  if (schema == document.end() || !schema->is_number_integer() || *schema != 1) {
    return catalog_error(kInvalidCatalogSchema);
  }
  const auto plugins = document.find("plugins");
  // The count is capped before it sizes the reserve below.
  if (plugins == document.end() || !plugins->is_array() || plugins->size() > kMaxIndexReleases) {
    return catalog_error(kInvalidCatalog);
  }
  CatalogIndexReply reply;
  reply.host_version = std::string(host_app_version());
  reply.releases.reserve(plugins->size());
  for (const auto& element : *plugins) {
    Release release;
    try {
      release = read_plugin_release(element);
    } catch (const std::exception&) {
      continue;  // a release the catalog got wrong is left out, not reported
    }
    if (!validate_catalog_release_identity(release.id, release.version, release.package.sha256)) {
      continue;
    }
    // The pin comes from the entry itself, so its identity matches by construction; what this
    // tests is the download address, the bounds and the minimum host version.
    const ReleasePin pin{release.id, release.version, release.package.sha256};
    if (!verify_release_matches_pin(pin, release)) continue;
    reply.releases.push_back(std::move(release));
  }
  return reply;
}

// The envelope is read before its schema number is looked at, so a document of another schema
// whose fields do not fit is reported as invalid metadata, not as an unsupported schema.
Result<Release> read_release_document(std::string_view body, const ReleasePin& pin) {
  Envelope envelope;
  try {
    envelope = json::from_text<Envelope>(body);
  } catch (const std::exception&) {
    return catalog_error(kInvalidReleaseMetadata);
  }
  if (envelope.schema_version != 1) return catalog_error(kUnsupportedReleaseSchema);
  TX_TRY(verify_release_matches_pin(pin, envelope.release));
  return std::move(envelope.release);
}

namespace {

// Starts the lookup deadline and turns its passing into the lookup's own message; other errors go
// through unchanged. An address that does not parse is reported as a failed connection.
Result<std::string> fetch_catalog_document(const PluginNetwork& network, const std::string& address,
                                           std::uint64_t limit) {
  const auto deadline = Clock::now() + network.timings().catalog_lookup;
  auto url = url::parse_url(address);
  if (!url) return catalog_error(kCatalogConnectionFailed);
  auto body = fetch_catalog_resource(network, *url, limit, deadline);
  if (!body && is_deadline_outcome(body.error())) return catalog_error(kCatalogLookupTimedOut);
  return body;
}

}  // namespace

Result<CatalogIndexReply> fetch_catalog_index(const PluginNetwork& network) {
  const auto body = TX_TRY(fetch_catalog_document(
      network, std::string(catalog_base_url()) + "/api/v1/plugins?product_id=tarvex",
      kCatalogIndexLimit));
  return read_catalog_index(body);
}

Result<Release> fetch_catalog_release(const PluginNetwork& network, const ReleasePin& pin) {
  // Checked before any request, since the id becomes part of the address path unencoded.
  TX_TRY(validate_catalog_release_identity(pin.id, pin.version, pin.sha256));
  const auto body =
      TX_TRY(fetch_catalog_document(network, build_release_url(pin, "release"), kReleaseDocumentLimit));
  return read_release_document(body, pin);
}

}  // namespace tx::plugins
