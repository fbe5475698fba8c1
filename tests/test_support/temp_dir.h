// A fresh temporary folder per test, removed with everything in it.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace tx::test {

namespace temp_dir_detail {

// Hands a scenario re-executed in a fresh process (private_mounts.h) the
// paths of the folders its parent made, one per line in the order they were
// made, so that both name the same paths. That process sees an empty
// temporary folder of its own in place of the parent's, so it makes each
// folder afresh under the same path.
inline constexpr char kInheritedVariable[] = "TX_TEST_INHERITED_TEMP_DIRS";

struct Registry {
  std::mutex mutex;
  std::vector<std::string> alive;  // in the order they were made
  std::size_t made = 0;            // by this process, inherited ones included
};

inline Registry& registry() {
  static Registry instance;
  return instance;
}

// The folder a parent made as the `index`th, or the empty text.
inline std::string inherited(std::size_t index) {
  const char* list = std::getenv(kInheritedVariable);
  if (list == nullptr) return {};
  std::string_view rest = list;
  for (std::size_t at = 0; !rest.empty(); ++at) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (at == index) return std::string(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return {};
}

}  // namespace temp_dir_detail

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  explicit TempDir(const std::filesystem::path& parent) {
    auto& registry = temp_dir_detail::registry();
    std::lock_guard lock(registry.mutex);
    if (std::string adopted = temp_dir_detail::inherited(registry.made++); !adopted.empty()) {
      path_ = adopted;
      std::filesystem::create_directories(path_);
      owned_ = false;
    } else {
      std::string pattern = (parent / "tx-test-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
      path_ = pattern;
    }
    registry.alive.push_back(path_.string());
  }
  ~TempDir() {
    {
      auto& registry = temp_dir_detail::registry();
      std::lock_guard lock(registry.mutex);
      std::erase(registry.alive, path_.string());
    }
    if (!owned_) return;  // it goes with the parent's stand-in temporary folder
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Every folder alive now, one per line in the order made.
  static std::string alive_list() {
    auto& registry = temp_dir_detail::registry();
    std::lock_guard lock(registry.mutex);
    std::string list;
    for (const auto& path : registry.alive) list += path + "\n";
    return list;
  }

 private:
  std::filesystem::path path_;
  bool owned_ = true;
};

}  // namespace tx::test
