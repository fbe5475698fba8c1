/*
 * Finds the search tool's socket, sends it one query and turns the binary reply into hits; when no
 * socket answers, it works out which explanation fits. Probe and search both begin by connecting
 * to the candidate paths in order and taking the first that accepts. That test connection is
 * dropped, so a search opens a second one for the request and its reply. Reply items pass through
 * a filter that fills gaps from the item's metadata on disk. No state is kept between calls:
 * places and limits come in as arguments.
 */
#include "fs/everything_pipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fs/directory_listing.h"
#include "fs/everything_item.h"
#include "fs/everything_pipe_protocol.h"
#include "fs/everything_query.h"
#include "platform/file_handle.h"

namespace tx::fs {
namespace {

// Order matters: the first name that accepts a connection is used, and the later ones are not
// tried.
constexpr std::array<std::string_view, 3> kPipeNames{"Everything IPC", "Everything IPC (1.5a)",
                                                     "Everything IPC (1.5)"};
// These labels only go into the failure text; nothing is looked up by them.
constexpr std::array<std::string_view, 5> kWindowInstanceLabels{"default", "1.5a", "1.5", "Everything",
                                                                "Everything 1.5a"};
// Five attempts mean four pauses, so with the default 40 ms a busy path costs about 160 ms before
// it is given up.
constexpr int kPipeOpenAttempts = 5;

Result<platform::FileHandle> connect_everything_socket(const std::string& path,
                                                       const EverythingLimits& limits) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address ends at its first NUL, so a path with one inside would name a different socket.
  if (path.find('\0') != std::string::npos) return fail_errno(EINVAL, path);
  // The comparison keeps one byte free for the terminating NUL, which the zeroed address already
  // holds. With a 108-byte field the longest path accepted is 107 bytes.
  if (path.size() >= sizeof(address.sun_path)) return fail_errno(ENAMETOOLONG, path);
  path.copy(address.sun_path, path.size());
  for (int attempt = 1;; ++attempt) {
    // Non-blocking, so a full backlog answers EAGAIN (busy) instead of
    // making us wait for the tool to accept.
    platform::FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return fail_errno(errno, path);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
      return socket;
    const int code = errno;
    // Only a full backlog is worth another try; a missing socket or refused access fails at once.
    // Each attempt uses a fresh socket, since the old one closes at the end of the loop body.
    if (code != EAGAIN || attempt == kPipeOpenAttempts) return fail_errno(code, path);
    std::this_thread::sleep_for(limits.pipe_busy_pause);
  }
}

// Makes a single read of at most 4096 bytes and gives an empty string on failure, so a process
// that exits during the scan simply does not match.
std::string read_proc_text(const std::string& path) {
  platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return {};
  std::array<char, 4096> buffer;
  const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
  return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : std::string();
}

bool names_everything(std::string_view name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A search inside the text rather than an equality test, because the kernel ends "comm" with a
  // line feed.
  return folded.find("everything.exe") != std::string::npos ||
         folded.find("everything64.exe") != std::string::npos;
}

// The optionals keep "not reported" apart from a real 0, which decides whether the disk is
// consulted for the size or attributes.
struct PipeItem {
  std::uint8_t flags = 0;
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> attributes;
};

// Stores a value only when both its property id and its type fit; other values are dropped, and
// the field stays unset.
void keep_pipe_value(PipeItem& item, std::uint32_t property, PipePropertyValue value) {
  if (auto* text = std::get_if<std::string>(&value); text && property == kPipePropertyPath) {
    item.path = std::move(*text);
  } else if (auto* wide = std::get_if<PipeNumber64>(&value); wide && property == kPipePropertySize) {
    item.size = wide->value;
  } else if (auto* narrow = std::get_if<PipeNumber32>(&value);
             narrow && property == kPipePropertyAttributes) {
    item.attributes = narrow->value;
  }
}

// The hit of one reply item, or none when the item is left out.
std::optional<SearchHit> pipe_hit(const SearchRequest& request, PipeItem item) {
  if (!item.path || is_blank_text(*item.path)) return std::nullopt;
  const auto facts = read_everything_item(*item.path);
  // Either mark is enough to make the item a folder. The kind found on disk is not consulted, so
  // the tool's answer stands even when the two differ.
  const bool is_dir = (item.flags & 0x1) != 0 ||
                      (item.attributes && (*item.attributes & 0x10) != 0);
  std::uint64_t size = 0;
  // The reported size comes first, then the one on disk; a file with neither is left out. Folders
  // skip this block, so they keep size 0 and are not held to the size limits.
  if (!is_dir) {
    if (item.size) {
      size = *item.size;
    } else if (facts) {
      size = facts->size;
    } else {
      return std::nullopt;
    }
    // Both bounds are inclusive: with a minimum of 100, a file of 100 bytes stays and one of 99
    // goes.
    if ((request.size_min && size < *request.size_min) || (request.size_max && size > *request.size_max))
      return std::nullopt;
  }
  SearchHit hit;
  // The name must be copied before the next line moves the path away, since it is cut from that
  // same string.
  hit.name = std::string(everything_item_name(*item.path));
  hit.path = std::move(*item.path);
  hit.is_dir = is_dir;
  hit.size = size;
  // Unreadable metadata does not drop the hit here; the time and cloud state just keep their
  // defaults.
  if (facts) hit.modified = facts->modified;
  if (item.attributes) {
    hit.attributes = format_attribute_letters(*item.attributes);
  } else if (facts) {
    hit.attributes = format_attribute_letters(facts->attributes);
  }
  if (facts) hit.cloud_status = facts->cloud_status;
  hit.provider = "everything-pipe";
  return hit;
}

// Reads the reply strictly front to back. Fields carry no markers, so each one must be consumed at
// its exact width, wanted or not, or everything after it is misread. A read error gives up the
// whole reply, including hits already collected.
Result<std::vector<SearchHit>> read_pipe_reply(const SearchRequest& request, PipeReplyReader& reader) {
  const std::uint32_t flags = TX_TRY(reader.read_u32());
  // Must come before the first size is read, because this flag sets how wide the sizes are.
  reader.set_wide_sizes((flags & kPipeReplyWideSizes) != 0);
  // Three sizes that are not used, read only to reach the item count.
  for (int i = 0; i < 3; ++i) TX_TRY(reader.read_size());
  const std::uint64_t item_count = TX_TRY(reader.read_size());
  if (item_count > kMaxEverythingPipeLength)
    return fail_text(ErrorKind::TooLarge, "Everything pipe returned a length too large for this build.");
  const std::uint64_t pair_count = TX_TRY(reader.read_length());
  // Each pair takes 8 bytes, so two pairs pass over 16 bytes unread.
  TX_TRY(reader.skip_bytes(pair_count * 8));
  const std::uint64_t column_count = TX_TRY(reader.read_length());
  std::vector<PipeReplyProperty> columns;
  for (std::uint64_t i = 0; i < column_count; ++i) {
    PipeReplyProperty column;
    column.id = TX_TRY(reader.read_u32());
    column.flags = TX_TRY(reader.read_u32());
    column.value_type = TX_TRY(reader.read_u8());
    columns.push_back(column);
  }
  std::vector<SearchHit> hits;
  for (std::uint64_t i = 0; i < item_count; ++i) {
    PipeItem item;
    item.flags = TX_TRY(reader.read_u8());
    // Values arrive in column order without their ids, so the column list read above is what gives
    // each one its meaning.
    for (const PipeReplyProperty& column : columns)
      keep_pipe_value(item, column.id, TX_TRY(reader.read_property_value(column.flags, column.value_type)));
    if (auto hit = pipe_hit(request, std::move(item))) hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace

EverythingIpcPlaces default_everything_ipc_places() {
  EverythingIpcPlaces places;
  // A relative or unset folder is ignored, which leaves the path empty and so yields no sockets to
  // try.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
    places.runtime_dir = runtime;
  return places;
}

std::vector<std::string> everything_pipe_paths(const EverythingIpcPlaces& places) {
  std::vector<std::string> paths;
  if (places.runtime_dir.empty()) return paths;
  for (const std::string_view name : kPipeNames)
    paths.push_back(join_everything_result_path(places.runtime_dir, name));
  return paths;
}

// With the default limits, three busy paths hold the caller for roughly 480 ms of pauses before
// none is returned.
std::optional<std::string> find_everything_pipe(const EverythingIpcPlaces& places,
                                                const EverythingLimits& limits) {
  for (const std::string& path : everything_pipe_paths(places))
    if (connect_everything_socket(path, limits)) return path;
  return std::nullopt;
}

bool everything_process_running(const std::string& proc_root) {
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(proc_root.c_str()), ::closedir);
  if (!folder) return false;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string_view id = entry->d_name;
    // Only all-digit entries are processes; others, such as "self", are passed over.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string base = fmt::format("{}/{}/", proc_root, id);
    const std::string command_line = read_proc_text(base + "cmdline");
    std::string_view program(command_line.c_str());  // argv[0] ends at the first NUL
    // Both separators are cut, so "C:\Apps\Everything.exe" and "/opt/Everything.exe" each leave
    // "Everything.exe".
    if (const std::size_t slash = program.find_last_of("/\\"); slash != std::string_view::npos)
      program.remove_prefix(slash + 1);
    // Linux keeps at most 15 characters in "comm". "everything.exe" has 14 and fits, but
    // "everything64.exe" has 16 and is cut short, so it is found through argv[0].
    if (names_everything(read_proc_text(base + "comm")) || names_everything(program)) return true;
  }
  return false;
}

Error find_everything_ipc_window() {
  std::vector<std::string> failures;
  for (const std::string_view label : kWindowInstanceLabels)
    failures.push_back(fmt::format("{}: IPC window not found", label));
  return Error::with_text(ErrorKind::NotFound, fmt::format("{}", fmt::join(failures, "; ")));
}

// Success returns early; everything below only gathers evidence for the message. An existing
// socket file outranks a running process, because it is the more specific finding.
SearchProviderStatus probe_everything_ipc(const EverythingIpcPlaces& places,
                                          const EverythingLimits& limits) {
  SearchProviderStatus status;
  status.provider = SearchProvider::EverythingIpc;
  if (const auto pipe = find_everything_pipe(places, limits)) {
    status.available = true;
    status.version = "Everything 1.5 named pipe";
    status.executable = *pipe;
    status.message = fmt::format("Everything 1.5 pipe search available at {}", *pipe);
    return status;
  }
  const std::string window_failure = find_everything_ipc_window().text();
  const bool running = everything_process_running(places.proc_root);
  std::optional<std::string> existing_pipe;
  for (const std::string& path : everything_pipe_paths(places)) {
    struct stat info {};
    // This needs only the file to exist, so it also finds a socket that has just refused the
    // connection.
    if (::stat(path.c_str(), &info) == 0) {
      existing_pipe = path;
      break;
    }
  }
  if (existing_pipe) {
    status.message = fmt::format(
        "Everything 1.5 pipe exists at {}, but Tarvex cannot open it for search. This usually "
        "means Everything is elevated or the pipe ACL blocks this user. Window IPC is unavailable "
        "too: {}",
        *existing_pipe, window_failure);
  } else if (running) {
    status.message = fmt::format(
        "Everything is running, but IPC is unavailable. If Everything is running as "
        "administrator, run Tarvex as administrator too or disable Everything's \"Run as "
        "administrator\" option. {}",
        window_failure);
  } else {
    status.message = fmt::format(
        "Everything IPC is unavailable. Start Everything and make sure the Lite build is not "
        "being used. {}",
        window_failure);
  }
  return status;
}

Result<std::vector<SearchHit>> search_everything_pipe(const SearchRequest& request,
                                                      const std::string& pipe_path,
                                                      const EverythingLimits& limits) {
  const std::string query = build_everything_query(request);
  // A query without text is an empty success, and the tool is not contacted.
  if (is_blank_text(query)) return std::vector<SearchHit>{};
  const std::string message = build_everything_pipe_request(request, query);

  auto socket = connect_everything_socket(pipe_path, limits);
  if (!socket) {
    return fail_text(socket.error().kind(), fmt::format("Failed to open Everything 1.5 pipe {}: {}",
                                                        pipe_path, socket.error().os_text()));
  }
  if (auto sent = send_pipe_bytes(socket->get(), message, limits.pipe_silence); !sent) {
    // The timeout code comes from our own wait for the socket to become writable, so it gets
    // wording that names the limit; other codes keep the system's text.
    const std::string reason =
        sent.error().os_code() == ETIMEDOUT
            ? fmt::format("timed out after {} while Everything read nothing; the connection was dropped",
                          describe_time_limit(limits.pipe_silence))
            : sent.error().os_text();
    return fail_text(sent.error().kind(), fmt::format("Failed to send Everything 1.5 pipe search: {}", reason));
  }
  // The reader works on the socket's descriptor, so the socket must stay open until the reply is
  // parsed.
  PipeReplyReader reader(socket->get(), limits.pipe_silence);
  // Bytes after the last item are left unread; closing the socket drops them.
  return read_pipe_reply(request, reader);
}

Result<std::vector<SearchHit>> search_everything_ipc(const SearchRequest& request,
                                                     const EverythingIpcPlaces& places,
                                                     const EverythingLimits& limits) {
  // If the tool goes away between this check and the second connection, the search reports that
  // failure and does not move on to another pipe.
  if (const auto pipe = find_everything_pipe(places, limits))
    return search_everything_pipe(request, *pipe, limits);
  return fail_text(ErrorKind::NotFound, fmt::format("Everything IPC is unavailable: {}",
                                                    find_everything_ipc_window().text()));
}

}  // namespace tx::fs
