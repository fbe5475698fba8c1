// The seam between the device commands and the desktop's device access.
// Everything is named by GIO URI: device roots, device items, and local files
// as "file://" URIs where a transfer reads or writes through the same calls.
// The system provider is GIO over the mounts gvfs holds for phones and
// cameras (or, in tests, the folders of TARVEX_TEST_DEVICE_ROOT); tests put
// a provider in front of it that injects failures.
//
// Calls that take a stop token give up when it is asked to stop, with kind
// Cancelled; errors otherwise carry the nearest kind and the system's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace tx::remote {

struct DeviceMount {
  std::string label;     // the mount's name; never empty
  std::string root_uri;  // the device's parsing name
};

struct DeviceItem {
  std::string uri;                          // the item's parsing name
  std::string name;                         // its own name (the last component)
  std::optional<std::string> display_name;  // none when the system gives none
  bool is_dir = false;
  std::uint64_t size = 0;                   // 0 for folders
  std::optional<std::int64_t> modified;     // seconds since 1970
};

// One item's bytes, read front to back.
class DeviceReader {
 public:
  virtual ~DeviceReader() = default;
  // Bytes read into `buffer`; 0 at the end.
  virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
  // The local file the stream reads, at its position; -1 for none.
  virtual int descriptor() const { return -1; }
};

class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;

  virtual Result<std::vector<DeviceMount>> devices() = 0;
  // A parsing name that may be used without walking to it from a device:
  // a device URI without NUL (a "file://" URI only inside the test root).
  virtual bool is_device_uri(std::string_view uri) const = 0;
  // The children of a folder, in the system's order.
  virtual Result<std::vector<DeviceItem>> list(const std::string& folder_uri, std::stop_token stop) = 0;
  virtual Result<DeviceItem> query(const std::string& uri, std::stop_token stop) = 0;
  virtual Result<std::unique_ptr<DeviceReader>> open_read(const std::string& uri, std::stop_token stop) = 0;
  // One file to a new name; an existing item there fails with kind Exists.
  virtual Result<void> copy_file(const std::string& from_uri, const std::string& to_uri,
                                 std::stop_token stop) = 0;
  // One item, a folder with its contents, to a new name where the system can
  // do so by itself (the same device); Unsupported where it cannot.
  virtual Result<void> move_within(const std::string& from_uri, const std::string& to_uri,
                                   std::stop_token stop) = 0;
  virtual Result<void> make_folder(const std::string& uri, std::stop_token stop) = 0;
  // One file or empty folder, for good.
  virtual Result<void> remove(const std::string& uri, std::stop_token stop) = 0;
  // To the device's trash; Unsupported where it has none.
  virtual Result<void> trash(const std::string& uri, std::stop_token stop) = 0;
  // The item's URI under a new name in its folder; never replaces an item.
  virtual Result<std::string> rename(const std::string& uri, const std::string& new_name) = 0;
  // The URI of `name` inside a folder.
  virtual std::string child_uri(const std::string& folder_uri, const std::string& name) const = 0;
};

// GIO over gvfs's device mounts, or over the test root when
// TARVEX_TEST_DEVICE_ROOT names a folder.
DeviceProvider& system_device_provider();

// Tests put a provider in place of the system one (nullptr gives it back).
void set_device_provider_for_testing(DeviceProvider* provider);
DeviceProvider& device_provider();

// "file://" URI of a local path.
std::string local_file_uri(const std::string& path);

}  // namespace tx::remote
