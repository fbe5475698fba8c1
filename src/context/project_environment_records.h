// Replies of the project tools: the environment detected for a project folder
// (`detect_environment`) and the scripts found in the script folders
// (`scan_script_folders`). Both are written only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tx::context {

// A file that gives AI coding agents context about the project.
struct AiContextFile {
  // The defaulted comparison below covers the fields of the struct, so a field added here takes
  // part in equality without further code.
  std::string name;
  std::string path;
  std::string kind;
  friend bool operator==(const AiContextFile&, const AiContextFile&) = default;
};

struct ProjectCommand {
  std::string label;
  std::string command;
  std::string source;
  std::string kind;
  friend bool operator==(const ProjectCommand&, const ProjectCommand&) = default;
};

struct ProjectEnvironment {
  std::string name;
  std::string root_path;
  // The one field that may be absent. The traits below list it with optional() and the rest with
  // required(), so a change of type here needs the matching change there.
  std::optional<std::string> version;
  std::vector<std::string> tech_stack;
  std::vector<std::string> markers;
  std::vector<AiContextFile> context_files;
  std::vector<ProjectCommand> commands;
  friend bool operator==(const ProjectEnvironment&, const ProjectEnvironment&) = default;
};

// walk_root fills this with designated initializers, which C++ accepts only in declaration order:
// moving a field here means moving it there too.
struct ScriptFile {
  // Left empty when the file name is not valid UTF-8; the two paths then still hold a lossy
  // decoding of it.
  std::string name;
  std::string path;
  // In lower case and without the dot: "Build.SH" gives "sh".
  std::string extension;
  // The field is unsigned, so a time before 1970 is stored as 0 instead of wrapping to a huge
  // number.
  std::uint64_t modified = 0;  // last write, whole seconds since 1970; 0 when unreadable
  std::uint64_t size = 0;      // bytes
  // The root as the caller spelled it, links not resolved.
  std::string source_folder;
  // Starts below source_folder: with the root "/s", the file "/s/a/x.sh" has "a/x.sh" here.
  std::string relative_path;
  friend bool operator==(const ScriptFile&, const ScriptFile&) = default;
};

}  // namespace tx::context

// A specialization has to stand in a namespace that encloses its template, so these follow the end
// of tx::context.
template <>
struct tx::json::RecordTraits<tx::context::AiContextFile> {
  using R = tx::context::AiContextFile;
  static constexpr std::string_view name = "AiContextFile";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("path", &R::path),
      required("kind", &R::kind),
  };
};

template <>
struct tx::json::RecordTraits<tx::context::ProjectCommand> {
  using R = tx::context::ProjectCommand;
  static constexpr std::string_view name = "ProjectCommand";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("label", &R::label),
      required("command", &R::command),
      required("source", &R::source),
      required("kind", &R::kind),
  };
};

// Its lists hold AiContextFile and ProjectCommand, whose traits are declared above, before this
// one names the fields.
template <>
struct tx::json::RecordTraits<tx::context::ProjectEnvironment> {
  using R = tx::context::ProjectEnvironment;
  static constexpr std::string_view name = "ProjectEnvironment";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("root_path", &R::root_path),
      optional("version", &R::version),
      required("tech_stack", &R::tech_stack),
      required("markers", &R::markers),
      required("context_files", &R::context_files),
      required("commands", &R::commands),
  };
};

template <>
struct tx::json::RecordTraits<tx::context::ScriptFile> {
  using R = tx::context::ScriptFile;
  static constexpr std::string_view name = "ScriptFile";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("path", &R::path),
      required("extension", &R::extension),
      required("modified", &R::modified),
      required("size", &R::size),
      required("source_folder", &R::source_folder),
      required("relative_path", &R::relative_path),
  };
};
