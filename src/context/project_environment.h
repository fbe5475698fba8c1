// What kind of project a folder belongs to: its stack, the commands it can
// run and the files that give AI assistants context. Only reads: names are
// looked up and one file ("package.json") is read.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/project_environment_records.h"

namespace tx::context {

// The first folder from `path` upwards (the root only when given) that holds
// anything known, or none.
std::optional<ProjectEnvironment> detect_environment(const std::string& path);

// Appends the file `name` of `folder` once per file: two names for one file
// (a link, a case-insensitive file system) are listed under the first.
void add_ai_context_file(const std::string& folder, std::string_view name, std::string_view kind,
                         std::set<std::string>& seen, std::vector<AiContextFile>& files);

// The folder above `path` by its components ("/a/b/" gives "/a"); none above
// the root and above a single relative component.
std::optional<std::string> parent_folder_text(std::string_view path);

}  // namespace tx::context
