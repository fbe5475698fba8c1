// Archives made for one test in its own folder: by Python's zipfile, by 7zz,
// by our small ZIP writer, or copied from the committed RAR fixtures. The
// private temporary folder (and with it the preview cache) lives in the
// test's folder too.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_support/environment_override.h"
#include "test_support/temp_dir.h"

namespace tx::archive::test {

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ArchiveFolder {
 public:
  ArchiveFolder() : temp_override_("TMPDIR", (dir_.path() / "tmp").string()) {
    std::filesystem::create_directories(dir_.path() / "tmp");
  }

  std::string path(std::string_view name) const { return (dir_.path() / name).string(); }
  std::filesystem::path cache_folder() const {
    return dir_.path() / "tmp" / fmt::format("tarvex-{}", ::geteuid()) / "tx_preview_cache";
  }

  std::string file(std::string_view name, std::string_view content) const {
    const auto where = dir_.path() / name;
    std::filesystem::create_directories(where.parent_path());
    std::ofstream(where, std::ios::binary) << content;
    return where.string();
  }

  // Python's zipfile: `entries` are (name, content) pairs; `compression` is
  // a zipfile constant name (ZIP_STORED, ZIP_DEFLATED, ZIP_BZIP2, ZIP_LZMA).
  std::string python_zip(std::string_view name, const std::vector<std::pair<std::string, std::string>>& entries,
                         std::string_view compression = "ZIP_DEFLATED") const {
    std::string script = fmt::format("import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.{})\n", compression);
    for (std::size_t i = 0; i < entries.size(); ++i)
      script += fmt::format("z.writestr(zipfile.ZipInfo(sys.argv[{}],(2024,3,5,14,7,58)),open(sys.argv[{}],'rb').read())\n",
                            2 + 2 * i, 3 + 2 * i);
    script += "z.close()\n";
    const std::string script_path = file("make_zip.py", script);
    std::string command = "python3 " + shell_quote(script_path) + " " + shell_quote(path(name));
    for (std::size_t i = 0; i < entries.size(); ++i)
      command += " " + shell_quote(entries[i].first) + " " +
                 shell_quote(file(fmt::format("content/{}", i), entries[i].second));
    run(command);
    return path(name);
  }

  // 7zz run in `folder` (relative to the test folder) over its contents.
  std::string seven_zip(std::string_view name, std::string_view folder, std::string_view switches) const {
    run(fmt::format("cd {} && 7zz a -bso0 -bsp0 {} {} .", shell_quote(path(folder)), std::string(switches),
                    shell_quote(path(name))));
    return path(name);
  }

  std::string fixture(std::string_view name) const {
    const std::string to = path(name);
    std::filesystem::copy_file(std::filesystem::path(TX_ARCHIVE_FIXTURE_DIR) / name, to,
                               std::filesystem::copy_options::overwrite_existing);
    return to;
  }

  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("fixture command failed: " + command);
  }

 private:
  tx::test::TempDir dir_;
  tx::test::EnvironmentOverride temp_override_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether 7zz is on the PATH, for the tests that make their archives with it
// and skip without it.
inline bool seven_zip_tool_installed() { return std::system("command -v 7zz >/dev/null 2>&1") == 0; }

}  // namespace tx::archive::test
