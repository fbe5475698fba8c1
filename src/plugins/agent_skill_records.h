// Replies of the plugin-author skill commands: the AI coding agents that can
// receive the skill, and the outcome of installing it for each.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tx::plugins {

struct AgentSkillTarget {
  std::string id;  // "codex", "claude", "gemini"
  std::string name;
  bool detected = false;
  bool installed = false;
  // Left out of the reply, key included, when no skill is installed.
  std::optional<std::string> installed_version;
  std::string available_version;
  bool update_available = false;
  std::string install_path;
  friend bool operator==(const AgentSkillTarget&, const AgentSkillTarget&) = default;
};

struct AgentSkillInstallResult {
  std::string id;
  std::string name;
  bool installed = false;
  std::string path;  // the folder the skill was written into
  friend bool operator==(const AgentSkillInstallResult&, const AgentSkillInstallResult&) = default;
};

std::string serialize_agent_skill_target(const AgentSkillTarget& target);
std::string serialize_agent_skill_install_result(const AgentSkillInstallResult& result);

}  // namespace tx::plugins

template <>
struct tx::json::RecordTraits<tx::plugins::AgentSkillTarget> {
  using R = tx::plugins::AgentSkillTarget;
  static constexpr std::string_view name = "AgentSkillTarget";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("detected", &R::detected),
      required("installed", &R::installed),
      optional("installedVersion", &R::installed_version).omitted_when_absent(),
      required("availableVersion", &R::available_version),
      required("updateAvailable", &R::update_available),
      required("installPath", &R::install_path),
  };
};

template <>
struct tx::json::RecordTraits<tx::plugins::AgentSkillInstallResult> {
  using R = tx::plugins::AgentSkillInstallResult;
  static constexpr std::string_view name = "AgentSkillInstallResult";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("installed", &R::installed),
      required("path", &R::path),
  };
};
