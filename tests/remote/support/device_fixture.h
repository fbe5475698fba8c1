// Test devices: each folder of a temporary root is a device, served by the
// system provider's GIO calls as "file://" URIs, and the "DEVICE://" paths
// of its items built the way the listing builds them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "remote/device_paths.h"
#include "remote/device_provider.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::remote::device_test {

class TestDevices {
 public:
  TestDevices() { std::filesystem::create_directories(root()); }

  std::filesystem::path root() const { return temp_.path() / "devices"; }
  std::filesystem::path device(const std::string& name) const { return root() / name; }
  std::filesystem::path outside() const { return temp_.path() / "local"; }

  // The path of `device`/`parts…`; a folder's ends with "/".
  std::string path(const std::string& device_name, const std::vector<std::string>& parts = {},
                   bool is_dir = false) const {
    std::string uri = local_file_uri(device(device_name).string());
    std::string out = std::string(kDevicePathPrefix) + encode_device_segment(uri);
    for (const auto& part : parts) {
      uri = system_device_provider().child_uri(uri, part);
      out += "/" + encode_device_segment(uri);
    }
    if (is_dir || parts.empty()) out += "/";
    return out;
  }

  void make_folder(const std::string& device_name, const std::string& relative = {}) const {
    std::filesystem::create_directories(device(device_name) / relative);
  }
  void make_file(const std::string& device_name, const std::string& relative, std::string_view bytes) const {
    std::filesystem::create_directories((device(device_name) / relative).parent_path());
    tx::test::write_file(device(device_name) / relative, bytes);
  }

 private:
  tx::test::TempDir temp_;
  tx::test::EnvironmentOverride root_{"TARVEX_TEST_DEVICE_ROOT", root().string()};
};

}  // namespace tx::remote::device_test
