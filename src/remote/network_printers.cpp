#include <cups/cups.h>

#include <mutex>

#include "json/utf8.h"
#include "platform/library_loader.h"
#include "remote/network_sources.h"

namespace tx::remote {

namespace {

// libcups is opened the first time printers are listed: most commands never
// need the print system.
struct CupsLibrary {
  decltype(&cupsEnumDests) enum_dests = nullptr;
};

const CupsLibrary* cups_library() {
  static std::mutex mutex;
  static CupsLibrary library;
  static bool loaded = false;
  std::lock_guard lock(mutex);
  if (!loaded) {
    platform::LibraryLoader loader("libcups.so.2");
    loader.resolve("cupsEnumDests", library.enum_dests);
    if (!loader.keep()) return nullptr;  // tried again next time
    loaded = true;
  }
  return &library;
}

int collect_queue_name(void* user_data, unsigned flags, cups_dest_t* dest) {
  auto& names = *static_cast<std::vector<std::optional<std::string>>*>(user_data);
  // Saved option sets of a queue (its "instances") are not queues of their own.
  if ((flags & CUPS_DEST_FLAGS_REMOVED) == 0 && dest != nullptr && dest->instance == nullptr) {
    names.push_back(dest->name != nullptr ? std::optional<std::string>(dest->name) : std::nullopt);
  }
  return 1;
}

}  // namespace

std::vector<NetworkResource> printers_from_queue_names(const std::vector<std::optional<std::string>>& names) {
  std::vector<NetworkResource> printers;
  printers.reserve(names.size());
  for (const auto& queue : names) {
    const bool usable = queue && !queue->empty() && json::is_valid_utf8(*queue);
    std::string name = usable ? *queue : std::string(kUnknownPrinter);
    std::string path = std::string(kPrintersFolderPrefix) + name;
    printers.push_back({std::move(name), std::move(path), false, "printer"});
  }
  return printers;
}

std::vector<NetworkResource> list_instant_printers() {
  const CupsLibrary* cups = cups_library();
  if (cups == nullptr) return {};
  std::vector<std::optional<std::string>> names;
  // Only the queues the print server holds: the mask leaves out printers
  // found on the network, so nothing is browsed and nothing waited for.
  if (cups->enum_dests(CUPS_DEST_FLAGS_NONE, 0, nullptr, 0, CUPS_PRINTER_DISCOVERED, &collect_queue_name,
                       &names) == 0) {
    return {};
  }
  return printers_from_queue_names(names);
}

}  // namespace tx::remote
