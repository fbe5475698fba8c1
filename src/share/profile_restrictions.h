// A running share's view of its profile's hidden and protected paths. Every
// request needs them as the profile stands at that moment, but the store is
// replaced whole only when someone saves it, so the parsed paths are kept
// with the identity and times of the file they came from and the file is
// read again only when those change.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tx::core {
class App;
}

namespace tx::share {

class ProfileRestrictions {
 public:
  // File times come from a coarse clock: two saves within one of its ticks
  // can leave equal times, and a freed inode number can come back. A store
  // changed less than `settle` ago is read again on every request.
  explicit ProfileRestrictions(std::chrono::nanoseconds settle = std::chrono::seconds(2)) : settle_(settle) {}

  // The same answer as read_profile_restrictions, from the last parse while
  // the store file is the one it came from.
  Result<std::vector<std::string>> current(core::App& app, std::string_view profile_id);

  // The seam under it: `read_document` is the store's full read (recovery
  // included), called when the file at `store_path` is not the remembered
  // one, cannot be looked at, or changed too recently to be told apart.
  Result<std::vector<std::string>> current(const std::filesystem::path& store_path, std::string_view profile_id,
                                           const std::function<Result<std::string>()>& read_document);

 private:
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    // All zero: neither the store nor its backup exists.
    bool operator==(const FileStamp& other) const;
  };
  struct Remembered {
    FileStamp stamp;
    std::string profile_id;
    std::vector<std::string> stored_paths;  // as in the profile, without canonical forms
  };

  std::chrono::nanoseconds settle_;
  std::mutex lock_;
  std::optional<Remembered> remembered_;
};

}  // namespace tx::share
