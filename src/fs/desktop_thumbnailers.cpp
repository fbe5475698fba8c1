/*
 * Makes a decoded thumbnail of a file by running a program that the desktop has installed for its
 * MIME type. A matching .thumbnailer file supplies the Exec words; these are filled in with paths
 * and size and put behind the bubblewrap arguments. The program is handed the input as an already
 * open file and writes its picture into a folder made for this one run, which is decoded and then
 * deleted. Nothing is kept between calls, so the folders are searched and the sandbox is tried
 * anew each time.
 */
#include "fs/desktop_thumbnailers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "fs/thumbnailer_sandbox.h"
#include "media/local_file_open.h"
#include "platform/child_process.h"
#include "platform/config_dir.h"
#include "platform/mime_types.h"
#include "platform/private_temp.h"
#include "platform/secure_random.h"

namespace tx::fs {
namespace stdfs = std::filesystem;

namespace {

// Holds for the sandbox probe and for the thumbnailer run separately; the error text for a stopped
// run names the same 10 s.
constexpr std::chrono::seconds kThumbnailerTimeLimit{10};

// The order is the precedence of the search: the user's own folder, then XDG_DATA_DIRS from left
// to right. An unset or empty variable means the two standard folders; empty and relative parts
// are skipped.
std::vector<stdfs::path> thumbnailer_folders() {
  std::vector<stdfs::path> folders;
  if (auto home = platform::user_data_home()) folders.push_back(*home / "thumbnailers");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::stringstream list(dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share");
  for (std::string folder; std::getline(list, folder, ':');)
    if (!folder.empty() && folder.front() == '/') folders.push_back(stdfs::path(folder) / "thumbnailers");
  return folders;
}

// Words of an Exec line: blanks separate them, double quotes group, and a
// backslash inside quotes takes the next character as it is.
std::vector<std::string> split_exec(std::string_view line) {
  // The line tool "a b" -s %s gives four words: tool, a b, -s and %s. A quote left open runs to
  // the end of the line, and its text still counts.
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, has_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) word.push_back(line[++i]);
      else if (c == '"') quoted = false;
      else word.push_back(c);
    } else if (c == '"') {
      // The quote itself starts a word, so that "" gives an empty argument instead of none.
      quoted = has_word = true;
    } else if (c == ' ' || c == '\t') {
      if (has_word) words.push_back(std::move(word));
      // A moved-from string has no defined content, so it is emptied before the next word.
      word.clear();
      has_word = false;
    } else {
      word.push_back(c);
      has_word = true;
    }
  }
  if (has_word) words.push_back(std::move(word));
  return words;
}

// Only keys inside the [Thumbnailer Entry] group count, and a later Exec line replaces an earlier
// one. A file that cannot be read yields no lines and so ends as no match, like one without Exec
// words; callers may therefore rely on exec.front().
std::optional<DesktopThumbnailer> read_thumbnailer(const stdfs::path& file, std::string_view mime_type) {
  std::ifstream in(file);
  bool in_entry = false, matches = false;
  std::vector<std::string> exec;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) {
      in_entry = line == "[Thumbnailer Entry]";
      continue;
    }
    if (!in_entry) continue;
    if (line.starts_with("Exec=")) exec = split_exec(std::string_view(line).substr(5));
    if (line.starts_with("MimeType=")) {
      std::stringstream types(line.substr(9));
      for (std::string type; std::getline(types, type, ';');)
        if (type == mime_type) matches = true;
    }
  }
  if (!matches || exec.empty()) return std::nullopt;
  return DesktopThumbnailer{file.string(), std::move(exec)};
}

std::string file_uri_of(std::string_view path) {
  std::string uri = "file://";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("/-_.~").find(static_cast<char>(c)) != std::string_view::npos)
      uri.push_back(static_cast<char>(c));
    else uri += fmt::format("%{:02X}", c);
  }
  return uri;
}

}  // namespace

std::optional<DesktopThumbnailer> find_desktop_thumbnailer(std::string_view mime_type) {
  for (const stdfs::path& folder : thumbnailer_folders()) {
    // With the error code a missing folder is an empty one and the search goes on to the next.
    std::error_code error;
    std::vector<stdfs::path> files;
    for (const auto& entry : stdfs::directory_iterator(folder, error))
      if (entry.path().extension() == ".thumbnailer") files.push_back(entry.path());
    // Directory iteration has no fixed order; sorting makes the choice among several matches in
    // one folder repeatable.
    std::ranges::sort(files);
    for (const stdfs::path& file : files)
      if (auto found = read_thumbnailer(file, mime_type)) return found;
  }
  return std::nullopt;
}

std::vector<std::string> thumbnailer_arguments(const DesktopThumbnailer& thumbnailer, const std::string& input,
                                               const std::string& output, std::uint32_t size) {
  std::vector<std::string> args;
  // Each word stays exactly one argument, so a path with blanks is not split. Inserted text is not
  // scanned again: a "%s" within the input's name stays as it is.
  for (const std::string& word : thumbnailer.exec) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
      // A lone % at the end of a word has no code after it and is kept.
      if (word[i] != '%' || i + 1 == word.size()) {
        out.push_back(word[i]);
        continue;
      }
      switch (word[++i]) {
        case 'i': out += input; break;
        case 'u': out += file_uri_of(input); break;
        case 'o': out += output; break;
        case 's': out += std::to_string(size); break;
        case '%': out.push_back('%'); break;
        default: break;  // unknown field codes are dropped
      }
    }
    args.push_back(std::move(out));
  }
  return args;
}

bool sandbox_available() {
  // Asked each time: one short run, and only for files that are no picture.
  const std::vector<std::string> args = {"--ro-bind", "/", "/", "--unshare-all", "--die-with-parent", "true"};
  // A bwrap that cannot be started, runs out of time or exits with another status than 0 all count
  // as no sandbox.
  const auto run = platform::run_and_capture("bwrap", args, {.time_limit = kThumbnailerTimeLimit});
  return run && !run->timed_out && run->exit_status == 0;
}

Result<media::DecodedImage> run_desktop_thumbnailer(const std::string& path, std::uint32_t size) {
  const std::string_view mime_type = platform::mime_type_for_path(path);
  const auto thumbnailer = find_desktop_thumbnailer(mime_type);
  if (!thumbnailer) return fail_text(ErrorKind::Unsupported, fmt::format("no thumbnailer for {}", mime_type));
  if (!sandbox_available())
    return fail_text(ErrorKind::Unsupported, "thumbnailers run only inside bubblewrap, which does not work here");

  const stdfs::path temp = TX_TRY(platform::private_temp_folder());
  const stdfs::path folder = temp / fmt::format("thumbnailer-{}", platform::secure_random_hex(8));
  // mkdir fails on a name that exists, so the folder is new and open to this user alone.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail_errno(errno, folder.string());
  // Removes the folder on every return below, after the result has been built from the picture in
  // it.
  struct Remover {
    stdfs::path folder;
    ~Remover() {
      std::error_code ignored;
      stdfs::remove_all(folder, ignored);
    }
  } remover{folder};
  const std::string output = (folder / "thumbnail.png").string();

  // The file opened here is the one the thumbnailer reads, under its name.
  const platform::FileHandle file = TX_TRY(media::open_local_file_without_recall(path));
  std::error_code no_folder;
  const std::string input = stdfs::absolute(path, no_folder).lexically_normal().string();
  if (no_folder) return fail_text(ErrorKind::Other, no_folder.message());
  // The sandbox's own arguments must come first; the thumbnailer's words follow, beginning with
  // its program.
  std::vector<std::string> args = thumbnailer_sandbox_arguments(
      {.input = input, .output_folder = folder.string(), .program = thumbnailer->exec.front()});
  for (std::string& word : thumbnailer_arguments(*thumbnailer, input, output, size)) args.push_back(std::move(word));
  const platform::CapturedRun run =
      TX_TRY(platform::run_and_capture_passing("bwrap", args, {.time_limit = kThumbnailerTimeLimit}, file.get()));
  // Asked before the exit status, so that a stopped run is reported as Busy and not as a failed
  // program.
  if (run.timed_out) return fail_text(ErrorKind::Busy, "the thumbnailer was stopped after 10 s");
  if (run.exit_status != 0)
    return fail_text(ErrorKind::Other, fmt::format("the thumbnailer failed (exit status {})", run.exit_status));
  // Exit status 0 is not enough: without a picture that decodes, the run counts as Corrupt.
  auto image = media::decode_image_file(output);
  if (!image) return fail_text(ErrorKind::Corrupt, fmt::format("the thumbnailer's picture: {}", image.error().text()));
  return std::move(*image);
}

}  // namespace tx::fs
