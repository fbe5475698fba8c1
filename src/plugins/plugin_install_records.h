// Replies of the staged plugin install: what inspecting a package or an edited
// draft found, the transaction a staged install opens, and the catalog
// download that ends in an inspection. Each carries the full manifest.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"
#include "plugins/plugin_manifest.h"

namespace tx::plugins {

struct PluginInstallInspection {
  PluginManifest manifest;
  // SHA-256 of the inspected content as 64 lower-case hex digits; the staging
  // command must be given it again.
  std::string fingerprint;
  bool is_update = false;
  friend bool operator==(const PluginInstallInspection&, const PluginInstallInspection&) = default;
};

struct PluginInstallTransaction {
  std::string transaction_id;
  PluginManifest manifest;
  friend bool operator==(const PluginInstallTransaction&,
                         const PluginInstallTransaction&) = default;
};

struct PluginDownloadResult {
  std::string path;  // the downloaded package file
  PluginInstallInspection inspection;
  friend bool operator==(const PluginDownloadResult&, const PluginDownloadResult&) = default;
};

std::string serialize_plugin_install_inspection(const PluginInstallInspection& inspection);
std::string serialize_plugin_install_transaction(const PluginInstallTransaction& transaction);
std::string serialize_plugin_download_result(const PluginDownloadResult& result);

}  // namespace tx::plugins

template <>
struct tx::json::RecordTraits<tx::plugins::PluginInstallInspection> {
  using R = tx::plugins::PluginInstallInspection;
  static constexpr std::string_view name = "PluginInstallInspection";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("manifest", &R::manifest),
      required("fingerprint", &R::fingerprint),
      required("isUpdate", &R::is_update),
  };
};

template <>
struct tx::json::RecordTraits<tx::plugins::PluginInstallTransaction> {
  using R = tx::plugins::PluginInstallTransaction;
  static constexpr std::string_view name = "PluginInstallTransaction";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("transactionId", &R::transaction_id),
      required("manifest", &R::manifest),
  };
};

template <>
struct tx::json::RecordTraits<tx::plugins::PluginDownloadResult> {
  using R = tx::plugins::PluginDownloadResult;
  static constexpr std::string_view name = "PluginDownloadResult";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("path", &R::path),
      required("inspection", &R::inspection),
  };
};
