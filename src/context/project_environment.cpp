/*
 * Recognizes the project a folder belongs to by the names of files in it, climbing towards the
 * root until one folder qualifies. Each folder is examined on its own: marker files add
 * technologies and suggested commands, then AI context files and tool traces are collected, and
 * the result is dropped if nothing was found. Files are opened by the path's raw bytes, while
 * paths placed in the result are decoded to valid UTF-8 first. Apart from package.json, whose name
 * and scripts are read, presence alone decides.
 */
#include "context/project_environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>

#include "json/utf8.h"
#include "json/value.h"
#include "platform/file_handle.h"

namespace tx::context {
namespace {

// Far beyond any real manifest; a bigger file is not one.
constexpr std::size_t kMaxPackageJsonBytes = 16u << 20;

struct FolderProbe {
  std::string folder;

  // A folder that already ends in "/" gets no second one, so the root gives "/go.mod"; an empty
  // folder gives the bare name, which the system resolves against the working directory.
  std::string join(std::string_view name) const {
    if (folder.empty() || folder.ends_with('/')) return folder + std::string(name);
    return folder + "/" + std::string(name);
  }
  bool exists(std::string_view name) const {
    struct stat info{};
    // stat follows links and accepts any kind of entry, so a folder counts as well as a file. A
    // dangling link or a folder that may not be searched counts as missing.
    return ::stat(join(name).c_str(), &info) == 0;
  }
  bool any(std::initializer_list<std::string_view> names) const {
    for (auto name : names) {
      if (exists(name)) return true;
    }
    return false;
  }
};

// A FIFO or a device named "package.json" would block or never end; a huge
// file would take the process's memory. Either counts as unreadable.
std::optional<std::string> read_package_json(const std::string& path) {
  platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return std::nullopt;
  struct stat info{};
  // Type and size come from the open descriptor, not the path, so they describe the very file that
  // is read below even if the name is replaced meanwhile.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > kMaxPackageJsonBytes) {
    return std::nullopt;
  }
  // The buffer is one byte larger than the limit, so a file that grew after fstat can fill that
  // byte and be told apart from one of exactly the maximum size.
  std::string text(kMaxPackageJsonBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; that is not a failure, and the
      // same read is tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxPackageJsonBytes) return std::nullopt;  // grew while read
  text.resize(got);
  if (!json::is_valid_utf8(text)) return std::nullopt;
  return text;
}

struct NpmScript {
  std::string_view name;
  std::string_view kind;
};
constexpr std::array<NpmScript, 5> kNpmScripts = {{
    {"dev", "dev"}, {"start", "run"}, {"test", "test"}, {"build", "build"}, {"lint", "lint"}}};

struct ContextFileName {
  std::string_view name;
  std::string_view kind;
};
// The order matters when two names lead to one file: the earlier entry supplies the listed name
// and kind.
constexpr std::array<ContextFileName, 14> kContextFiles = {{
    {"AGENTS.md", "codex"},
    {"agents.md", "codex"},
    {"CODEX.md", "codex"},
    {"codex.md", "codex"},
    {"GEMINI.md", "gemini"},
    {"gemini.md", "gemini"},
    {"CLAUDE.md", "claude"},
    {"claude.md", "claude"},
    {".cursorrules", "cursor"},
    {".clinerules", "ai-context"},
    {".clauderules", "claude"},
    {"AI_CONTEXT.md", "ai-context"},
    {"CONTEXT.md", "ai-context"},
    {"CONVENTIONS.md", "ai-context"},
}};

void push_unique(std::vector<std::string>& list, std::string_view entry) {
  for (const auto& present : list) {
    if (present == entry) return;
  }
  list.emplace_back(entry);
}

ProjectCommand fixed_command(std::string_view label, std::string_view command,
                             std::string_view source, std::string_view kind) {
  return {std::string(label), std::string(command), std::string(source), std::string(kind)};
}

// Refines a result that is already valid: a file that is unreadable, not JSON or not an object
// leaves the folder's name in place and adds no commands. The package name is taken before the
// scripts are looked at, so it is kept when there are none.
void apply_package_json(const FolderProbe& probe, ProjectEnvironment& env) {
  const auto text = read_package_json(probe.join("package.json"));
  if (!text) return;
  // With exceptions off, a syntax error yields a discarded value, which the next line tests for.
  const json::Value document = json::Value::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return;
  if (const auto name = document.find("name"); name != document.end() && name->is_string()) {
    env.name = name->get<std::string>();
  }
  const auto scripts = document.find("scripts");
  if (scripts == document.end() || !scripts->is_object()) return;
  for (const auto& script : kNpmScripts) {
    // The script's text is not looked at; the key being present is enough to offer "npm run" with
    // its name. Commands follow the table's order, not the manifest's.
    if (!scripts->contains(script.name)) continue;
    env.commands.push_back({"npm " + std::string(script.name),
                            "npm run " + std::string(script.name), "package.json",
                            std::string(script.kind)});
  }
}

// "/home/me/app/" gives "app", and a path without "/" is its own name. The root has nothing after
// its slash, so it gets the placeholder, as does a name that is not valid UTF-8.
std::string folder_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "/" || !json::is_valid_utf8(last)) return "Unknown Project";
  return std::string(last);
}

std::vector<std::string> ai_tools(const FolderProbe& probe) {
  std::vector<std::string> tools;
  if (probe.any({".gemini", "GEMINI.md", "gemini.md"})) tools.emplace_back("Gemini");
  if (probe.any({".claude", ".anthropic", "CLAUDE.md", "claude.md"})) tools.emplace_back("Claude");
  if (probe.any({".cursor", ".cursorrules"})) tools.emplace_back("Cursor");
  if (probe.exists(".continue")) tools.emplace_back("Continue");
  if (probe.exists(".aider")) tools.emplace_back("Aider");
  if (probe.any({"AGENTS.md", "agents.md", ".codex", "CODEX.md", "codex.md"})) {
    tools.emplace_back("Codex");
  }
  if (probe.exists(".github/copilot")) tools.emplace_back("Copilot");
  // The rule files are a fallback: beside CLAUDE.md, ".clauderules" adds nothing, but on its own
  // it is reported as "AI Rules".
  const bool has_claude = std::ranges::find(tools, "Claude") != tools.end();
  if (!has_claude && probe.any({".clinerules", ".clauderules"})) tools.emplace_back("AI Rules");
  if (tools.empty() &&
      probe.any({"agents.md", "AGENTS.md", "CONVENTIONS.md", "AI_CONTEXT.md", "CONTEXT.md"})) {
    tools.emplace_back("AI Context");
  }
  return tools;
}

// Gives nothing unless a project marker, an AI context file or an AI tool's trace is present; one
// of them is enough, so a lone node_modules folder makes a project. The order of the checks fixes
// the order of technologies, markers and commands in the result.
std::optional<ProjectEnvironment> examine_folder(const std::string& folder) {
  const FolderProbe probe{folder};
  ProjectEnvironment env;
  env.name = folder_name(folder);
  bool detected = false;

  if (probe.exists("package.json")) {
    detected = true;
    push_unique(env.tech_stack, "Node.js");
    env.markers.emplace_back("package.json");
    apply_package_json(probe, env);
  }
  if (probe.exists("node_modules")) {
    detected = true;
    env.markers.emplace_back("node_modules");
  }
  if (probe.exists("Cargo.toml")) {
    detected = true;
    push_unique(env.tech_stack, "Rust");
    env.markers.emplace_back("Cargo.toml");
    env.commands.push_back(fixed_command("cargo test", "cargo test", "Cargo.toml", "test"));
    env.commands.push_back(fixed_command("cargo build", "cargo build", "Cargo.toml", "build"));
    env.commands.push_back(fixed_command("cargo run", "cargo run", "Cargo.toml", "run"));
  }
  const bool requirements = probe.exists("requirements.txt");
  const bool pyproject = probe.exists("pyproject.toml");
  if (requirements || pyproject || probe.exists("setup.py")) {
    detected = true;
    push_unique(env.tech_stack, "Python");
    if (requirements) env.markers.emplace_back("requirements.txt");
    if (pyproject) env.markers.emplace_back("pyproject.toml");
    env.commands.push_back(fixed_command("python tests", "python -m pytest", "Python", "test"));
  }
  if (probe.any({"venv", ".venv"})) {
    detected = true;
    env.markers.emplace_back("VirtualEnv");
  }
  if (probe.exists("go.mod")) {
    detected = true;
    push_unique(env.tech_stack, "Go");
    env.markers.emplace_back("go.mod");
    env.commands.push_back(fixed_command("go test", "go test ./...", "go.mod", "test"));
    env.commands.push_back(fixed_command("go build", "go build ./...", "go.mod", "build"));
  }
  if (probe.exists("Dockerfile")) {
    detected = true;
    push_unique(env.tech_stack, "Docker");
    env.markers.emplace_back("Dockerfile");
    env.commands.push_back(fixed_command("docker build", "docker build .", "Dockerfile", "build"));
  }
  // With both compose files present the long name wins and one command is added. A Dockerfile
  // beside it gives a second marker and command, but push_unique keeps "Docker" listed once.
  const bool compose_long = probe.exists("docker-compose.yml");
  if (compose_long || probe.exists("compose.yml")) {
    detected = true;
    push_unique(env.tech_stack, "Docker");
    const std::string_view marker = compose_long ? "docker-compose.yml" : "compose.yml";
    env.markers.emplace_back(marker);
    env.commands.push_back(fixed_command("docker compose up", "docker compose up", marker, "dev"));
  }

  // Starts empty for each folder examined, so duplicates are looked for within one folder.
  std::set<std::string> seen;
  for (const auto& file : kContextFiles) {
    add_ai_context_file(folder, file.name, file.kind, seen, env.context_files);
  }
  const auto tools = ai_tools(probe);
  // Tools share a single marker, such as "AI: Claude, Cursor", and are enough on their own to keep
  // the folder.
  if (!tools.empty()) {
    std::string marker = "AI: ";
    for (std::size_t i = 0; i < tools.size(); ++i) {
      if (i > 0) marker += ", ";
      marker += tools[i];
    }
    env.markers.push_back(std::move(marker));
  } else if (env.context_files.empty() && !detected) {
    return std::nullopt;
  }
  env.root_path = json::decode_utf8_lossy(folder);
  return env;
}

}  // namespace

// Appends the file unless it is missing, not a regular file or already in `seen`, which the caller
// keeps across calls. If CLAUDE.md links to AGENTS.md and AGENTS.md was added first, the link is
// passed over.
void add_ai_context_file(const std::string& folder, std::string_view name, std::string_view kind,
                         std::set<std::string>& seen, std::vector<AiContextFile>& files) {
  const std::string joined = FolderProbe{folder}.join(name);
  struct stat info{};
  if (::stat(joined.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  // The canonical path names the file itself, so a link and its target, or
  // two spellings of one name, are one key; letter case is kept, as the file
  // system keeps it.
  std::string key = joined;
  // Given a null buffer, realpath allocates the result with malloc, hence the deleter. If it
  // fails, the joined path remains the key.
  if (std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(joined.c_str(), nullptr),
                                                            &std::free);
      canonical) {
    key = canonical.get();
  }
  if (!seen.insert(std::move(key)).second) return;
  files.push_back({std::string(name), json::decode_utf8_lossy(joined), std::string(kind)});
}

// Works on the text alone: "/a/b/" gives "/a", "/a" gives "/", and "/" or a relative name without
// a slash has no parent. Repeated slashes are trimmed, so "/a//b" also gives "/a".
std::optional<std::string> parent_folder_text(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

// The nearest folder that qualifies wins. From "/home/me/app/src" the search tries that folder,
// "/home/me/app", "/home/me" and "/home", then stops. Each parent is shorter than its child, so
// the loop ends.
std::optional<ProjectEnvironment> detect_environment(const std::string& path) {
  std::string folder = path;
  while (true) {
    if (auto env = examine_folder(folder)) return env;
    auto parent = parent_folder_text(folder);
    // The root is examined only when it was asked for.
    if (!parent || *parent == "/") return std::nullopt;
    folder = std::move(*parent);
  }
}

}  // namespace tx::context
