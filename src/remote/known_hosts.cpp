/*
 * Accepts a server's host key on first contact, storing it in a known_hosts file, and from then on
 * refuses the server if it offers only keys not stored for it. The raw key blob is turned into a
 * type name and base64 text, the form in which the file's lines hold it, and compared with them as
 * text. One lock spans reading, comparing and rewriting the file.
 */
#include "remote/known_hosts.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/durable_write.h"
#include "platform/os_error.h"

namespace tx::remote {
namespace {

std::string base64(std::span<const unsigned char> bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 32 bytes need 44 + 1, and the resize below drops the NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// The key's type name is the blob's first field: a 32-bit big-endian length
// and that many bytes ("ssh-ed25519", "ecdsa-sha2-nistp256", ...).
std::string key_type(std::span<const unsigned char> key) {
  if (key.size() < 4) return "unknown";
  const std::size_t length = (std::size_t{key[0]} << 24) | (std::size_t{key[1]} << 16) |
                             (std::size_t{key[2]} << 8) | std::size_t{key[3]};
  if (length == 0 || length > key.size() - 4) return "unknown";
  std::string type(reinterpret_cast<const char*>(key.data() + 4), length);
  for (const char c : type) {
    // A space or line break here would split the stored line into the wrong fields.
    if (c <= ' ' || c > '~') return "unknown";
  }
  return type;
}

bool names_host(std::string_view hosts, std::string_view wanted) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = hosts.find(',', start);
    // For the last name `end` is npos, and substr cuts the oversized count at the end of the text.
    if (hosts.substr(start, end - start) == wanted) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

Result<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A file that does not exist yet reads as empty, which leads to first contact.
    if (errno == ENOENT) return std::string();
    return platform::fail_os("cannot read known_hosts", errno, path.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Result<void> verify_host_key(const std::filesystem::path& known_hosts, std::string_view host,
                             std::uint16_t port, std::span<const unsigned char> key) {
  // One writer at a time in this process, so two first contacts at once
  // neither lose a line nor store two keys for one server.
  static std::mutex mutex;
  std::lock_guard lock(mutex);

  const std::string name = fmt::format("[{}]:{}", host, port);
  const std::string type = key_type(key);
  const std::string encoded = base64(key);
  std::string text = TX_TRY(read_text(known_hosts));

  bool known = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string hosts, line_type, line_key;
    if (!(fields >> hosts >> line_type >> line_key)) continue;
    if (hosts.starts_with('#') || hosts.starts_with('@') || !names_host(hosts, name)) continue;
    if (line_type == type && line_key == encoded) return {};
    // Keep looking: a server may have several lines, and a later one may still match.
    known = true;
  }
  if (known) {
    return fail_text(ErrorKind::Denied,
                     fmt::format("host key changed for {}:{}", host, port));
  }

  // Without this, the new entry would run on from an unterminated last line.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += fmt::format("{} {} {}\n", name, type, encoded);
  if (auto made = platform::create_directories(known_hosts.parent_path()); !made) return made;
  return platform::write_file_durably(known_hosts, text, 0600);
}

}  // namespace tx::remote
