/*
 * Asks the configured endpoints in turn for a JSON manifest and later downloads the package it
 * names, both through one blocking libcurl routine, fetch. A Transfer on its stack is shared with
 * two libcurl callbacks: one collects the body and enforces the size limit, the other ends a
 * transfer that has stalled. They note in flags why they stopped, because libcurl's own code for
 * such a stop is generic, and map_failure turns flags and code into the error kinds callers tell
 * apart. Package bytes are handed out after their signature has been verified.
 */
#include "config/update_client.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <array>
#include <charconv>
#include <chrono>
#include <memory>

#include "config/update_signature.h"
#include "json/json.h"
#include "platform/curl_library.h"

namespace tx::config {

// What the update service answers to a check.
struct UpdateManifest {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
};

}  // namespace tx::config

// Stands outside tx::config because a specialisation must be declared in a namespace that encloses
// its template, and ahead of check_for_update because that instantiates from_text for this type.
template <>
struct tx::json::RecordTraits<tx::config::UpdateManifest> {
  using M = tx::config::UpdateManifest;
  static constexpr std::string_view name = "UpdateManifest";
  static constexpr bool strict = false;
  static constexpr auto fields =
      std::tuple{required("version", &M::version), required("url", &M::url),
                 required("signature", &M::signature), optional("notes", &M::notes)};
};

namespace tx::config {
namespace {

using platform::CurlLibrary;

using Clock = std::chrono::steady_clock;

// A check answer is a few hundred bytes; anything near this is not one.
constexpr std::uint64_t kManifestLimit = 1024 * 1024;

// Carries the library pointer because easy_cleanup is reached through it. unique_ptr skips the
// deleter for a null handle, so a failed easy_init needs no cleanup.
struct CurlFree {
  const CurlLibrary* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;

// State of one transfer, passed to both callbacks as their user pointer. They run inside
// easy_perform on the calling thread, so the fields need no lock.
struct Transfer {
  const CurlLibrary* curl = nullptr;
  CURL* handle = nullptr;
  std::uint64_t limit = 0;
  const ChunkCallback* on_chunk = nullptr;
  Clock::duration stall_window{};
  // Starts at construction, so the time spent connecting and waiting for the first body byte
  // counts towards the stall window as well.
  Clock::time_point last_progress = Clock::now();
  std::vector<std::uint8_t> body;
  bool too_large = false;
  bool stalled = false;
  bool callback_failed = false;

  std::optional<std::uint64_t> announced_length() const {
    // libcurl reports -1 when the length is unknown, as for a chunked response. That becomes
    // nullopt here, since the cast would turn it into a huge number.
    curl_off_t length = -1;
    if (curl->easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const auto announced = transfer.announced_length();
  // The announced length refuses an oversized body before its first chunk is kept; the running sum
  // covers bodies with no announced length and compressed ones that grow when decoded. With a
  // limit of 100 and 90 bytes held, a chunk of 10 is accepted and one of 11 stops the transfer.
  if ((announced && *announced > transfer.limit) ||
      transfer.body.size() + length > transfer.limit) {
    transfer.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.body.insert(transfer.body.end(), data, data + length);
  if (length > 0) transfer.last_progress = Clock::now();
  // The pointer is null for a manifest check, and a caller may also pass an empty std::function;
  // calling that would throw.
  if (transfer.on_chunk != nullptr && *transfer.on_chunk) {
    // An exception must not unwind through the C library.
    try {
      (*transfer.on_chunk)(length, announced);
    } catch (...) {
      transfer.callback_failed = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return length;
}

// Called by the library at least once a second, also while nothing arrives:
// the stall watchdog.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  // Body bytes alone move last_progress. With a window of 30 s and the last byte at 10 s, the
  // first call at or after 40 s returns 1, which makes libcurl abort the transfer.
  if (Clock::now() - transfer.last_progress >= transfer.stall_window) {
    transfer.stalled = true;
    return 1;
  }
  return 0;
}

Error other_error(std::string text) { return Error::with_text(ErrorKind::Other, std::move(text)); }

// Given up by the stall watchdog or the transfer's time-out.
Error gave_up(std::string text) { return Error::with_text(ErrorKind::Cancelled, std::move(text)); }

// The response began but its body broke off.
Error broke_off(std::string text) { return Error::with_text(ErrorKind::Io, std::move(text)); }

Error map_failure(CURLcode code, const Transfer& transfer, const char* detail) {
  // The flags come before the code: a stall reaches here as an abort by callback and an exceeded
  // limit often as a write error, and neither code tells the cause.
  if (transfer.stalled) return gave_up("The update download stalled.");
  if (transfer.too_large) {
    return Error::with_text(
        ErrorKind::TooLarge,
        fmt::format("The update package is larger than the limit of {} bytes.", transfer.limit));
  }
  long status = 0;
  transfer.curl->easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  // The error buffer usually says more than the generic text for the code, but libcurl may leave
  // it empty.
  const std::string reason = detail[0] != '\0' ? detail : transfer.curl->easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return gave_up(fmt::format("The update download timed out: {}", reason));
    case CURLE_HTTP_RETURNED_ERROR:
      // CURLOPT_FAILONERROR turns statuses of 400 and above into this code, so an error page is
      // not taken for a manifest or package.
      return other_error(fmt::format("The update server answered with HTTP status {}.", status));
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
      return broke_off(reason);
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
    case CURLE_WRITE_ERROR:
      // Only a failure after the response began is one of the body.
      if (status > 0 && !transfer.callback_failed) return broke_off(reason);
      break;
    default:
      break;
  }
  return other_error(fmt::format("The update could not be downloaded: {}", reason));
}

Result<std::vector<std::uint8_t>> fetch(const std::string& url, const UpdaterSettings& settings,
                                        std::uint64_t limit, const ChunkCallback* on_chunk,
                                        long* status_out) {
  const auto loaded = platform::curl_library();
  if (!loaded) return fail(other_error("The update client could not be started."));
  const CurlLibrary* curl = *loaded;
  CurlPtr handle(curl->easy_init(), CurlFree{curl});
  if (!handle) return fail(other_error("The update client could not be started."));

  Transfer transfer;
  transfer.curl = curl;
  transfer.handle = handle.get();
  transfer.limit = limit;
  transfer.on_chunk = on_chunk;
  transfer.stall_window = settings.stall_window;
  // Zeroed so that map_failure can tell an untouched buffer from a message.
  char detail[CURL_ERROR_SIZE] = {};

  CURL* h = handle.get();
  curl->easy_setopt(h, CURLOPT_URL, url.c_str());
  // Updates come over verified HTTPS only, redirects included.
  curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl->easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes libcurl require that the certificate matches the host name.
  curl->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) curl->easy_setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str());
  // Keeps libcurl from using signals for its time-outs, which would disturb a process with several
  // threads.
  curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl->easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl->easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  const std::string agent = "Tarvex/" + settings.current_version;
  curl->easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl->easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl->easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // The progress callback is off by default; without this line the stall watchdog would not run.
  curl->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl->easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = curl->easy_perform(h);
  // Set when libcurl itself refuses the size, so that this and the limit in on_body end in the
  // same TooLarge error.
  if (code == CURLE_FILESIZE_EXCEEDED) transfer.too_large = true;
  if (code != CURLE_OK) return fail(map_failure(code, transfer, detail));
  // Filled in on success only; after a failure the status appears just in the error text, if at
  // all.
  if (status_out != nullptr) curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, status_out);
  return std::move(transfer.body);
}

// Numeric "major.minor.patch"; a pre-release or build suffix is ignored.
std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    const auto [next, error] = std::from_chars(at, end, parts[i]);
    // from_chars also reports a number too large for 64 bits, so an overflowing part makes the
    // version invalid instead of wrapping.
    if (error != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  if (at != end && *at != '-' && *at != '+') return std::nullopt;
  return parts;
}

// The search resumes behind the inserted text, so a value that contains the placeholder is not
// expanded again. from must not be empty, as an empty match would be found without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

std::string update_architecture() {
  utsname machine{};
  if (::uname(&machine) != 0) return "unknown";
  return machine.machine;
}

std::string fill_update_endpoint(std::string_view endpoint, const UpdaterSettings& settings) {
  std::string url(endpoint);
  // The passes run one after another over the whole text, so a placeholder inside the target value
  // would be filled in by a later pass.
  replace_all(url, "{{target}}", settings.target);
  replace_all(url, "{{arch}}", update_architecture());
  replace_all(url, "{{current_version}}", settings.current_version);
  return url;
}

Result<std::optional<UpdateRelease>> check_for_update(const UpdaterSettings& settings) {
  if (settings.endpoints.empty()) return fail(other_error("No update endpoint is configured."));
  // A current version that does not parse is no error: the comparison below is then skipped and a
  // valid offered version counts as newer.
  const auto current = parse_version(settings.current_version);
  Error last_error = other_error("No update endpoint is configured.");
  for (const auto& endpoint : settings.endpoints) {
    long status = 0;
    auto body =
        fetch(fill_update_endpoint(endpoint, settings), settings, kManifestLimit, nullptr, &status);
    if (!body) {
      // Only a failed transfer moves on to the next endpoint. The first one that answers decides
      // the result, even when its answer is invalid.
      last_error = std::move(body.error());
      continue;
    }
    // Must come before parsing: a 204 has no body, which would otherwise be reported as an invalid
    // document.
    if (status == 204) return std::nullopt;
    UpdateManifest manifest;
    try {
      manifest = json::from_text<UpdateManifest>(
          std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    } catch (const std::exception& error) {
      return fail_text(ErrorKind::Invalid, fmt::format(
          "The update service answered an invalid document: {}", error.what()));
    }
    const auto offered = parse_version(manifest.version);
    if (!offered) {
      return fail_text(ErrorKind::Invalid, fmt::format(
          "The update service answered an invalid version: {}", manifest.version));
    }
    // The arrays compare number by number from the left, so 1.10.0 is newer than 1.9.3, which a
    // comparison of the texts would get wrong. An equal or older offer counts as no update.
    if (current && *offered <= *current) return std::nullopt;
    UpdateRelease release;
    release.version = std::move(manifest.version);
    release.url = std::move(manifest.url);
    release.signature = std::move(manifest.signature);
    release.notes = std::move(manifest.notes);
    return release;
  }
  // Reached when no endpoint could be fetched; the error of the last one tried is reported.
  return fail(std::move(last_error));
}

Result<std::vector<std::uint8_t>> download_update(const UpdateRelease& release,
                                                  const UpdaterSettings& settings,
                                                  const ChunkCallback& on_chunk) {
  auto package =
      TX_TRY(fetch(release.url, settings, settings.max_package_bytes, &on_chunk, nullptr));
  // A package that does not verify never leaves the client.
  TX_TRY(verify_update_package(package, release.signature, settings.pubkey));
  return package;
}

}  // namespace tx::config
