// The built-in skill that teaches AI coding agents to write, validate and
// pack plugins, and its installation into the skills folder each supported
// agent reads in the user's home folder. The files are part of the
// executable (embedded at build time); the skill folders themselves are the
// only state, recomputed on every detection.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "plugins/agent_skill_records.h"

namespace tx::plugins {

inline constexpr std::string_view kPluginAuthorSkillDir = "tarvex-plugin-author";

struct AgentSkillDefinition {
  std::string_view id;
  std::string_view name;
  std::string_view skills_folder;  // below home, "/"-separated
  std::string_view config_folder;  // below home
  std::array<std::string_view, 4> executables;
};

inline constexpr std::array<AgentSkillDefinition, 3> kAgentSkillDefinitions = {{
    {"codex", "Codex", ".codex/skills", ".codex", {"codex", "codex.exe", "codex.cmd", "codex.bat"}},
    {"claude", "Claude", ".claude/skills", ".claude", {"claude", "claude.exe", "claude.cmd", "claude.bat"}},
    {"gemini", "Gemini", ".gemini/skills", ".gemini", {"gemini", "gemini.exe", "gemini.cmd", "gemini.bat"}},
}};

struct PluginAuthorSkillFile {
  std::string_view relative_path;  // "/"-separated
  std::string_view contents;       // ASCII, CRLF line ends
};

// The 14 built-in files in the order they are written (generated at build time).
std::span<const PluginAuthorSkillFile> plugin_author_skill_files();

// What is read back from a "skill.json": the rest of its keys are ignored.
struct PluginAuthorSkillManifest {
  std::string id;
  std::string version;
};

std::filesystem::path relative_path_from_slashes(std::string_view text);
std::filesystem::path skill_install_path(const std::filesystem::path& home, const AgentSkillDefinition& agent);
// Trimmed, leading "v"s dropped, "."-separated unsigned 32-bit parts; none
// when any part does not read.
std::optional<std::vector<std::uint32_t>> parse_skill_version(std::string_view text);
// Whether `available` is newer than what is installed (see the detection).
bool skill_update_available(bool installed, const std::optional<std::string>& installed_version,
                            std::string_view available);

// The home folder from $HOME; unset or empty is refused.
Result<std::filesystem::path> skill_home_folder();
bool is_agent_detected(const std::filesystem::path& home, const AgentSkillDefinition& agent);
AgentSkillTarget describe_skill_target(const std::filesystem::path& home, const AgentSkillDefinition& agent);
Result<AgentSkillInstallResult> install_skill_for_agent(const std::filesystem::path& home,
                                                        const AgentSkillDefinition& agent);

Result<std::vector<AgentSkillTarget>> detect_plugin_author_skill_targets();
Result<std::vector<AgentSkillInstallResult>> install_plugin_author_skill(std::string_view target);

}  // namespace tx::plugins

template <>
struct tx::json::RecordTraits<tx::plugins::PluginAuthorSkillManifest> {
  using R = tx::plugins::PluginAuthorSkillManifest;
  static constexpr std::string_view name = "PluginAuthorSkillManifest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("version", &R::version),
  };
};
