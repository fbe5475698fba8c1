/*
 * Builds the permission catalog of the file-system commands from constant tables. Single-command
 * permissions come first, two of them then widened, followed by command groups, by scope
 * permissions that list directory variables, and by sets that pair a command group with a scope.
 * The default set comes last. The parts refer to one another by identifier strings alone, so an
 * entry that is renamed must be renamed wherever another table or set mentions it.
 */
#include <algorithm>
#include <cctype>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "appcontext/catalog_building.h"
#include "appcontext/permission_naming.h"
#include "appcontext/platform_permission_catalogs.h"

namespace tx::appcontext {
namespace {

using Names = std::span<const std::string_view>;

// clang-format off
constexpr std::string_view kCommands[] = {
    "copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
    "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
    "remove", "rename", "seek", "size", "start_accessing_security_scoped_resource", "stat",
    "stop_accessing_security_scoped_resource", "truncate", "unwatch", "watch", "write",
    "write_file", "write_text_file",
};

// Allow permissions that also admit the calls a command cannot work without:
// reading lines needs the follow-up call, and writing a file opens and writes.
constexpr std::string_view kReadTextFileLinesCommands[] = {
    "read_text_file_lines", "read_text_file_lines_next",
};
constexpr std::string_view kWriteFileCommands[] = {"write_file", "open", "write"};

struct CommandGroup {
  std::string_view identifier;
  Names commands;
};

constexpr std::string_view kReadMetaCommands[] = {
    "exists", "fstat", "lstat", "read_dir", "size", "stat",
};
constexpr std::string_view kReadDirsCommands[] = {"exists", "read_dir", "stat", "lstat", "fstat"};
constexpr std::string_view kReadFilesCommands[] = {
    "exists", "fstat", "lstat", "open", "read", "read_file", "read_text_file",
    "read_text_file_lines", "read_text_file_lines_next", "seek", "stat",
};
// Holds the commands of read-files plus read_dir, size, watch and unwatch. The lists are
// independent, so a command added to one does not reach the other.
constexpr std::string_view kReadAllCommands[] = {
    "exists", "fstat", "lstat", "open", "read", "read_dir", "read_file", "read_text_file",
    "read_text_file_lines", "read_text_file_lines_next", "seek", "size", "stat", "unwatch", "watch",
};
constexpr std::string_view kWriteFilesCommands[] = {
    "copy_file", "create", "ftruncate", "open", "remove", "rename", "truncate", "write",
    "write_file", "write_text_file",
};
constexpr std::string_view kWriteAllCommands[] = {
    "copy_file", "create", "ftruncate", "mkdir", "open", "remove", "rename", "truncate", "write",
    "write_file", "write_text_file",
};

constexpr CommandGroup kCommandGroups[] = {
    {"read-all", kReadAllCommands},     {"read-dirs", kReadDirsCommands},
    {"read-files", kReadFilesCommands}, {"read-meta", kReadMetaCommands},
    {"write-all", kWriteAllCommands},   {"write-files", kWriteFilesCommands},
};

// The application's own directories; "scope-app*" cover them in this order.
constexpr std::string_view kAppDirectoryGroups[] = {
    "appconfig", "appdata", "applocaldata", "appcache", "applog",
};

// Each name serves twice, in lower case within identifiers and in upper case as a variable: home
// gives scope-home and $HOME. The five application directories are listed here too, so each has
// scopes of its own besides the joint app group.
constexpr std::string_view kDirectoryGroups[] = {
    "appcache", "appconfig", "appdata", "applocaldata", "applog", "audio", "cache", "config",
    "data", "desktop", "document", "download", "exe", "font", "home", "localdata", "log", "picture",
    "public", "resource", "runtime", "temp", "template", "video",
};
constexpr std::string_view kAppGroup = "app";

// How far below its directory a scope permission reaches.
enum class ScopeDepth { DirectoryOnly, Children, Recursive };

struct ScopeVariant {
  std::string_view suffix;
  ScopeDepth depth;
};

// The empty suffix stands for the middle reach: scope-home covers the directory and its children,
// while scope-home-index stops at the directory itself.
constexpr ScopeVariant kScopeVariants[] = {
    {"-index", ScopeDepth::DirectoryOnly},
    {"", ScopeDepth::Children},
    {"-recursive", ScopeDepth::Recursive},
};

// Each set pairs a command group with one reach of a directory group's scope.
struct ScopedSetPattern {
  std::string_view suffix;
  std::string_view command_group;
  std::string_view scope_suffix;
};

// The second column has to equal an identifier in kCommandGroups and the third a suffix in
// kScopeVariants. Nothing here checks this; a mismatch would build a set that names an absent
// permission.
constexpr ScopedSetPattern kScopedSetPatterns[] = {
    {"-meta", "read-meta", "-index"}, {"-meta-recursive", "read-meta", "-recursive"},
    {"-read", "read-all", ""},        {"-read-recursive", "read-all", "-recursive"},
    {"-write", "write-all", ""},      {"-write-recursive", "write-all", "-recursive"},
};

constexpr std::string_view kWebviewDataDenials[] = {
    "deny-webview-data-linux", "deny-webview-data-windows",
};

// The default set lets the application create and read its own directories.
// These two permissions list scope identifiers among their commands; they
// stay verbatim, since every listed name is taken as a command name.
constexpr std::string_view kCreateAppDirsCommands[] = {"mkdir", "scope-app-index"};
constexpr std::string_view kReadAppDirsCommands[] = {
    "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
    "exists", "scope-app-recursive",
};
// clang-format on
constexpr std::string_view kCreateAppDirsIdentifier = "create-app-specific-dirs";
constexpr std::string_view kReadAppDirsIdentifier = "read-app-specific-dirs-recursive";
constexpr std::string_view kDenyDefaultSet = "deny-default";

std::string directory_variable(std::string_view group) {
  std::string variable = "$";
  // The lambda takes unsigned char because std::toupper is undefined for most negative values,
  // which a plain char may hold.
  std::ranges::transform(group, std::back_inserter(variable),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return variable;
}

ScopeEntry path_entry(std::string path) { return ScopeEntry::object({{"path", std::move(path)}}); }

void append_scope_entries(ScopeEntries& entries, std::string_view group, ScopeDepth depth) {
  std::string variable = directory_variable(group);
  entries.push_back(path_entry(variable));
  if (depth == ScopeDepth::Children) entries.push_back(path_entry(variable + "/*"));
  if (depth == ScopeDepth::Recursive) entries.push_back(path_entry(variable + "/**"));
}

std::string scope_identifier(std::string_view group, std::string_view suffix) {
  return "scope-" + std::string(group) + std::string(suffix);
}

// Joins the entries of its directories under one identifier. For app with the -recursive suffix,
// five directories with two entries each put ten entries in scope-app-recursive; with -index there
// are five.
PermissionRecord scope_permission(std::string_view group, Names directories,
                                  const ScopeVariant& variant) {
  ScopeEntries entries;
  for (std::string_view directory : directories) {
    append_scope_entries(entries, directory, variant.depth);
  }
  return PermissionRecord{.identifier = scope_identifier(group, variant.suffix),
                          .allowed_scope = std::move(entries)};
}

void insert_command_permissions(PermissionCatalog& catalog) {
  insert_command_pairs(catalog, kCommands);
  // These replacements must follow insert_command_pairs, since a later record takes the place of
  // an earlier one; the other way round the one-command versions would win. Starting from
  // allow_permission keeps the identifiers equal, and the matching deny records still name one
  // command each.
  PermissionRecord lines = allow_permission("read_text_file_lines");
  lines.allowed_commands = to_strings(kReadTextFileLinesCommands);
  insert_permission(catalog, std::move(lines));
  PermissionRecord write_file = allow_permission("write_file");
  write_file.allowed_commands = to_strings(kWriteFileCommands);
  insert_permission(catalog, std::move(write_file));

  for (const CommandGroup& group : kCommandGroups) {
    insert_permission(catalog, PermissionRecord{.identifier = std::string(group.identifier),
                                                .allowed_commands = to_strings(group.commands)});
  }
}

void insert_scope_permissions_and_sets(PermissionCatalog& catalog) {
  // Adds three scope permissions and six sets per group, so app and the 24 directory groups make
  // 75 permissions and 150 sets. For home, the pattern -read-recursive gives the set
  // allow-home-read-recursive with the members read-all and scope-home-recursive.
  auto insert_group = [&](std::string_view group, Names directories) {
    for (const ScopeVariant& variant : kScopeVariants) {
      insert_permission(catalog, scope_permission(group, directories, variant));
    }
    for (const ScopedSetPattern& pattern : kScopedSetPatterns) {
      insert_permission_set(
          catalog, make_permission_set("allow-" + std::string(group) + std::string(pattern.suffix),
                                       {std::string(pattern.command_group),
                                        scope_identifier(group, pattern.scope_suffix)}));
    }
  };
  insert_group(kAppGroup, kAppDirectoryGroups);
  // The one-element view points at the loop variable, which lives long enough because insert_group
  // copies the text into its records before it returns.
  for (std::string_view group : kDirectoryGroups) insert_group(group, Names(&group, 1));
}

void insert_default_set(PermissionCatalog& catalog) {
  insert_permission(catalog,
                    PermissionRecord{.identifier = std::string(kCreateAppDirsIdentifier),
                                     .allowed_commands = to_strings(kCreateAppDirsCommands)});
  insert_permission(catalog,
                    PermissionRecord{.identifier = std::string(kReadAppDirsIdentifier),
                                     .allowed_commands = to_strings(kReadAppDirsCommands)});
  // Each record holds an identifier alone, which gives the members of the deny-default set entries
  // in this catalog.
  for (std::string_view denial : kWebviewDataDenials) {
    insert_permission(catalog, PermissionRecord{.identifier = std::string(denial)});
  }
  insert_permission_set(catalog,
                        make_permission_set(kDenyDefaultSet, to_strings(kWebviewDataDenials)));
  // Stored in the catalog's own default_set field, not among the named sets. Its last member is
  // itself a set, so a member list can mix permissions and sets.
  catalog.default_set =
      make_default_set({std::string(kCreateAppDirsIdentifier), std::string(kReadAppDirsIdentifier),
                        std::string(kDenyDefaultSet)});
}

}  // namespace

PermissionCatalog build_fs_permission_catalog() {
  PermissionCatalog catalog;
  insert_command_permissions(catalog);
  insert_permission(catalog, PermissionRecord{.identifier = "scope"});
  insert_scope_permissions_and_sets(catalog);
  insert_default_set(catalog);
  return catalog;
}

}  // namespace tx::appcontext
