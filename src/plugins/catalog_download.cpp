/*
 * Keeps the table of catalog transfers and carries out the download of one package. A ticket is
 * admitted first, which makes its folder and yields a stop token; the download polls that token
 * between its steps and hands it to the HTTP exchange. The exchange's handlers write, count and
 * hash each piece in one pass, so the package is not read back for its checksum. Cancelling, by a
 * caller or by the expiry thread, goes through the same table entry, so the folder is removed in
 * one place. The table and queue locks are taken together in a fixed order, while the expiry lock
 * is held apart from them.
 */
#include "plugins/catalog_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "fileops/item_tree_removal.h"
#include "json/utf8.h"
#include "plugins/catalog_client.h"
#include "plugins/plugin_http_client.h"
#include "plugins/plugin_package.h"

namespace tx::plugins {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<Error> download_error(std::string_view text) {
  return fail_text(ErrorKind::Other, std::string(text));
}

// Every missing folder on the way, each made private to the user.
bool make_private_folders(const std::filesystem::path& folder) {
  // Works from the root down: for /a/b it tries "/", "/a", then "/a/b". A folder that already
  // exists is accepted and keeps its mode; 0700 applies only to those made here.
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also reported for a plain file or a link, so the last component is examined itself.
  // lstat does not follow it, which means a link to a folder is refused too.
  struct stat info{};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Two digits a byte, high half first: 0xA7 becomes "a7". The digits are lower case because the
// result is compared with the published digest as plain text.
std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

// Owns the descriptor of the package being written. The destructor closes it on early returns; the
// success path calls close() itself so that a failing close is noticed.
class PackageFile {
 public:
  explicit PackageFile(int fd) : fd_(fd) {}
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // A write may take only part of the data, so the rest is offered again until nothing is left. An
  // interrupted call is repeated, while a result of zero counts as failure, since retrying it
  // could loop forever.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t written = ::write(fd_, data.data(), data.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }
  bool sync() { return ::fsync(fd_) == 0; }
  bool close() {
    // The member is cleared before closing, so the destructor cannot close the same number again
    // after another thread has been given it.
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

}  // namespace

// Checks only length and alphabet, not where the hyphens stand. With no slash or dot allowed, an
// accepted ticket is one plain folder name; admit() appends it to a path without checking it
// itself.
bool is_transfer_ticket(std::string_view ticket) {
  return ticket.size() == 36 && std::all_of(ticket.begin(), ticket.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == '-';
         });
}

// The exchange is atomic: when several callers arrive together, one turns false into true and the
// others get false.
bool CatalogTransfers::try_take_download_slot() {
  bool expected = false;
  return downloading_.compare_exchange_strong(expected, true);
}

void CatalogTransfers::give_back_download_slot() { downloading_.store(false); }

Result<std::stop_token> CatalogTransfers::admit(const std::string& ticket,
                                                const std::filesystem::path& transfers_folder) {
  std::lock_guard table_lock(table_mutex_);
  // cancel() holds the table lock while it adds to the queue, so a release and an admission of the
  // same ticket cannot interleave: either the queue already holds the ticket here, or cancel()
  // later finds the table entry.
  std::lock_guard queue_lock(queue_mutex_);
  const auto remembered = std::find(cancelled_.begin(), cancelled_.end(), ticket);
  if (remembered != cancelled_.end()) {
    cancelled_.erase(remembered);
    return fail_text(ErrorKind::Cancelled, std::string(kCatalogInstallCancelled));
  }
  if (!table_.empty()) return download_error(kCatalogInstallOpen);
  const auto folder = transfers_folder / ticket;
  // The transfer folder must be new: one left by an earlier run is not ours
  // to reuse or remove.
  if (!make_private_folders(transfers_folder) || ::mkdir(folder.c_str(), 0700) != 0) {
    return download_error(kCatalogCacheUnavailable);
  }
  Entry entry{folder, std::stop_source()};
  // The token shares its state with the stop source, so it stays connected after the entry is
  // moved into the table.
  auto token = entry.cancel.get_token();
  table_.emplace(ticket, std::move(entry));
  return token;
}

void CatalogTransfers::cancel(const std::string& ticket) {
  std::lock_guard table_lock(table_mutex_);
  const auto found = table_.find(ticket);
  if (found != table_.end()) {
    // The stop is requested before the folder goes, so a download that then fails on the missing
    // folder already sees itself as cancelled.
    found->second.cancel.request_stop();
    (void)fileops::remove_item_tree(found->second.folder.string());
    table_.erase(found);
    return;
  }
  std::lock_guard queue_lock(queue_mutex_);
  if (cancelled_.size() >= kCancelledTicketMemory) cancelled_.pop_front();
  cancelled_.push_back(ticket);
}

CatalogTransfers::~CatalogTransfers() {
  if (expiry_thread_.joinable()) {
    expiry_thread_.request_stop();
    expiry_thread_.join();
  }
}

void CatalogTransfers::expire_after(const std::string& ticket, std::chrono::milliseconds delay) {
  std::lock_guard lock(expiry_mutex_);
  expiries_.emplace(Clock::now() + delay, ticket);
  // Started on first use, under the lock, so two callers cannot both start it.
  if (!expiry_thread_.joinable()) {
    expiry_thread_ = std::jthread([this](std::stop_token stop) { run_expiries(stop); });
  }
  expiry_changed_.notify_all();
}

// Sleeps until the earliest expiry, releases that ticket, and starts over. Each pass reads the map
// afresh, because entries may be added while the lock is released in a wait or around cancel().
void CatalogTransfers::run_expiries(std::stop_token stop) {
  std::unique_lock lock(expiry_mutex_);
  while (!stop.stop_requested()) {
    if (expiries_.empty()) {
      expiry_changed_.wait(lock, stop, [&] { return !expiries_.empty(); });
      continue;
    }
    const auto next = expiries_.begin()->first;
    if (Clock::now() < next) {
      // Wakes early only for an entry due sooner than the one waited for. begin() stays valid
      // because entries are erased by this thread alone.
      expiry_changed_.wait_until(lock, stop, next, [&] { return expiries_.begin()->first < next; });
      continue;
    }
    // Copied, since the map entry is erased before the ticket is used.
    const std::string ticket = expiries_.begin()->second;
    expiries_.erase(expiries_.begin());
    // The table's locks are never taken under this one.
    lock.unlock();
    cancel(ticket);
    lock.lock();
  }
}

bool CatalogTransfers::is_registered(const std::string& ticket) const {
  std::lock_guard lock(table_mutex_);
  return table_.contains(ticket);
}

Result<void> verify_package_against_release(const Release& release,
                                            const PluginInstallInspection& inspection) {
  const auto& manifest = inspection.manifest;
  // Permissions are sorted on both sides, so their order does not matter but a repeated one does;
  // the other fields must be equal as they stand.
  const bool matches =
      manifest.id == release.id && manifest.version == release.version &&
      manifest.name == release.name && manifest.author == release.author &&
      manifest.min_app_version == release.min_app_version &&
      manifest.platforms == release.platforms &&
      sorted(manifest.permissions) == sorted(release.permissions) &&
      inspection.fingerprint == release.package.sha256;
  if (!matches) return download_error(kArchiveReleaseMismatch);
  return {};
}

Result<PluginDownloadResult> download_catalog_package(const PluginNetwork& network,
                                                      const ReleasePin& pin,
                                                      const std::filesystem::path& transfer_folder,
                                                      const std::filesystem::path& plugins_folder,
                                                      Clock::time_point deadline,
                                                      std::stop_token stop) {
  const auto cancelled = [&] { return stop.stop_requested(); };
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  TX_TRY(validate_catalog_release_identity(pin.id, pin.version, pin.sha256));

  // The release record again: the index may be minutes old.
  const auto lookup_deadline = std::min(deadline, Clock::now() + network.timings().catalog_lookup);
  // Remembers which limit was the shorter, because the fetch reports only that its deadline
  // passed. With 5 seconds left and a 10 second lookup limit, the overall download is what timed
  // out.
  const bool lookup_binds = lookup_deadline < deadline;
  auto release_url = url::parse_url(build_release_url(pin, "release"));
  if (!release_url) return download_error(kCatalogConnectionFailed);
  auto document = fetch_catalog_resource(network, *release_url, kReleaseDocumentLimit,
                                         lookup_deadline, stop);
  if (cancelled()) return download_error(kCatalogInstallCancelled);
  if (!document) {
    if (is_deadline_outcome(document.error())) {
      return download_error(lookup_binds ? kCatalogLookupTimedOut : kCatalogDownloadTimedOut);
    }
    return std::unexpected(std::move(document).error());
  }
  const Release release = TX_TRY(read_release_document(*document, pin));
  TX_TRY(check_release_compatibility(release));

  const auto package_path = transfer_folder / "package.txx";
  auto download_url = url::parse_url(build_release_url(pin, "download"));
  if (!download_url) return download_error(kCatalogDownloadFailed);
  // The lookup may have used up the time, and the exchange below needs a positive timeout.
  if (left().count() <= 0) return download_error(kCatalogDownloadTimedOut);

  const std::uint64_t declared = release.package.size_bytes;
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return download_error(kCatalogCacheWriteFailed);
  }
  std::optional<PackageFile> file;
  std::uint64_t received = 0;
  std::optional<std::string_view> refused;  // the text that ended the body
  const auto client_limit = network.timings().catalog_request;
  const bool deadline_binds = left() <= client_limit;

  HttpExchange exchange;
  exchange.url = *download_url;
  exchange.user_agent = catalog_user_agent();
  exchange.timeout = std::min(left(), client_limit);
  exchange.resolver = network.resolver();
  exchange.trust_anchors = &network.trust_anchors();
  exchange.stop = stop;
  exchange.on_head = [&](const HttpHead& head) {
    // A length that is announced must equal the release's size; a missing one is accepted, as the
    // body is counted anyway.
    if (head.status != 200 || (head.content_length && *head.content_length != declared)) {
      refused = kCatalogPackageChanged;
      return false;
    }
    // O_EXCL demands a new file and O_NOFOLLOW refuses a link, so the bytes cannot land in
    // something already at that name.
    const int fd = ::open(package_path.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      refused = kCatalogCacheUnavailable;
      return false;
    }
    file.emplace(fd);
    return true;
  };
  exchange.on_body = [&](std::string_view piece) {
    // With 1000 bytes declared and 900 received, a piece of 101 is refused before any of it is
    // hashed or written. The comparison keeps the unsigned subtraction from wrapping.
    const std::uint64_t room = received >= declared ? 0 : declared - received;
    if (piece.size() > room) {
      refused = kCatalogPackageOversize;
      return false;
    }
    received += piece.size();
    EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
    if (!file->write_all(piece)) {
      refused = kCatalogCacheWriteFailed;
      return false;
    }
    return true;
  };
  const HttpOutcome outcome = perform_http_exchange(exchange);
  // Cancellation is asked first: removing the folder can make the handlers fail, and that error
  // would hide the real cause.
  if (cancelled()) return download_error(kCatalogInstallCancelled);
  if (refused) return download_error(*refused);
  switch (outcome.stage) {
    // Every handler that returns false has set `refused`, so those endings were answered above.
    // What goes on from here must still pass the size and digest checks.
    case HttpStage::Done:
    case HttpStage::Stopped:
      break;
    case HttpStage::Unavailable:
      return download_error(kCatalogUnavailable);
    case HttpStage::TimedOut:
      if (deadline_binds) return download_error(kCatalogDownloadTimedOut);
      return download_error(outcome.head_seen ? kCatalogDownloadInterrupted : kCatalogDownloadFailed);
    case HttpStage::BodyFailed:
      return download_error(kCatalogDownloadInterrupted);
    case HttpStage::Cancelled:
      return download_error(kCatalogInstallCancelled);
    default:
      return download_error(kCatalogDownloadFailed);
  }
  if (!file) {
    // A head without a body cannot open the file; nothing to prove.
    return download_error(kCatalogCacheUnavailable);
  }
  // The verdict is given on what is on the disk.
  if (!file->sync()) return download_error(kCatalogCacheWriteFailed);
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hash_length = 0;
  EVP_DigestFinal_ex(digest.get(), hash, &hash_length);
  // The handler stops a body that is too long; the count here catches one that ended early.
  if (received != declared || lower_hex(hash, hash_length) != release.package.sha256) {
    return download_error(kCatalogChecksumMismatch);
  }
  if (!file->close()) return download_error(kCatalogCacheWriteFailed);
  if (cancelled()) return download_error(kCatalogInstallCancelled);

  const std::string path_text = json::decode_utf8_lossy(package_path.native());
  PluginInstallInspection inspection;
  try {
    // An error result is passed on with its own text, while an exception becomes the general
    // inspection error.
    inspection = TX_TRY(inspect_package_file(plugins_folder, package_path));
  } catch (const std::exception&) {
    return download_error(kCatalogInspectionFailed);
  }
  if (cancelled()) return download_error(kCatalogInstallCancelled);
  // Inspection takes time as well, so a package that finished after the deadline is still refused.
  if (left().count() <= 0) return download_error(kCatalogDownloadTimedOut);
  TX_TRY(verify_package_against_release(release, inspection));
  return PluginDownloadResult{path_text, std::move(inspection)};
}

}  // namespace tx::plugins
