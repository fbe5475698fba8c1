/*
 * Detection and installation both start from the home folder and one agent table, from which each
 * agent's skill folder is derived. Detection looks at that folder, reads the version in its
 * skill.json and compares it with the built-in manifest. Installation clears the folder and writes
 * the embedded files anew, so nothing of an earlier copy is merged. The parsed built-in manifest
 * is the one thing kept between calls; it is read on first use and shared from then on.
 */
#include "plugins/plugin_author_skill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "fileops/item_tree_removal.h"
#include "json/utf8.h"
#include "platform/file_handle.h"
#include "plugins/plugin_validation.h"

namespace tx::plugins {
namespace {

namespace fs = std::filesystem;

// Linux paths are arbitrary bytes, while replies carry text. The decoding is lossy, so the result
// is for display and may not open the same path again.
std::string path_text(const fs::path& path) { return json::decode_utf8_lossy(path.native()); }

// Uses stat, not lstat, so a link to a regular file counts. Any stat error, such as a missing file
// or a folder that may not be searched, reads as false.
bool is_regular_file_followed(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_folder_followed(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The result is a view into the argument, which must outlive it. Once a first non-blank is found a
// last one exists too, so the length cannot underflow.
std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The built-in manifest is part of the build: a breach of its invariants is
// a defect of the executable, never of the user's machine.
const PluginAuthorSkillManifest& built_in_skill_manifest() {
  // Parsed once, on the first call. The manifest is taken from the first embedded file, so the
  // generated list has to keep it in front.
  static const PluginAuthorSkillManifest manifest = [] {
    PluginAuthorSkillManifest read;
    try {
      read = json::from_text<PluginAuthorSkillManifest>(plugin_author_skill_files().front().contents);
    } catch (const json::Error&) {
      std::fputs("The bundled plugin-author skill manifest must be valid JSON\n", stderr);
      std::abort();
    }
    if (read.id != kPluginAuthorSkillDir) {
      std::fputs("The bundled plugin-author skill manifest ID must match the installed skill directory\n", stderr);
      std::abort();
    }
    return read;
  }();
  return manifest;
}

// A missing file, malformed JSON and a blank version all give none, which skill_update_available
// turns into an offered update. The version is returned as written, blanks included, because
// parse_skill_version trims for itself.
std::optional<std::string> installed_skill_version(const fs::path& install_path) {
  auto text = read_text_file(install_path / "skill.json");
  if (!text) return std::nullopt;
  try {
    PluginAuthorSkillManifest manifest = json::from_text<PluginAuthorSkillManifest>(*text);
    if (trim_ascii_space(manifest.version).empty()) return std::nullopt;
    return std::move(manifest.version);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

Result<void> write_skill_file(const fs::path& target, std::string_view contents) {
  std::error_code created;
  fs::create_directories(target.parent_path(), created);
  if (created) return fail_errno(created.value());
  // The install folder was just cleared: a link found here now is not ours to write through.
  platform::FileHandle file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) return fail_errno(errno);
  std::size_t done = 0;
  while (done < contents.size()) {
    // write may take fewer bytes than asked for, so the loop resumes at `done`; a call interrupted
    // by a signal is repeated with the same range.
    const ssize_t wrote = ::write(file.get(), contents.data() + done, contents.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return fail_errno(errno);
    done += static_cast<std::size_t>(wrote);
  }
  // The result of closing is passed on, because some file systems report a failed write only then.
  return file.close();
}

}  // namespace

// Appending piece by piece keeps the result relative: "/a/b" splits into "", "a" and "b" and gives
// "a/b". Appending an absolute path to the home folder would replace the home folder instead.
fs::path relative_path_from_slashes(std::string_view text) {
  fs::path path;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    path /= text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path;
}

fs::path skill_install_path(const fs::path& home, const AgentSkillDefinition& agent) {
  return home / relative_path_from_slashes(agent.skills_folder) / kPluginAuthorSkillDir;
}

// " v1.10.0 " gives {1, 10, 0}. Empty text, "1..2" and "1.2-beta" give none, since each piece must
// consist of digits after at most one leading "+".
std::optional<std::vector<std::uint32_t>> parse_skill_version(std::string_view text) {
  text = trim_ascii_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // A digit string above 4294967295 does not fit the 32-bit part and makes the whole version
    // unreadable.
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The order of the tests settles the unclear cases: an installed version that does not read is
// worth replacing, but an offered version that does not read never replaces one that does.
bool skill_update_available(bool installed, const std::optional<std::string>& installed_version,
                            std::string_view available) {
  if (!installed) return false;
  if (!installed_version) return true;
  const auto current = parse_skill_version(*installed_version);
  if (!current) return true;
  const auto offered = parse_skill_version(available);
  if (!offered) return false;
  // Parts compare as numbers, so 1.9.0 is older than 1.10.0, which a text comparison would get
  // wrong. A shorter list that is a prefix counts as older: 1.2 comes before 1.2.0.
  return std::lexicographical_compare(current->begin(), current->end(), offered->begin(), offered->end());
}

Result<fs::path> skill_home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail_text(ErrorKind::NotFound, "Could not resolve the user home directory");
  return fs::path(home);
}

// Tries the cheapest evidence of use in turn: a program of the agent in a PATH folder, its config
// folder, then an already installed skill. The file only has to be regular; its execute permission
// is not looked at.
bool is_agent_detected(const fs::path& home, const AgentSkillDefinition& agent) {
  const char* search = std::getenv("PATH");
  // A PATH that is not valid UTF-8 is passed over as a whole, leaving the two folder checks to
  // decide.
  if (search != nullptr && json::is_valid_utf8(search)) {
    std::vector<std::string_view> folders;
    const std::string_view text = search;
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = text.find(':', start);
      folders.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    for (const std::string_view executable : agent.executables) {
      for (const std::string_view folder : folders) {
        // An empty element is the working folder, where the bare name is looked up.
        const fs::path candidate = folder.empty() ? fs::path(executable) : fs::path(folder) / executable;
        if (is_regular_file_followed(candidate)) return true;
      }
    }
  }
  if (is_folder_followed(home / relative_path_from_slashes(agent.config_folder))) return true;
  return is_folder_followed(skill_install_path(home, agent));
}

AgentSkillTarget describe_skill_target(const fs::path& home, const AgentSkillDefinition& agent) {
  const fs::path install_path = skill_install_path(home, agent);
  AgentSkillTarget target;
  target.id = agent.id;
  target.name = agent.name;
  // SKILL.md alone decides whether the skill is installed. A folder holding just skill.json
  // reports no version and no update.
  target.installed = is_regular_file_followed(install_path / "SKILL.md");
  if (target.installed) target.installed_version = installed_skill_version(install_path);
  target.available_version = built_in_skill_manifest().version;
  target.update_available = skill_update_available(target.installed, target.installed_version, target.available_version);
  target.detected = is_agent_detected(home, agent);
  target.install_path = path_text(install_path);
  return target;
}

Result<AgentSkillInstallResult> install_skill_for_agent(const fs::path& home, const AgentSkillDefinition& agent) {
  const fs::path install_path = skill_install_path(home, agent);
  struct stat existing {};
  // lstat also sees a dangling link, which stat would report as missing and which would then block
  // creating the folder.
  if (::lstat(install_path.c_str(), &existing) == 0) {
    // Never follows links: a linked install path loses only the link.
    if (auto removed = fileops::remove_item_tree(install_path.string()); !removed)
      return fail_text(removed.error().kind(), system_text(removed.error()));
  }
  std::error_code created;
  fs::create_directories(install_path, created);
  if (created) return fail_errno(created.value());
  // The old copy is already gone here. A failed write ends the installation with the files written
  // so far still in the folder.
  for (const PluginAuthorSkillFile& file : plugin_author_skill_files())
    TX_TRY(write_skill_file(install_path / relative_path_from_slashes(file.relative_path), file.contents));
  return AgentSkillInstallResult{std::string(agent.id), std::string(agent.name), true, path_text(install_path)};
}

Result<std::vector<AgentSkillTarget>> detect_plugin_author_skill_targets() {
  const fs::path home = TX_TRY(skill_home_folder());
  std::vector<AgentSkillTarget> targets;
  // Every agent of the table gets a row, detected or not, in table order.
  for (const AgentSkillDefinition& agent : kAgentSkillDefinitions) targets.push_back(describe_skill_target(home, agent));
  return targets;
}

Result<std::vector<AgentSkillInstallResult>> install_plugin_author_skill(std::string_view target) {
  const fs::path home = TX_TRY(skill_home_folder());
  std::string selector(trim_ascii_space(target));
  // The ids in the table are lower case, so " Claude " selects "claude". Only ASCII letters are
  // folded, independent of the locale.
  std::transform(selector.begin(), selector.end(), selector.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  std::vector<const AgentSkillDefinition*> selected;
  if (selector == "all") {
    for (const AgentSkillDefinition& agent : kAgentSkillDefinitions) {
      if (is_agent_detected(home, agent)) selected.push_back(&agent);
    }
    if (selected.empty()) return fail_text(ErrorKind::NotFound, "No supported AI agents were detected.");
  } else {
    const auto* named = std::find_if(kAgentSkillDefinitions.begin(), kAgentSkillDefinitions.end(),
                                     [&](const AgentSkillDefinition& agent) { return agent.id == selector; });
    if (named == kAgentSkillDefinitions.end())
      return fail_text(ErrorKind::Invalid, fmt::format("Unknown AI agent: {}", target));
    // An agent asked for by name is installed without detection, which creates its folders if need
    // be.
    selected.push_back(named);
  }
  std::vector<AgentSkillInstallResult> results;
  // The first failure ends the loop and is all the caller gets back; agents handled before it keep
  // their new files.
  for (const AgentSkillDefinition* agent : selected) results.push_back(TX_TRY(install_skill_for_agent(home, *agent)));
  return results;
}

}  // namespace tx::plugins
