/*
 * Converts between item URIs and the coded segments of device paths, and words the names,
 * extensions and failures shown for device items. On the way in, is_device_path routes a path,
 * split_device_path cuts it, and decode_device_segment turns a piece back into a URI. On the way
 * out, encode_device_segment codes a URI and join_device_folder_path puts coded segments together.
 * Decoding refuses whatever the encoder could not have written, so a URI has one coded form. The
 * functions share no mutable state and need no set-up.
 */
#include "remote/device_paths.h"

#include <glib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "fileops/shell_error_text.h"
#include "json/utf8.h"
#include "platform/lowercase_text.h"

namespace tx::remote {
namespace {

// A symbol's position is its 6-bit value, and base64url_value is the inverse, so the two must
// change together.
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// For example 'b' gives 1 + 26 = 27. Bytes outside the alphabet give -1, among them "=" and the
// "+" and "/" of plain base64.
int base64url_value(unsigned char byte) {
  if (byte >= 'A' && byte <= 'Z') return byte - 'A';
  if (byte >= 'a' && byte <= 'z') return byte - 'a' + 26;
  if (byte >= '0' && byte <= '9') return byte - '0' + 52;
  if (byte == '-') return 62;
  if (byte == '_') return 63;
  return -1;
}

Error invalid_segment(std::string cause) {
  return Error::with_text(ErrorKind::Invalid, fmt::format("Invalid device segment: {}", cause));
}

// Strict: no padding, no white space, no bits left over in the last symbol.
Result<std::string> decode_base64url(std::string_view text) {
  // Padding at the end is told apart from a stray "=" inside.
  std::size_t data_end = text.size();
  while (data_end > 0 && text[data_end - 1] == '=') --data_end;
  // Runs before the padding test, so "Y=Q" is reported as byte 61 at offset 1 and "YQ=" as
  // padding. It also ensures that the decoding loop below does not meet a -1.
  for (std::size_t at = 0; at < data_end; ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (base64url_value(byte) < 0) return fail(invalid_segment(fmt::format("Invalid byte {}, offset {}.", byte, at)));
  }
  if (data_end != text.size()) return fail(invalid_segment("Invalid padding"));
  // One symbol left over after groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return fail(invalid_segment("Encoded text cannot have a 6-bit remainder."));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  // After each symbol, held is 0, 2, 4 or 6, and older bits simply shift out of the top of the
  // word. "YQ" is 24 and 16, so bits is 1552 with 12 held: 1552 >> 4 is 97, "a", and the low 4
  // bits are zero. "YR" gives 1553, also "a" but with a bit left over, and is refused below.
  for (const char c : text) {
    bits = (bits << 6) | static_cast<std::uint32_t>(base64url_value(static_cast<unsigned char>(c)));
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // The bits below the last whole byte must be zero, or two texts would
  // decode alike.
  if (held > 0 && (bits & ((1U << held) - 1)) != 0) {
    const std::size_t last = text.size() - 1;
    return fail(invalid_segment(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last)));
  }
  return out;
}

// Strict UTF-8 with the cause written as the reader of the original system
// wrote it: the length of the bad sequence, or the sequence cut by the end.
Result<void> check_utf8(std::string_view bytes) {
  // Works on unsigned bytes, as the range comparisons below would go wrong with a signed char.
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  const auto* at = begin;
  while (at < end) {
    if (*at < 0x80) {
      ++at;
      continue;
    }
    const json::detail::Utf8Sequence sequence = json::detail::scan_utf8_sequence(at, end);
    if (sequence.valid) {
      at += sequence.length;
      continue;
    }
    const auto index = static_cast<std::size_t>(at - begin);
    // Bytes C2 to F4 can begin a multi-byte character. A bad sequence counts as cut short when it
    // begins with one of these and runs to the end of the text. A stray FF in last place is
    // therefore still called invalid, not incomplete.
    const bool lead = *at >= 0xC2 && *at <= 0xF4;
    const std::string cause =
        lead && at + sequence.length == end
            ? fmt::format("incomplete utf-8 byte sequence from index {}", index)
            : fmt::format("invalid utf-8 sequence of {} bytes from index {}", sequence.length, index);
    return fail_text(ErrorKind::Invalid, fmt::format("Invalid UTF-8 in device segment: {}", cause));
  }
  return {};
}

std::string_view last_name_component(std::string_view text) {
  const std::size_t slash = text.find_last_of("\\/");
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// The newline joins the text first, so a line normally goes out in one write. Short writes go on
// with the rest and EINTR is retried. Other errors end it silently, since standard error is itself
// the place to report to.
void write_error_line(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  std::string_view rest = whole;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

bool is_device_path(std::string_view path) {
  if (path.size() < kDevicePathPrefix.size()) return false;
  // Upper-casing can turn non-ASCII letters into ASCII ones (U+0131 becomes
  // I), so the characters that may form the prefix are upper-cased first.
  const std::size_t probe = std::min<std::size_t>(path.size(), kDevicePathPrefix.size() * 4);
  // Cutting at probe bytes can split a character, and g_utf8_strup needs valid UTF-8. The head is
  // therefore shortened to its valid front part, which is enough to hold the prefix if there is
  // one.
  const char* valid_end = nullptr;
  std::string_view head = path.substr(0, probe);
  if (!g_utf8_validate(head.data(), static_cast<gssize>(head.size()), &valid_end))
    head = head.substr(0, static_cast<std::size_t>(valid_end - head.data()));
  std::unique_ptr<gchar, decltype(&g_free)> upper(
      g_utf8_strup(head.data(), static_cast<gssize>(head.size())), &g_free);
  return std::string_view(upper.get()).starts_with(kDevicePathPrefix);
}

std::string encode_device_segment(std::string_view parsing_name) {
  std::string out;
  // Four thirds of the size, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 symbols.
  out.reserve((parsing_name.size() * 4 + 2) / 3);
  std::size_t at = 0;
  // The step through unsigned char matters: a signed byte such as 0xC3 would extend its sign and
  // fill the upper bits of the word.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(parsing_name[i])); };
  for (; at + 3 <= parsing_name.size(); at += 3) {
    const std::uint32_t word = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64UrlAlphabet[(word >> shift) & 63]);
  }
  const std::size_t rest = parsing_name.size() - at;
  // "a" is 0x61, so the word is 0x610000 and the symbols are 24 and 16, "YQ". The unused low bits
  // are zero, as the decoder demands.
  if (rest == 1) {
    const std::uint32_t word = byte(at) << 16;
    out.push_back(kBase64UrlAlphabet[(word >> 18) & 63]);
    out.push_back(kBase64UrlAlphabet[(word >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t word = byte(at) << 16 | byte(at + 1) << 8;
    out.push_back(kBase64UrlAlphabet[(word >> 18) & 63]);
    out.push_back(kBase64UrlAlphabet[(word >> 12) & 63]);
    out.push_back(kBase64UrlAlphabet[(word >> 6) & 63]);
  }
  return out;
}

std::vector<std::string> split_device_path(std::string_view path) {
  while (path.starts_with(kDevicePathPrefix)) path.remove_prefix(kDevicePathPrefix.size());
  std::vector<std::string> pieces;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return pieces;
}

// An empty segment decodes to an empty string without error. A NUL byte passes too; the provider's
// is_device_uri is what refuses it.
Result<std::string> decode_device_segment(std::string_view segment) {
  std::string bytes = TX_TRY(decode_base64url(segment));
  TX_TRY(check_utf8(bytes));
  return bytes;
}

// Each segment holds a full URI, so the last one names the item by itself. The segments before it
// are neither decoded nor checked.
Result<std::string> decode_device_path_leaf(std::string_view path) {
  const std::vector<std::string> segments = split_device_path(path);
  if (segments.empty()) return fail_text(ErrorKind::Invalid, "Invalid DEVICE path");
  return decode_device_segment(segments.back());
}

std::string join_device_folder_path(const std::vector<std::string>& segments, std::size_t count) {
  std::string path(kDevicePathPrefix);
  for (std::size_t i = 0; i < count && i < segments.size(); ++i) {
    if (i > 0) path.push_back('/');
    path += segments[i];
  }
  path.push_back('/');
  return path;
}

std::string device_progress_name(std::string_view source) {
  const std::vector<std::string> pieces = split_device_path(source);
  if (pieces.empty()) return std::string(source);
  // A local path such as "/home/a.jpg" usually ends here: "." is outside the alphabet, so decoding
  // fails and the path is shown as sent.
  const Result<std::string> decoded = decode_device_segment(pieces.back());
  if (!decoded) return std::string(source);
  // A parsing name is a URI here: its last component is still escaped, and
  // a progress line shows the name a person reads.
  std::string_view component = last_name_component(*decoded);
  // "IMG%2001.jpg" becomes "IMG 01.jpg". An escaped slash makes GLib return null, and an escape
  // such as %FF gives invalid UTF-8; in both cases the name stays escaped.
  std::unique_ptr<char, decltype(&g_free)> unescaped(
      g_uri_unescape_segment(component.data(), component.data() + component.size(), "/"), &g_free);
  std::string name = unescaped && g_utf8_validate(unescaped.get(), -1, nullptr) ? std::string(unescaped.get())
                                                                                 : std::string(component);
  if (name.empty()) return std::string(source);
  return name;
}

// Words match anywhere in the label and phones are tried first, so "Samsung camera" is a phone.
// New words must be in lower case, since the label is lowered before the search.
std::string device_type_of_label(std::string_view label) {
  static constexpr std::array<std::string_view, 11> kPhoneWords = {
      "phone", "iphone", "android", "pixel", "galaxy", "samsung",
      "motorola", "xiaomi", "huawei", "oneplus", "nokia"};
  static constexpr std::array<std::string_view, 10> kCameraWords = {
      "camera", "canon", "nikon", "sony", "fujifilm", "olympus", "gopro", "insta360", "lumix", "dji"};
  const std::string lowered = platform::lowercase_text(label);
  const auto holds_any = [&](const auto& words) {
    return std::ranges::any_of(words, [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
  };
  if (holds_any(kPhoneWords)) return "phone";
  if (holds_any(kCameraWords)) return "camera";
  return "portable";
}

// " .JPG " gives ".JPG": the case is kept. Just one dot is removed, so "..jpg" gives none. The
// limit of 16 is counted without the dot.
std::optional<std::string> normalize_device_extension(std::string_view candidate) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!candidate.empty() && is_space(candidate.front())) candidate.remove_prefix(1);
  while (!candidate.empty() && is_space(candidate.back())) candidate.remove_suffix(1);
  if (candidate.starts_with('.')) candidate.remove_prefix(1);
  if (candidate.empty() || candidate.size() > 16) return std::nullopt;
  for (const char c : candidate) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return std::nullopt;
  }
  return "." + std::string(candidate);
}

namespace {

// "a.tar.gz" gives ".gz", and a name that ends in a dot gives none.
std::optional<std::string> extension_after_last_dot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return normalize_device_extension(name.substr(dot + 1));
}

// Changes ASCII letters alone, so the bytes of other UTF-8 characters and the length stay as they
// are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string device_listing_name(std::string_view display_name, std::string_view parsing_name,
                                std::string_view item_name, bool is_dir) {
  if (is_dir) return std::string(display_name);
  // GIO gives no extension of its own: the item's name stands where the
  // shell's extension property stood, the parsing name after it.
  std::optional<std::string> extension = extension_after_last_dot(item_name);
  // The parsing name is still escaped here, and since "%" is not an allowed character, an
  // extension with an escape in it is dropped.
  if (!extension) extension = extension_after_last_dot(last_name_component(parsing_name));
  if (!extension) return std::string(display_name);
  // Compared without regard to case: "img_1.jpg" with extension ".JPG" is left alone, while
  // "IMG_1" becomes "IMG_1.JPG".
  if (ascii_lower(display_name).ends_with(ascii_lower(*extension))) return std::string(display_name);
  return std::string(display_name) + *extension;
}

// Kinds without a case of their own, such as Busy and Io, share the last code.
std::uint32_t device_failure_code(const Error& error) {
  using fileops::code_value;
  using fileops::ShellErrorCode;
  switch (error.kind()) {
    case ErrorKind::NotFound: return code_value(ShellErrorCode::FileNotFound);
    case ErrorKind::Denied: return code_value(ShellErrorCode::AccessDenied);
    case ErrorKind::Exists: return code_value(ShellErrorCode::AlreadyExists);
    case ErrorKind::NoSpace: return 0x80070070;
    case ErrorKind::Invalid: return 0x8007007B;
    case ErrorKind::Unsupported: return 0x80004001;
    case ErrorKind::Cancelled: return 0x800704C7;
    default: return 0x80004005;
  }
}

std::string describe_device_failure(const Error& error) {
  std::string message;
  for (const char c : error.text()) {
    // Quotes and backslashes are escaped so the text cannot end the quoted message early. Other
    // characters, line breaks included, pass unchanged.
    if (c == '"' || c == '\\') message.push_back('\\');
    message.push_back(c);
  }
  return fmt::format("Error {{ code: HRESULT(0x{:08X}), message: \"{}\" }}", device_failure_code(error), message);
}

// The kind is carried over so that callers can still branch on it, for instance on Exists, after
// the text has been reworded.
std::unexpected<Error> fail_with_device_cause(std::string_view phrase, const Error& cause) {
  return fail(Error::with_text(cause.kind(), fmt::format("{}: {}", phrase, describe_device_failure(cause))));
}

// Counts the transfer as failed throughout: nothing processed, and the failed number exactly as
// the caller gives it.
records::FileOperationOutcome device_unavailable_outcome(std::uint64_t failed_count,
                                                         std::string_view error_text) {
  write_error_line(fmt::format("Portable device operation failed: {}", error_text));
  records::FileOperationOutcome outcome;
  outcome.success = false;
  outcome.message = "Portable device is no longer available";
  outcome.files_processed = 0;
  outcome.files_failed = failed_count;
  return outcome;
}

}  // namespace tx::remote
