// The system provider: GIO calls on the mounts gvfs holds for phones and
// cameras (MTP, PTP cameras, and the other phones' own protocol), or on the
// folders of the test root, which the same calls reach as "file://" URIs.
#include <gio/gfiledescriptorbased.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "remote/device_provider.h"

namespace tx::remote {
namespace {

// Both list and query ask for this same set, and item_of reads what comes back. An attribute that
// item_of starts to use has to be named here too, since GIO fills in what the query asks for.
constexpr const char* kItemAttributes =
    "standard::name,standard::display-name,standard::type,standard::size,time::modified";
// Compared byte for byte with the parsed scheme, so entries are lower case and carry no "://".
constexpr std::array<std::string_view, 3> kDeviceSchemes = {"mtp", "gphoto2", "afc"};

// Drops one reference, so a GObjectPtr must be handed a reference the caller owns. Borrowed
// pointers, such as the info and child that the enumerator lends out in list, must stay raw or
// they would be released twice.
template <class T>
struct GObjectRelease {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectRelease<T>>;

struct GFreeRelease {
  void operator()(void* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeRelease>;

struct GErrorRelease {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};

// A GError code has meaning only within its domain, so the domain is tested before the switch. The
// error must not be null; gio_failure checks that first. A code without a case, such as
// G_IO_ERROR_NOT_EMPTY, becomes Io.
ErrorKind kind_of_gio_error(const GError* error) {
  if (error->domain != G_IO_ERROR) return ErrorKind::Io;
  switch (error->code) {
    case G_IO_ERROR_NOT_FOUND:
    case G_IO_ERROR_NOT_MOUNTED: return ErrorKind::NotFound;
    case G_IO_ERROR_PERMISSION_DENIED:
    case G_IO_ERROR_READ_ONLY: return ErrorKind::Denied;
    case G_IO_ERROR_EXISTS: return ErrorKind::Exists;
    case G_IO_ERROR_NO_SPACE: return ErrorKind::NoSpace;
    case G_IO_ERROR_INVALID_FILENAME:
    case G_IO_ERROR_FILENAME_TOO_LONG:
    case G_IO_ERROR_INVALID_ARGUMENT: return ErrorKind::Invalid;
    case G_IO_ERROR_NOT_SUPPORTED: return ErrorKind::Unsupported;
    case G_IO_ERROR_CANCELLED: return ErrorKind::Cancelled;
    case G_IO_ERROR_BUSY: return ErrorKind::Busy;
    default: return ErrorKind::Io;
  }
}

// Takes the GError: its message becomes the error's text.
std::unexpected<Error> gio_failure(GError* error) {
  // Ownership is taken before anything else, so the GError is freed on both return paths and
  // callers must not touch it afterwards.
  std::unique_ptr<GError, GErrorRelease> owned(error);
  if (!owned) return fail_text(ErrorKind::Io, "Unspecified error");
  return fail_text(kind_of_gio_error(owned.get()), owned->message ? owned->message : "Unspecified error");
}

// A GCancellable that a stop request cancels, for the length of one call.
class CancelLink {
 public:
  // If the token has already been asked to stop, the callback runs inside this constructor, and
  // the GIO call that follows starts out cancelled.
  explicit CancelLink(std::stop_token stop)
      : cancellable_(g_cancellable_new()),
        callback_(std::move(stop), [c = cancellable_.get()] { g_cancellable_cancel(c); }) {}
  GCancellable* get() const { return cancellable_.get(); }

 private:
  // Must stay declared before callback_, whose lambda holds the raw pointer. Members die in
  // reverse order: the callback is unregistered first, waiting for a run in progress on another
  // thread, and the cancellable is released after that.
  GObjectPtr<GCancellable> cancellable_;
  std::stop_callback<std::function<void()>> callback_;
};

// Making a GFile does no I/O and does not fail; a malformed or unsupported URI shows up as an
// error in the first operation on it.
GObjectPtr<GFile> file_for(const std::string& uri) { return GObjectPtr<GFile>(g_file_new_for_uri(uri.c_str())); }

std::string uri_of(GFile* file) {
  GText uri(g_file_get_uri(file));
  return uri ? std::string(uri.get()) : std::string();
}

// Turns GIO's answer into a DeviceItem. Attributes the backend left out keep their defaults: size
// 0, and no modified time rather than 1970. A negative size is raised to 0 before the cast, as -1
// would otherwise become a huge unsigned number. Links are queried without following them, so a
// link to a folder is not reported as a folder.
DeviceItem item_of(GFile* file, GFileInfo* info) {
  DeviceItem item;
  item.uri = uri_of(file);
  if (const char* name = g_file_info_get_name(info)) item.name = name;
  if (const char* display = g_file_info_get_display_name(info)) item.display_name = std::string(display);
  item.is_dir = g_file_info_get_file_type(info) == G_FILE_TYPE_DIRECTORY;
  // A folder's size is the system's block, not content: the shell gave none.
  if (!item.is_dir && g_file_info_has_attribute(info, G_FILE_ATTRIBUTE_STANDARD_SIZE))
    item.size = static_cast<std::uint64_t>(std::max<goffset>(0, g_file_info_get_size(info)));
  if (g_file_info_has_attribute(info, G_FILE_ATTRIBUTE_TIME_MODIFIED))
    item.modified = static_cast<std::int64_t>(
        g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_TIME_MODIFIED));
  return item;
}

// Reads the environment on each call. The root is returned in resolved form, and test_devices
// builds its URIs from that same form, so is_device_uri can compare paths as text. An unset, empty
// or unusable value gives none, and devices then turns to the real mounts.
std::optional<std::filesystem::path> test_device_root() {
  const char* root = std::getenv("TARVEX_TEST_DEVICE_ROOT");
  if (root == nullptr || *root == '\0') return std::nullopt;
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(root, error);
  if (error || !std::filesystem::is_directory(canonical, error)) return std::nullopt;
  return canonical;
}

// Holds the stream together with a cancel link of its own, so a stop request still interrupts
// reads long after open_read has returned.
class GioReader final : public DeviceReader {
 public:
  GioReader(GObjectPtr<GFileInputStream> stream, std::stop_token stop)
      : stream_(std::move(stream)), cancel_(std::move(stop)) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    GError* error = nullptr;
    // May return fewer bytes than asked before the end, so a caller reads on until it gets 0. An
    // empty buffer also yields 0 and would look like the end.
    const gssize got = g_input_stream_read(G_INPUT_STREAM(stream_.get()), buffer.data(), buffer.size(),
                                           cancel_.get(), &error);
    if (got < 0) return gio_failure(error);
    return static_cast<std::size_t>(got);
  }
  int descriptor() const override {
    // The descriptor remains the stream's property: a caller must not close it, nor use it once
    // the reader is gone.
    if (!G_IS_FILE_DESCRIPTOR_BASED(stream_.get())) return -1;
    return g_file_descriptor_based_get_fd(G_FILE_DESCRIPTOR_BASED(stream_.get()));
  }

 private:
  GObjectPtr<GFileInputStream> stream_;
  CancelLink cancel_;
};

class GioDeviceProvider final : public DeviceProvider {
 public:
  Result<std::vector<DeviceMount>> devices() override {
    // Tested before the lock and the monitor, so a run with a test root does not touch the real
    // mounts.
    if (const auto root = test_device_root()) return test_devices(*root);
    // The volume monitor is one object of the process; its lists are read
    // one caller at a time.
    static std::mutex monitor_lock;
    std::lock_guard lock(monitor_lock);
    GObjectPtr<GVolumeMonitor> monitor(g_volume_monitor_get());
    std::vector<DeviceMount> found;
    GList* mounts = g_volume_monitor_get_mounts(monitor.get());
    for (GList* at = mounts; at != nullptr; at = at->next) {
      auto* mount = G_MOUNT(at->data);
      GObjectPtr<GFile> root(g_mount_get_root(mount));
      const std::string uri = uri_of(root.get());
      GText scheme(g_uri_parse_scheme(uri.c_str()));
      if (!scheme || std::ranges::find(kDeviceSchemes, std::string_view(scheme.get())) == kDeviceSchemes.end())
        continue;
      GText name(g_mount_get_name(mount));
      // Skipping nameless mounts keeps the rule that a DeviceMount's label is not empty.
      if (!name || *name == '\0') continue;
      found.push_back({name.get(), uri});
    }
    // The list holds a reference on each mount. They are released together here, which is why the
    // loop can use continue without cleaning up.
    g_list_free_full(mounts, g_object_unref);
    return found;
  }

  bool is_device_uri(std::string_view uri) const override {
    // GLib reads text up to the first NUL, so a longer name would be judged by its front part
    // alone.
    if (uri.find('\0') != std::string_view::npos) return false;
    const std::string text(uri);
    GText scheme(g_uri_parse_scheme(text.c_str()));
    if (!scheme) return false;
    const std::string_view word(scheme.get());
    if (std::ranges::find(kDeviceSchemes, word) != kDeviceSchemes.end()) return true;
    if (word != "file") return false;
    const auto root = test_device_root();
    if (!root) return false;
    // The file's own path, with "." and ".." already resolved by GIO.
    GObjectPtr<GFile> file(g_file_new_for_uri(text.c_str()));
    GText path(g_file_get_path(file.get()));
    if (!path) return false;
    // With a root of /tmp/r, /tmp/r/Phone/a becomes "Phone/a" and passes. The root itself becomes
    // "." and /tmp/x becomes "../x", and both are refused. Whole components are compared, so a
    // folder named "..x" still counts as inside.
    const std::filesystem::path inside = std::filesystem::path(path.get()).lexically_normal();
    const auto relative = inside.lexically_relative(*root);
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
  }

  Result<std::vector<DeviceItem>> list(const std::string& folder_uri, std::stop_token stop) override {
    CancelLink cancel(std::move(stop));
    auto folder = file_for(folder_uri);
    GError* error = nullptr;
    GObjectPtr<GFileEnumerator> children(g_file_enumerate_children(
        folder.get(), kItemAttributes, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, cancel.get(), &error));
    if (!children) return gio_failure(error);
    std::vector<DeviceItem> items;
    for (;;) {
      GFileInfo* info = nullptr;  // both owned by the enumerator
      GFile* child = nullptr;
      // The end is reported as success with a null info, so failure is tested first and the null
      // after it. Info and child last until the next step, and item_of has copied what it needs by
      // then. An error part way drops the items gathered so far.
      if (!g_file_enumerator_iterate(children.get(), &info, &child, cancel.get(), &error)) return gio_failure(error);
      if (info == nullptr) break;
      items.push_back(item_of(child, info));
    }
    return items;
  }

  Result<DeviceItem> query(const std::string& uri, std::stop_token stop) override {
    CancelLink cancel(std::move(stop));
    auto file = file_for(uri);
    GError* error = nullptr;
    GObjectPtr<GFileInfo> info(g_file_query_info(file.get(), kItemAttributes,
                                                 G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, cancel.get(), &error));
    if (!info) return gio_failure(error);
    return item_of(file.get(), info.get());
  }

  Result<std::unique_ptr<DeviceReader>> open_read(const std::string& uri, std::stop_token stop) override {
    auto file = file_for(uri);
    GError* error = nullptr;
    // The stream's cancellable must outlive the open: the reader owns both.
    auto reader_stop = stop;
    // Serves the open alone and ends with this method. The token is moved in here, which is why
    // the reader's copy has to be taken before this line.
    CancelLink cancel(std::move(stop));
    GObjectPtr<GFileInputStream> stream(g_file_read(file.get(), cancel.get(), &error));
    if (!stream) return gio_failure(error);
    return std::unique_ptr<DeviceReader>(std::make_unique<GioReader>(std::move(stream), std::move(reader_stop)));
  }

  Result<void> copy_file(const std::string& from_uri, const std::string& to_uri, std::stop_token stop) override {
    CancelLink cancel(std::move(stop));
    auto from = file_for(from_uri);
    auto to = file_for(to_uri);
    GError* error = nullptr;
    // Without the overwrite flag an existing target ends as Exists. Links are copied as links, and
    // a folder is refused, not copied with its contents.
    if (!g_file_copy(from.get(), to.get(), G_FILE_COPY_NOFOLLOW_SYMLINKS, cancel.get(), nullptr, nullptr, &error))
      return gio_failure(error);
    return {};
  }

  Result<void> move_within(const std::string& from_uri, const std::string& to_uri, std::stop_token stop) override {
    CancelLink cancel(std::move(stop));
    auto from = file_for(from_uri);
    auto to = file_for(to_uri);
    GError* error = nullptr;
    // Without the no-fallback flag GIO would carry out a move it cannot do natively by copying and
    // then deleting the source.
    const auto flags = static_cast<GFileCopyFlags>(G_FILE_COPY_NOFOLLOW_SYMLINKS | G_FILE_COPY_NO_FALLBACK_FOR_MOVE);
    if (!g_file_move(from.get(), to.get(), flags, cancel.get(), nullptr, nullptr, &error)) {
      // These two codes would map to Io. They mean the system cannot do the move in one step, so
      // they are reported as Unsupported, which a caller can tell from a real failure. gio_failure
      // is not called on this path, so the error is freed here.
      if (error != nullptr && error->domain == G_IO_ERROR &&
          (error->code == G_IO_ERROR_WOULD_RECURSE || error->code == G_IO_ERROR_WOULD_MERGE)) {
        g_error_free(error);
        return fail_text(ErrorKind::Unsupported, "Operation not supported");
      }
      return gio_failure(error);
    }
    return {};
  }

  Result<void> make_folder(const std::string& uri, std::stop_token stop) override {
    CancelLink cancel(std::move(stop));
    auto file = file_for(uri);
    GError* error = nullptr;
    // Creates one level: the parent must exist, and an item already there gives Exists.
    if (!g_file_make_directory(file.get(), cancel.get(), &error)) return gio_failure(error);
    return {};
  }

  Result<void> remove(const std::string& uri, std::stop_token stop) override {
    CancelLink cancel(std::move(stop));
    auto file = file_for(uri);
    GError* error = nullptr;
    // A folder that still has contents fails with kind Io, so a caller empties it first.
    if (!g_file_delete(file.get(), cancel.get(), &error)) return gio_failure(error);
    return {};
  }

  Result<void> trash(const std::string& uri, std::stop_token stop) override {
    CancelLink cancel(std::move(stop));
    auto file = file_for(uri);
    GError* error = nullptr;
    if (!g_file_trash(file.get(), cancel.get(), &error)) return gio_failure(error);
    return {};
  }

  // The new name is looked up before the rename, so a name in use ends as Exists. An item without
  // a parent skips that lookup. The URI changes with the name, so callers go on with the returned
  // one.
  Result<std::string> rename(const std::string& uri, const std::string& new_name) override {
    auto file = file_for(uri);
    GObjectPtr<GFile> parent(g_file_get_parent(file.get()));
    if (parent) {
      GObjectPtr<GFile> taken(g_file_get_child(parent.get(), new_name.c_str()));
      // Renaming to the item's own name changes nothing and is no collision.
      if (!g_file_equal(taken.get(), file.get()) &&
          g_file_query_exists(taken.get(), nullptr))
        return fail_text(ErrorKind::Exists, "File exists");
    }
    GError* error = nullptr;
    GObjectPtr<GFile> renamed(g_file_set_display_name(file.get(), new_name.c_str(), nullptr, &error));
    if (!renamed) return gio_failure(error);
    return uri_of(renamed.get());
  }

  // GIO does the escaping: "a b.jpg" becomes "a%20b.jpg" at the end of the URI. The child need not
  // exist, and the device is not asked.
  std::string child_uri(const std::string& folder_uri, const std::string& name) const override {
    auto folder = file_for(folder_uri);
    GObjectPtr<GFile> child(g_file_get_child(folder.get(), name.c_str()));
    return uri_of(child.get());
  }

 private:
  // Each folder directly under the root plays a device, and loose files there are skipped. The
  // empty stop token means this listing cannot be cancelled.
  Result<std::vector<DeviceMount>> test_devices(const std::filesystem::path& root) {
    const std::string root_uri = local_file_uri(root.string());
    auto items = TX_TRY(list(root_uri, {}));
    std::vector<DeviceMount> found;
    for (auto& item : items) {
      if (!item.is_dir) continue;
      found.push_back({item.display_name.value_or(item.name), std::move(item.uri)});
    }
    return found;
  }
};

// Not owned: a test must keep its provider alive while it is set or still in use. Atomic, so it
// can be swapped while other threads call device_provider.
std::atomic<DeviceProvider*> provider_override{nullptr};

}  // namespace

DeviceProvider& system_device_provider() {
  static GioDeviceProvider provider;
  return provider;
}

void set_device_provider_for_testing(DeviceProvider* provider) { provider_override.store(provider); }

// The choice is made per call. A reference obtained earlier keeps pointing at the provider chosen
// then.
DeviceProvider& device_provider() {
  DeviceProvider* chosen = provider_override.load();
  return chosen != nullptr ? *chosen : system_device_provider();
}

std::string local_file_uri(const std::string& path) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  return uri_of(file.get());
}

}  // namespace tx::remote
