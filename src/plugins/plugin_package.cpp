/*
 * Inspects a plugin before it is installed, from a package file or from an edited draft, and
 * answers its manifest, a fingerprint and whether it is an update. A package is hashed, has its
 * entries checked, is read in memory and is hashed again. A draft already has its parts at hand,
 * so it is validated and hashed over those parts. Both paths end by checking the install target,
 * then put the code itself into the manifest's entry_point. The entry checks must come before any
 * member is read, since the readers rely on the size limit.
 */
#include "plugins/plugin_package.h"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "archive/publication_receipt.h"
#include "archive/unpack_bounds.h"
#include "json/error.h"
#include "json/utf8.h"
#include "plugins/plugin_validation.h"

namespace tx::plugins {
namespace fs = std::filesystem;
namespace {

std::unexpected<Error> refuse_package(std::string text) { return fail_text(ErrorKind::Invalid, std::move(text)); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Folds a name to the form used for spotting duplicates: "Docs/" and "docs" both become "docs".
// Only ASCII letters are folded; other bytes stay as they are.
std::string entry_key(std::string_view contained) {
  std::string key(contained);
  for (char& c : key) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

// The index of the entry stored under exactly `name`.
std::optional<std::uint64_t> find_entry(const archive::ZipArchive& package, std::string_view name) {
  // A linear scan that compares case-sensitively, so "Plugin.json" does not answer for
  // "plugin.json".
  for (std::uint64_t index = 0; index < package.entry_count(); ++index) {
    const char* stored = package.entry_name(index);
    if (stored != nullptr && name == stored) return index;
  }
  return std::nullopt;
}

struct OpenedEntry {
  archive::ZipEntryInfo info;
  std::unique_ptr<archive::MemberSource> source;
};

// Missing, encrypted and unopenable entries all come back as nullopt, so callers cannot tell them
// apart.
std::optional<OpenedEntry> open_entry_named(archive::ZipArchive& package, std::string_view name) {
  const auto index = find_entry(package, name);
  if (!index) return std::nullopt;
  auto info = package.entry_info(*index);
  if (!info || info->encryption != 0) return std::nullopt;
  auto source = package.open_entry(*index, *info, nullptr);
  if (!source) return std::nullopt;
  return OpenedEntry{std::move(*info), std::move(*source)};
}

// The whole entry as UTF-8 text, stopping at its declared size.
Result<std::string> read_entry_text(OpenedEntry& entry) {
  std::string text;
  // The declared size is reserved up front; check_package_entries has already bounded the sum of
  // these sizes.
  text.reserve(static_cast<std::size_t>(entry.info.size));
  TX_TRY(archive::drain_member(*entry.source, entry.info.size, entry.info.name,
                               [&](std::span<const std::uint8_t> piece) -> Result<void> {
                                 text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                                 return {};
                               }));
  // Checked on the whole text, because a piece may end in the middle of a multi-byte sequence.
  if (!json::is_valid_utf8(text)) return fail_text(ErrorKind::Corrupt, "stream did not contain valid UTF-8");
  return text;
}

// Incremental SHA-256. Check valid() before the first update, as the context may fail to allocate,
// and call hex() once at the end, since it finalises the digest.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_) EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  bool valid() const { return context_ != nullptr; }
  void update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // A length-prefixed part: its byte count as 8 little-endian bytes, then it.
  void update_part(std::string_view bytes) {
    // The prefix keeps part boundaries in the hash: without it "ab" then "c" would hash like "a"
    // then "bc". A part of 258 bytes is preceded by 02 01 and six zero bytes.
    std::array<char, 8> length{};
    std::uint64_t size = bytes.size();
    for (char& byte : length) {
      byte = static_cast<char>(size & 0xff);
      size >>= 8;
    }
    update(std::string_view(length.data(), length.size()));
    update(bytes);
  }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
      text.push_back(kDigits[digest[i] >> 4]);
      text.push_back(kDigits[digest[i] & 0xf]);
    }
    return text;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace

// Returns the name unchanged, not normalised, if it stays below the folder it is unpacked into;
// otherwise nullopt. Embedded NULs, drive prefixes such as "C:" and leading separators are refused
// outright.
std::optional<std::string> contained_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const bool drive = name.size() >= 2 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')) &&
                     name[1] == ':';
  if (drive || (!name.empty() && is_separator(name.front()))) return std::nullopt;
  // Depth counts the named folders above the current position. "a/../b" goes 1, 0, 1 and passes;
  // "a/../../b" meets its second ".." at depth 0 and is refused, even though later parts might
  // lead back in.
  std::int64_t depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view component = name.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
    } else {
      ++depth;
    }
  }
  return std::string(name);
}

bool is_folder_entry(std::string_view name) { return !name.empty() && is_separator(name.back()); }

// Goes through every entry before any content is used, and the first failure refuses the whole
// package.
Result<void> check_package_entries(archive::ZipArchive& package) {
  const std::uint64_t count = package.entry_count();
  if (count > kMaxPackageEntries) return refuse_package("Plugin package contains too many entries");
  std::uint64_t total = 0;
  std::unordered_set<std::string> keys;
  for (std::uint64_t index = 0; index < count; ++index) {
    auto info = package.entry_info(index);
    if (!info) return fail(std::move(info.error()));
    if (info->encryption != 0) return fail_text(ErrorKind::Denied, "No password provided");
    // The opened source is dropped at once; this only proves that the entry can be opened.
    TX_TRY(package.open_entry(index, *info, nullptr));
    const char* stored = package.entry_name(index);
    const std::string name = stored != nullptr ? stored : info->name;
    // Backslashes are refused here, although contained_entry_path would accept them as separators.
    const auto contained = name.find('\\') == std::string::npos ? contained_entry_path(name) : std::nullopt;
    if (!contained) return refuse_package(fmt::format("Archive entry is not contained: {}", name));
    // Sums declared sizes. The overflow test comes first, because a wrapped total could slip under
    // the limit below.
    if (__builtin_add_overflow(total, info->size, &total)) return refuse_package("Plugin package size overflow");
    if (total > kMaxPackageExtractedBytes)
      return refuse_package("Plugin package exceeds the 64 MiB extracted-size limit");
    std::string key = entry_key(*contained);
    // An empty key, left by an empty name, is refused with the same message as a repeated one.
    if (key.empty() || !keys.insert(std::move(key)).second)
      return refuse_package(fmt::format("Archive contains a duplicate entry: {}", name));
  }
  return {};
}

Result<archive::ZipArchive> open_package_archive(const fs::path& path) {
  auto opened = archive::ZipArchive::open(path.string());
  // For a failure of the operating system, the kind is kept but the message is reduced to the
  // system's own text.
  if (!opened && opened.error().os_code() != 0)
    return fail_text(opened.error().kind(), opened.error().os_text());
  return opened;
}

// Reads the manifest, the code it names and an optional README.md from the package root. The
// manifest is validated together with the code, so the code has to be read first.
Result<PluginPackageContents> open_plugin_package(const fs::path& path) {
  archive::ZipArchive package = TX_TRY(open_package_archive(path));
  TX_TRY(check_package_entries(package));
  auto manifest_entry = open_entry_named(package, "plugin.json");
  if (!manifest_entry) return refuse_package("plugin.json must exist at the package root");
  const std::string manifest_text = TX_TRY(read_entry_text(*manifest_entry));
  manifest_entry.reset();
  PluginPackageContents contents;
  // The parser throws, while this module reports through Result, so its error is turned into a
  // refusal here.
  try {
    contents.manifest = parse_plugin_manifest(manifest_text);
  } catch (const json::Error& error) {
    return refuse_package(error.what());
  }
  std::string entry_name = TX_TRY(validate_entry_point(contents.manifest.entry_point));
  // Archive names with backslashes were refused earlier, so an entry point written "src\main.js"
  // must be looked up as "src/main.js".
  for (char& c : entry_name) {
    if (c == '\\') c = '/';
  }
  auto code_entry = open_entry_named(package, entry_name);
  if (!code_entry) return refuse_package(fmt::format("Plugin entry point not found in archive: {}", entry_name));
  contents.code = TX_TRY(read_entry_text(*code_entry));
  code_entry.reset();
  TX_TRY(validate_plugin_manifest(contents.manifest, contents.code));
  if (auto readme_entry = open_entry_named(package, "README.md")) contents.readme = TX_TRY(read_entry_text(*readme_entry));
  return contents;
}

Result<void> require_package_file(const fs::path& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes; a folder is reported as not
  // found.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail_text(ErrorKind::NotFound, "Plugin package was not found");
  return {};
}

Result<std::string> fingerprint_package_file(const fs::path& path) {
  auto digest = archive::sha256_file_hex(path);
  if (!digest) {
    const Error& error = digest.error();
    return fail_text(error.kind(), error.os_code() != 0 ? error.os_text() : error.text());
  }
  return digest;
}

Result<std::string> fingerprint_plugin_draft(const PluginManifest& manifest, std::string_view code,
                                             std::string_view readme) {
  // The entry point is fixed and readme and path are cleared, so these fields do not affect the
  // hash. A manifest returned by inspect_plugin_draft, with code in entry_point, therefore gives
  // the same fingerprint for the same code and readme.
  PluginManifest copy = manifest;
  copy.entry_point = kDraftEntryPoint;
  copy.readme.reset();
  copy.path.reset();
  std::string text;
  try {
    text = serialize_plugin_manifest(copy);
  } catch (const std::exception& error) {
    return fail_text(ErrorKind::Invalid, error.what());
  }
  Sha256 digest;
  if (!digest.valid()) return fail_text(ErrorKind::Other, "SHA-256 is unavailable");
  digest.update_part(text);
  digest.update_part(code);
  digest.update_part(readme);
  return digest.hex();
}

Result<PluginInstallInspection> inspect_package_file(const fs::path& plugins_folder, const fs::path& path) {
  TX_TRY(require_package_file(path));
  const std::string before = TX_TRY(fingerprint_package_file(path));
  PluginPackageContents contents = TX_TRY(open_plugin_package(path));
  // The second hash shows whether the file changed while it was being read; without it the
  // fingerprint could belong to other bytes than the manifest and code.
  if (TX_TRY(fingerprint_package_file(path)) != before)
    return refuse_package("Plugin package changed during inspection; inspect it again");
  const bool is_update = TX_TRY(check_install_target(plugins_folder, contents.manifest));
  PluginInstallInspection inspection{std::move(contents.manifest), before, is_update};
  // The reply carries the code text in place of the entry point's path, so the target check above
  // has to run on the manifest as declared. A readme in the manifest wins over README.md.
  inspection.manifest.entry_point = std::move(contents.code);
  if (!inspection.manifest.readme) inspection.manifest.readme = std::move(contents.readme);
  return inspection;
}

Result<PluginInstallInspection> inspect_plugin_draft(const fs::path& plugins_folder, PluginManifest manifest,
                                                     const std::string& code, const std::string& readme) {
  // Validation, fingerprint and target check use the manifest as given; only then are entry_point
  // and readme overwritten. Unlike for a package, the readme passed in always replaces the
  // manifest's own, even when empty.
  TX_TRY(validate_plugin_manifest(manifest, code));
  std::string fingerprint = TX_TRY(fingerprint_plugin_draft(manifest, code, readme));
  const bool is_update = TX_TRY(check_install_target(plugins_folder, manifest));
  manifest.entry_point = code;
  manifest.readme = readme;
  return PluginInstallInspection{std::move(manifest), std::move(fingerprint), is_update};
}

}  // namespace tx::plugins
