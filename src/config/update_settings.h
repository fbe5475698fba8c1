// Where updates come from, how they are trusted and where they go. The
// defaults are the shipped values; tests point them at a loopback server, a
// key of their own and a temporary installation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tx::config {

struct UpdaterSettings {
  // Tried in order. {{target}}, {{arch}} and {{current_version}} stay in the
  // text until a request is made.
  std::vector<std::string> endpoints{
      "https://tarvex.app/api/tx-updater/{{target}}/{{arch}}/{{current_version}}"};

  // Base64 of a minisign-format public key file (a comment line and the key
  // line). The release signing key's public half; a replacement must match
  // the key that signs the published packages.
  std::string pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IFRhcnZleCB1cGRhdGUga2V5IGlkIDY4NjEyNjNDOTQ4NDZFNUMKUldSY2JvU1VQ"
      "Q1poYUlZYytFTUYvWkd2TUllbndIR3NQZklRZElSbG8wS1E3WVNHZ1VMa29iNVQK";

  std::string install_mode = "passive";
  std::string current_version = "0.9.60";
  std::string target = "linux";

  // The executable an install replaces; the link is resolved when installing.
  std::filesystem::path install_target = "/proc/self/exe";

  // A package larger than this is refused while it downloads.
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;

  // A download that receives nothing for this long is given up.
  std::chrono::milliseconds stall_window = std::chrono::seconds(90);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);

  // Extra trust anchors (PEM) for the update server; the system's otherwise.
  std::optional<std::filesystem::path> ca_file;
};

}  // namespace tx::config
