/*
 * Turns raw holder sightings into prompt records and failure texts. find_locking_processes does
 * the central work: it resolves the path to a device and inode, has the scan find the holders,
 * reads the facts of each, and joins name, token and verdict into one record.
 * list_locking_processes strips its start times, and describe_copy_failure turns the same records
 * into labels. Nothing is kept between calls, so a record describes the moment of its lookup and
 * the start time is what ties it to one process.
 */
#include "fileops/locking_processes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "fileops/shell_error_text.h"
#include "operations/operation_health.h"

namespace tx::fileops {

namespace {

// Shifting gives the same bytes on any host byte order, which keeps tokens comparable: 0x1234 at
// width 4 becomes 34 12 00 00.
void append_little_endian(std::string& bytes, std::uint64_t value, int width) {
  for (int index = 0; index < width; ++index) {
    bytes.push_back(static_cast<char>((value >> (8 * index)) & 0xFF));
  }
}

// Never returns an empty string: the command name comes first, then the last part of the image
// path ("/usr/bin/vim" gives "vim"), then the pid, which also serves an image path ending in a
// slash.
std::string display_name(const ProcessFacts& facts) {
  if (!facts.name.empty()) return facts.name;
  if (facts.executable) {
    const std::string_view image = *facts.executable;
    const std::size_t slash = image.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? image : image.substr(slash + 1);
    if (!last.empty()) return std::string(last);
  }
  return fmt::format("PID {}", facts.pid);
}

bool is_in_use_code(std::uint32_t code) {
  return code == code_value(ShellErrorCode::SharingViolation) ||
         code == code_value(ShellErrorCode::SourceInUse) ||
         code == code_value(ShellErrorCode::DestinationInUse);
}

// lstat looks at the link itself where stat would follow it. A path that cannot be examined counts
// as no link, so the caller falls back to its general text.
bool is_link(std::string_view path) {
  struct stat info {};
  return path.find('\0') == std::string_view::npos &&
         ::lstat(std::string(path).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

std::string make_locker_token(std::string_view op_id, std::string_view path, std::uint32_t pid,
                              std::uint64_t start_time,
                              const std::optional<std::string>& executable) {
  std::string bytes;
  bytes.reserve(op_id.size() + path.size() + 14 + (executable ? executable->size() : 0));
  bytes.append(op_id);
  // The zero bytes keep the fields apart; without them "ab" with "c" would hash like "a" with
  // "bc".
  bytes.push_back('\0');
  bytes.append(path);
  bytes.push_back('\0');
  append_little_endian(bytes, pid, 4);
  append_little_endian(bytes, start_time, 8);
  // The image path needs no separator because it comes last, after two fields of fixed width.
  if (executable) bytes.append(*executable);
  return "locker-" + operations::hash_text_sha256_hex(bytes).substr(0, 32);
}

std::optional<std::string> termination_block_reason(const ProcessFacts& process,
                                                    std::optional<std::uint64_t> listed_start_time,
                                                    const ProcessFacts& own,
                                                    uid_t own_effective_uid) {
  // Has to come first: with an unreadable stat, kernel_thread may just hold its default of false
  // and would prove nothing.
  if (!process.stat_readable) return "Process details are not accessible";
  if (process.pid == 1 || process.kernel_thread || process.pid == own.pid) {
    return "Tarvex and system processes cannot be ended";
  }
  // When this process runs in no system unit, its empty value differs from any unit, so every
  // service process is blocked.
  if (process.system_unit && process.system_unit != own.system_unit) {
    return "Windows services cannot be ended from this dialog";
  }
  // An unknown time on either side blocks, and this test must precede the dereferences below.
  if (!process.start_time || !listed_start_time) return "Process identity could not be verified";
  if (*process.start_time != *listed_start_time) {
    return "Process identity changed; refresh the blocker list";
  }
  // Unlike the start time, a session unknown on either side does not block; the owner check below
  // still applies.
  if (process.login_session && own.login_session && process.login_session != own.login_session) {
    return "Processes in another Windows session cannot be ended";
  }
  if (!process.effective_uid) return "Process owner could not be verified";
  if (*process.effective_uid != own_effective_uid) {
    return "Processes owned by another Windows user cannot be ended";
  }
  return std::nullopt;
}

std::vector<FoundLockingProcess> find_locking_processes(std::string_view op_id,
                                                        std::string_view path) {
  // c_str() would end at the zero byte, and the holders of some other file would be listed.
  if (path.find('\0') != std::string_view::npos) return {};
  struct stat info {};
  if (::stat(std::string(path).c_str(), &info) != 0) return {};
  const std::vector<HolderSighting> holders = scan_holding_processes({info.st_dev, info.st_ino});
  if (holders.empty()) return {};

  const ProcessFacts own = read_process_facts(::getpid());
  const uid_t own_uid = ::geteuid();
  std::vector<FoundLockingProcess> found;
  found.reserve(holders.size());
  for (const HolderSighting& holder : holders) {
    // These facts are read after the scan, so the pid may have changed hands by now. Passing the
    // sighting's start time along lets termination_block_reason notice that.
    const ProcessFacts facts = read_process_facts(holder.pid);
    // Zero stands for an unknown time in the token and the record only; the check below gets the
    // optional itself, so unknown is never compared as a real time.
    const std::uint64_t start_time = holder.start_time.value_or(0);
    const auto pid = static_cast<std::uint32_t>(holder.pid);
    std::optional<std::string> reason =
        termination_block_reason(facts, holder.start_time, own, own_uid);
    found.push_back({
        .record = {.token = make_locker_token(op_id, path, pid, start_time, facts.executable),
                   .name = display_name(facts),
                   .pid = pid,
                   .executable_path = facts.executable,
                   .can_terminate = !reason,
                   .termination_block_reason = std::move(reason)},
        .start_time = start_time,
    });
  }
  return found;
}

std::vector<records::LockingProcess> list_locking_processes(std::string_view op_id,
                                                            std::string_view path) {
  std::vector<records::LockingProcess> records;
  for (FoundLockingProcess& found : find_locking_processes(op_id, path)) {
    records.push_back(std::move(found.record));
  }
  return records;
}

bool is_in_use_error_text(std::string_view text) {
  std::string lower(text);
  // Folding by hand leaves the locale out of it and passes bytes outside A to Z, such as UTF-8
  // sequences, unchanged.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.contains("in use by another program") || lower.contains("sharing violation");
}

std::string describe_copy_failure(std::string_view source, std::string_view destination,
                                  std::uint32_t code) {
  if (code == code_value(ShellErrorCode::PrivilegeNotHeld)) {
    return is_link(source) ? "This item is a symbolic link. Administrator rights are required to "
                             "recreate it at the destination."
                           : "Administrator rights are required for this operation";
  }
  std::string text = describe_shell_error_code(code);
  if (!is_in_use_code(code)) return text;
  std::vector<std::string> labels;
  for (std::string_view path : {source, destination}) {
    for (const FoundLockingProcess& found : find_locking_processes(kDiagnosticOperationId, path)) {
      std::string label = fmt::format("{} (PID {})", found.record.name, found.record.pid);
      // A process holding both source and destination is found twice but named once. The pid is
      // part of the label, so two processes with the same name both stay.
      if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
        labels.push_back(std::move(label));
      }
    }
  }
  if (!labels.empty()) text += fmt::format("\n\nUsed by: {}", fmt::join(labels, ", "));
  return text;
}

std::string describe_copy_failure(std::string_view source, std::string_view destination,
                                  const Error& error) {
  std::optional<ShellErrorCode> code;
  // The in-use kind wins over any errno value the error carries. An errno without a matching code
  // leaves `code` empty and ends at describe_item_error.
  if (error.kind() == ErrorKind::InUse) {
    code = ShellErrorCode::SharingViolation;
  } else if (error.os_code() != 0) {
    code = shell_error_code_of_errno(error.os_code());
  }
  if (code) return describe_copy_failure(source, destination, code_value(*code));
  return describe_item_error(error);
}

}  // namespace tx::fileops
