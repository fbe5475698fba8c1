// Installing from the catalog begins with a download: the release record is
// fetched again, its package is streamed into a private transfer folder
// while it is counted and hashed, proven to be exactly the published file,
// and inspected like a local package. The interface then stages that file
// and releases the transfer.
//
// At most one download runs and at most one transfer exists at a time; a
// transfer nobody releases is removed some minutes after it succeeded; a
// ticket released before its download registered is remembered, so the late
// download is refused instead of leaving a folder behind.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugins/catalog_records.h"
#include "plugins/plugin_install_records.h"
#include "plugins/plugin_network_state.h"

namespace tx::plugins {

inline constexpr std::string_view kCatalogDownloadActive = "Another catalog download is active";
inline constexpr std::string_view kInvalidTransferTicket = "Invalid transfer ticket";
inline constexpr std::string_view kCatalogCacheUnavailable = "Catalog cache unavailable";
inline constexpr std::string_view kCatalogInstallCancelled = "Catalog installation cancelled";
inline constexpr std::string_view kCatalogInstallOpen = "Another catalog installation is already open";
inline constexpr std::string_view kCatalogDownloadTimedOut = "Catalog download timed out";
inline constexpr std::string_view kCatalogDownloadFailed = "Catalog download failed";
inline constexpr std::string_view kCatalogPackageChanged = "Catalog package is unavailable or changed";
inline constexpr std::string_view kCatalogDownloadInterrupted = "Catalog download interrupted";
inline constexpr std::string_view kCatalogPackageOversize = "Catalog package exceeds declared size";
inline constexpr std::string_view kCatalogCacheWriteFailed = "Catalog cache write failed";
inline constexpr std::string_view kCatalogChecksumMismatch = "Catalog package checksum mismatch";
inline constexpr std::string_view kCatalogInspectionFailed = "Catalog inspection failed";
inline constexpr std::string_view kArchiveReleaseMismatch =
    "Plugin archive does not match its verified release";

inline constexpr std::size_t kCancelledTicketMemory = 128;

// 36 bytes of hexadecimal digits (either case) and hyphens.
bool is_transfer_ticket(std::string_view ticket);

// The process's transfers: the table (at most one entry), the queue of
// tickets released before they registered, and the one download slot.
// Lock order: the table, then the queue.
class CatalogTransfers {
 public:
  // Taken without waiting; false when a download holds it.
  bool try_take_download_slot();
  void give_back_download_slot();

  // Admission of a download (under both locks): a remembered ticket is
  // consumed and refused, a registered transfer refuses, then the transfer
  // folder is made (0700, new) and the ticket registered. Answers the token
  // that a release of the ticket sets.
  Result<std::stop_token> admit(const std::string& ticket, const std::filesystem::path& transfers_folder);

  // Releases a ticket: a registered transfer is signalled and its folder
  // removed at once; an unknown ticket is remembered (128 at most, the
  // oldest forgotten first). Never fails.
  void cancel(const std::string& ticket);

  bool is_registered(const std::string& ticket) const;

  // Releases the ticket after `delay` unless the table is gone first. The
  // wait is a thread of this table, not a runtime timer: a pending timer
  // would hold the runtime's shutdown (and the application's exit) for the
  // whole delay.
  void expire_after(const std::string& ticket, std::chrono::milliseconds delay);

  CatalogTransfers() = default;
  ~CatalogTransfers();
  CatalogTransfers(const CatalogTransfers&) = delete;
  CatalogTransfers& operator=(const CatalogTransfers&) = delete;

 private:
  void run_expiries(std::stop_token stop);

  struct Entry {
    std::filesystem::path folder;
    std::stop_source cancel;
  };
  std::atomic<bool> downloading_{false};
  mutable std::mutex table_mutex_;
  std::map<std::string, Entry, std::less<>> table_;
  std::mutex queue_mutex_;
  std::deque<std::string> cancelled_;

  std::mutex expiry_mutex_;
  std::condition_variable_any expiry_changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::string> expiries_;
  std::jthread expiry_thread_;  // started with the first expiry; last member, stopped first
};

// Frees the download slot however the command ends.
class DownloadSlot {
 public:
  explicit DownloadSlot(CatalogTransfers& transfers) : transfers_(transfers) {}
  ~DownloadSlot() { transfers_.give_back_download_slot(); }
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;

 private:
  CatalogTransfers& transfers_;
};

Result<void> verify_package_against_release(const Release& release,
                                            const PluginInstallInspection& inspection);

// The download itself into the registered transfer folder: release lookup,
// transfer, checks and inspection, all before `deadline`. Blocking; the
// token ends it with kCatalogInstallCancelled.
Result<PluginDownloadResult> download_catalog_package(
    const PluginNetwork& network, const ReleasePin& pin, const std::filesystem::path& transfer_folder,
    const std::filesystem::path& plugins_folder, std::chrono::steady_clock::time_point deadline,
    std::stop_token stop);

}  // namespace tx::plugins
