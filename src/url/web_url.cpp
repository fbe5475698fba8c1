/*
 * Turns URL text into a WebUrl record, absolute or resolved against a base, and turns such a
 * record back into text. parse_url cleans the input and hands it to Parser, a state machine that
 * walks the text by byte, gathers pieces in a buffer and stores each finished piece in the record.
 * Hosts go through parse_host, which picks between IPv6, opaque, IPv4 and domain forms and keeps
 * the serialized form, so the same address written in different ways ends up as the same text.
 * Path, query, fragment and credentials are stored already percent-encoded, which lets href,
 * pathname and origin join strings without encoding again.
 */
#include "url/web_url.h"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <memory>

namespace tx::url {
namespace {

// Which bytes each component percent-encodes. Bytes from 0x80 up (the UTF-8
// of every non-ASCII code point) are in every set.
enum class EncodeSet : std::uint8_t { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The cases run from the widest set to a narrower one and fall through, so Userinfo also covers
// what Path encodes, and Path what Query encodes. Fragment stands apart: it has the backtick but
// not '#'. '%' is in no set, so escapes already in the input pass through unchanged.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Userinfo:
      // The range from '[' to '^' takes in the backslash and ']' as well.
      if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
          c == '|') {
        return true;
      }
      [[fallthrough]];
    case EncodeSet::Path:
      if (c == '?' || c == '`' || c == '{' || c == '}') return true;
      [[fallthrough]];
    case EncodeSet::Query:
    case EncodeSet::SpecialQuery:
      // Path and Userinfo fall into this code too, so the set is tested again: an apostrophe is
      // encoded for SpecialQuery alone.
      if (set == EncodeSet::SpecialQuery && c == '\'') return true;
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  }
  return false;
}

// Takes an unsigned byte so that the shift yields 0 to 15; a negative char would index outside
// kHex. A space (0x20) becomes "%20".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (const char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that is_hex accepted; others give a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Folds the first argument only, so `lower_text` must be given in lower case or upper-case letters
// in it can't match.
bool equals_lowered(std::string_view text, std::string_view lower_text) {
  if (text.size() != lower_text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lower_text[i]) return false;
  }
  return true;
}

// Compares exactly, so the scheme must already be in lower case; the parser lowers it while
// reading.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::unexpected<Error> url_failure(std::string_view description) {
  return fail_text(ErrorKind::Invalid, std::string(description));
}

// Decodes in one pass and does not look at its own output: "%2541" becomes "%41", not "A". A '%'
// without two hex digits after it is copied as it stands. The result may hold any byte, including
// NUL.
std::string percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a '%' found here comes from a malformed escape or from "%25",
// and an encoded slash is refused like a plain one.
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// A part of an IPv4 host: decimal, "0x" hexadecimal or "0" octal. Values past
// the 32-bit range saturate; the caller refuses them anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  // An empty part is no number, which makes hosts such as "1..2" fail as IPv4.
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // "0x" with nothing behind it passes as 0, since the digit loop then has nothing to refuse. A
  // lone "0" has one character and is read as decimal.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // Once past 2^40 the value stays put, so a long run of digits can't wrap round to a small,
    // acceptable number. The remaining digits are still checked for the radix.
    value = value > (std::uint64_t{1} << 40) ? value : value * radix + digit;
  }
  return value;
}

// Keeps empty parts: "a..b" gives "a", "" and "b", and empty text gives one empty part, so callers
// may use back() without a check. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether a host has to be an IPv4 address, from its last label with one trailing dot
// ignored.
bool ends_in_number(std::string_view host) {
  std::string_view rest = host;
  if (rest.ends_with('.')) {
    if (rest.size() == 1) return false;
    rest.remove_suffix(1);
  }
  const auto dot = rest.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
  // Needed besides the number parser: "09" is not valid octal, yet it must count as a number so
  // that the host is refused as bad IPv4 instead of passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes the others leave. "1.2.3" has
// three parts, so the last may be up to 65535, and the address is 1.2.0.3.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is allowed. A second one leaves an empty part behind, which the number parser
  // refuses.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The count is 1 to 4 here, so the shift is 32 down to 8 bits. A 64-bit one is needed because a
  // single part has room for 2^32 values.
  const std::uint64_t room = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= room) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  // Reads the text between the brackets. `piece` is the index of the next 16-bit piece to fill,
  // and `compress` the index just after the "::", if there was one.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // Reading past the end gives NUL, which is neither a digit, a dot nor a colon, so the look-ahead
  // needs no bounds checks of its own.
  const auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
  // A leading colon is valid only as half of "::". The pair stands for at least one zero piece,
  // hence the step of `piece`.
  if (at(i) == ':') {
    if (at(i + 1) != ':') return std::nullopt;
    i += 2;
    ++piece;
    compress = piece;
  }
  while (i < input.size()) {
    if (piece == 8) return std::nullopt;
    if (input[i] == ':') {
      // A second "::" would leave the lengths of the two zero runs undecided.
      if (compress) return std::nullopt;
      ++i;
      ++piece;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && i < input.size() && is_hex(input[i])) {
      value = value * 16 + hex_value(input[i]);
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal before the dot showed up, so the reader goes back and
      // takes them again as decimal.
      i -= length;
      // The dotted form fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (i < input.size()) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (input[i] == '.' && seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(i))) return std::nullopt;
        while (is_digit(at(i))) {
          const int number = at(i) - '0';
          if (ipv4_piece == -1) {
            // -1 means no digit yet and 0 means a leading zero, after which another digit is
            // refused: "0" passes, "01" does not.
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++i;
        }
        // Two decimal numbers share a piece: "192.168" gives 192 * 256 + 168 = 0xC0A8. `piece`
        // moves on after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      // The inner loop runs to the end of the input, so nothing can follow the dotted part, and
      // fewer than four numbers fail here.
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single colon must be followed by something. If a second colon follows, the next turn of
      // the loop handles it as "::".
      if (i >= input.size()) return std::nullopt;
    } else if (i < input.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, leaving zeros in the gap. For "1::2" the 2 sits
    // at index 2 with `compress` 2 and `piece` 3, so one swap takes it to index 7. Working from
    // the last piece down keeps a piece from being overwritten before it has moved.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Returns the text with its brackets, the form in which the host is stored.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  std::size_t best_start = 8;
  // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison below
  // keeps the first of equally long runs. A `best_start` of 8 means no run was found.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // Inside the address, the piece before has already written one colon, so one more completes
      // the "::"; at the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t value = address[i];
    // The body runs at least once, so a zero piece outside the compressed run is written as "0".
    do {
      piece.insert(piece.begin(), kHex[value & 0xF]);
      value >>= 4;
    } while (value != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains ----

struct Idn2Free {
  // The text is allocated by libidn2 and has to go back through its own release function.
  void operator()(char* text) const { idn2_free(text); }
};

// UTS 46 processing of one label that is not plain lower-case-able ASCII,
// by the system's IDNA library.
std::optional<std::string> label_to_ascii(std::string_view label) {
  // The library wants a terminated string, which a view into a longer host is not.
  const std::string text(label);
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // Ownership is taken before the result code is looked at, so each return path frees the text.
  // The returned string is a separate copy.
  std::unique_ptr<char, Idn2Free> owned(out);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return lowered(out);
}

// Domain to ASCII. Plain ASCII labels (the common case) are only lower-cased:
// the system library would also apply DNS rules (hyphen positions, label
// lengths) that browsers do not, and a host must not parse differently here.
std::optional<std::string> domain_to_ascii(std::string&& domain) {
  // Most hosts are plain ASCII without an A-label: lower-casing is all.
  bool plain = !domain.empty();
  // Stops at the first byte that rules out the short way: a non-ASCII one, or an 'n'...
  for (std::size_t i = 0; plain && i < domain.size(); ++i) {
    const char c = domain[i];
    // The prefix test matters only at the start of a label, that is at index 0 or after a dot;
    // "axn--b" is still plain.
    plain = static_cast<unsigned char>(c) < 0x80 &&
            !((c == 'n' || c == 'N') && (i == 0 || domain[i - 1] == '.') &&
              equals_lowered(std::string_view(domain).substr(i, 4), "xn--"));
  }
  if (plain) {
    for (char& c : domain) c = lower(c);
    // Reuses the caller's buffer, which is why the parameter is an rvalue reference.
    return std::move(domain);
  }
  // The full stops of other scripts separate labels as "." does.
  std::string dotted;
  dotted.reserve(domain.size());
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const std::string_view rest = std::string_view(domain).substr(i);
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
        rest.starts_with("\xEF\xBD\xA1")) {
      dotted += '.';
      // Each of these separators is three bytes long; the loop's own step skips the third.
      i += 2;
    } else {
      dotted += domain[i];
    }
  }
  std::string out;
  bool first = true;
  for (const auto label : split_dots(dotted)) {
    if (!first) out += '.';
    first = false;
    bool ascii = true;
    for (const char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // ASCII labels that start with "xn--" in any case go to the library with the non-ASCII ones,
    // so that their encoded content is checked too.
    if (ascii && !(label.size() >= 4 && lowered(label.substr(0, 4)) == "xn--")) {
      out += lowered(label);
      continue;
    }
    if (ascii && label.size() == 4) return std::nullopt;  // "xn--" alone encodes nothing
    auto converted = label_to_ascii(label);
    if (!converted) return std::nullopt;
    out += *converted;
  }
  // An empty host ends here: it is not `plain`, splits into one empty label and yields no text.
  if (out.empty()) return std::nullopt;
  return out;
}

// `text` is the serialized host, ready to be stored in the URL, and not the input it came from.
struct ParsedHost {
  std::string text;
  HostKind kind;
};

Result<ParsedHost> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails the first test, as its last character is not a closing bracket.
    if (input.back() != ']' || input.size() < 2) return url_failure(kInvalidIpv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return url_failure(kInvalidIpv6);
    return ParsedHost{serialize_ipv6(*address), HostKind::Ipv6};
  }
  if (not_special) {
    // Hosts of other schemes are neither decoded nor lower-cased. '%' is not refused here, so
    // escapes stay as written.
    for (const char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
        return url_failure(kInvalidDomainCharacter);
      }
    }
    std::string out;
    append_encoded(out, input, EncodeSet::C0);
    const HostKind kind = out.empty() ? HostKind::Empty : HostKind::Opaque;
    return ParsedHost{std::move(out), kind};
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return url_failure(kInvalidDomain);
  for (const char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return url_failure(kInvalidDomainCharacter);
    }
  }
  if (ends_in_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return url_failure(kInvalidIpv4);
    return ParsedHost{serialize_ipv4(*address), HostKind::Ipv4};
  }
  return ParsedHost{std::move(*ascii), HostKind::Domain};
}

// ---- paths ----

bool is_single_dot(std::string_view segment) {
  return segment == "." || equals_lowered(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_lowered(segment, ".%2e") || equals_lowered(segment, "%2e.") ||
         equals_lowered(segment, "%2e%2e");
}

// Accepts "C:" and "C|", or just the colon form when `normalized_only` is set. Stored paths are
// compared with the strict form, as the parser rewrites '|' when it stores the first segment.
bool is_windows_drive_letter(std::string_view text, bool normalized_only = false) {
  return text.size() == 2 && is_alpha(text[0]) &&
         (text[1] == ':' || (!normalized_only && text[1] == '|'));
}

bool is_normalized_drive_letter(std::string_view text) { return is_windows_drive_letter(text, true); }

// The letter pair must be a whole segment: "C:/x" and "C:" count, "C:x" does not.
bool starts_with_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  const char c = text[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void shorten_path(WebUrl& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

// What the next character is read as. Parser::run starts in SchemeStart, and each case either
// consumes the character or steps back so that the next state sees it again.
enum class State : std::uint8_t {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
  File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// Removes leading and trailing C0 controls and spaces, and every tab and newline.
std::string clean_input(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  }
  return out;
}

// Good for one run, which moves the result out of `url_`. The base is kept as a pointer and may be
// null; it must stay alive until run returns.
class Parser {
 public:
  Parser(std::string input, const WebUrl* base) : input_(std::move(input)), base_(base) {}

  // Gives the finished URL, or the first failure met. `buffer` holds the piece being read and has
  // to be empty when a state that fills it begins; the one exception is a drive letter handed from
  // FileHost to Path.
  Result<WebUrl> run() {
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    WebUrl& url = url_;
    // The pointer steps back (wrapping below 0) where a state hands the same
    // character, or the end, to the next state.
    for (pointer_ = 0; pointer_ <= input_.size(); ++pointer_) {
      // The loop makes one more pass with the pointer at the end, where states store what they
      // have buffered. A NUL in the input looks the same as the end in `c`, so `eof` is tested
      // where the two must differ.
      const bool eof = pointer_ >= input_.size();
      const char c = eof ? '\0' : input_[pointer_];
      switch (state) {
        case State::SchemeStart:
          if (!eof && is_alpha(c)) {
            buffer += lower(c);
            state = State::Scheme;
          } else {
            state = State::NoScheme;
            --pointer_;
          }
          break;
        case State::Scheme:
          if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
            buffer += lower(c);
          } else if (!eof && c == ':') {
            url.scheme = std::move(buffer);
            buffer.clear();
            special_ = is_special_scheme(url.scheme);
            // Comes before the comparison with the base, because the File state does its own base
            // handling.
            if (url.scheme == "file") {
              state = State::File;
            } else if (special_ && base_ != nullptr && base_->scheme == url.scheme) {
              state = State::SpecialRelativeOrAuthority;
            } else if (special_) {
              state = State::SpecialAuthoritySlashes;
            } else if (remaining_starts_with("/")) {
              state = State::PathOrAuthority;
              // Skips the slash just seen, so the next state starts on the character after it.
              ++pointer_;
            } else {
              // No slash after the scheme, as in "mailto:x": the rest is one opaque string without
              // segments.
              url.has_opaque_path = true;
              state = State::OpaquePath;
            }
          } else {
            buffer.clear();
            state = State::NoScheme;
            // There was no scheme after all. The loop's increment wraps this to 0, and the text is
            // read again from its start as a relative reference: "img/a.png" gets as far as the
            // slash before this happens.
            pointer_ = static_cast<std::size_t>(-1);
          }
          break;
        case State::NoScheme:
          if (base_ == nullptr) return url_failure(kRelativeWithoutBase);
          // An opaque path has no segments to resolve against, so a fragment is all that can be
          // changed. Empty input fails too, since `c` is then NUL.
          if (base_->has_opaque_path && c != '#') return url_failure(kRelativeWithOpaqueBase);
          if (base_->has_opaque_path) {
            url.scheme = base_->scheme;
            special_ = is_special_scheme(url.scheme);
            url.has_opaque_path = true;
            url.opaque_path = base_->opaque_path;
            url.query = base_->query;
            url.fragment = std::string();
            state = State::Fragment;
          } else if (base_->scheme != "file") {
            state = State::Relative;
            --pointer_;
          } else {
            state = State::File;
            --pointer_;
          }
          break;
        case State::SpecialRelativeOrAuthority:
          if (c == '/' && remaining_starts_with("/")) {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++pointer_;
          } else {
            state = State::Relative;
            --pointer_;
          }
          break;
        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --pointer_;
          }
          break;
        case State::Relative:
          url.scheme = base_->scheme;
          special_ = is_special_scheme(url.scheme);
          if (c == '/') {
            state = State::RelativeSlash;
          } else if (special_ && c == '\\') {
            state = State::RelativeSlash;
          } else {
            // Starts from the whole base except its fragment; what the reference has replaces the
            // rest. Empty input therefore gives the base without its fragment.
            copy_authority_from_base();
            url.path = base_->path;
            url.query = base_->query;
            if (c == '?') {
              url.query = std::string();
              state = State::Query;
            } else if (c == '#') {
              url.fragment = std::string();
              state = State::Fragment;
            } else if (!eof) {
              // A relative path drops the base's query and last segment: "c" against "/a/b" gives
              // "/a/c".
              url.query.reset();
              shorten_path(url);
              state = State::Path;
              --pointer_;
            }
          }
          break;
        case State::RelativeSlash:
          // Two slashes begin a new authority. After a single one, the base's authority is kept
          // and the path starts empty.
          if (special_ && (c == '/' || c == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::Authority;
          } else {
            copy_authority_from_base();
            state = State::Path;
            --pointer_;
          }
          break;
        case State::SpecialAuthoritySlashes:
          // Missing slashes are tolerated for special schemes: both branches lead to the same
          // state, which also skips any surplus slashes and backslashes.
          if (c == '/' && remaining_starts_with("/")) {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++pointer_;
          } else {
            state = State::SpecialAuthorityIgnoreSlashes;
            --pointer_;
          }
          break;
        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --pointer_;
          }
          break;
        case State::Authority:
          if (!eof && c == '@') {
            // Another '@' shows that the previous one belonged to the credentials, so it is put
            // back in encoded form. "a@b@c" gives the user name "a%40b" and the host "c".
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (const char b : buffer) {
              // The first colon divides user name from password; later ones are data and get
              // encoded. The flag outlives this loop, so text after a second '@' continues the
              // password.
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url.password : url.username,
                             static_cast<unsigned char>(b), EncodeSet::Userinfo);
            }
            buffer.clear();
          } else if (eof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return url_failure(kEmptyHost);
            pointer_ -= buffer.size() + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += c;
          }
          break;
        case State::Host:
          // Colons between brackets belong to an IPv6 address and do not start a port.
          if (!eof && c == ':' && !inside_brackets) {
            if (buffer.empty()) return url_failure(kEmptyHost);
            auto host = TX_TRY(parse_host(buffer, !special_));
            url.host = std::move(host.text);
            url.host_kind = host.kind;
            buffer.clear();
            state = State::Port;
          } else if (eof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
            --pointer_;
            if (special_ && buffer.empty()) return url_failure(kEmptyHost);
            auto host = TX_TRY(parse_host(buffer, !special_));
            url.host = std::move(host.text);
            url.host_kind = host.kind;
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += c;
          }
          break;
        case State::Port:
          if (!eof && is_digit(c)) {
            buffer += c;
          } else if (eof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (const char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Checked after each digit, so the number can't overflow however many digits
                // follow.
                if (port > 65535) return url_failure(kInvalidPort);
              }
              const auto fallback = default_port(url.scheme);
              if (fallback && *fallback == port) {
                url.port.reset();
              } else {
                url.port = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::PathStart;
            --pointer_;
          } else {
            return url_failure(kInvalidPort);
          }
          break;
        case State::File:
          url.scheme = "file";
          special_ = true;
          url.host = std::string();
          url.host_kind = HostKind::Empty;
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else if (base_ != nullptr && base_->scheme == "file") {
            url.host = base_->host;
            url.host_kind = base_->host_kind;
            url.path = base_->path;
            url.query = base_->query;
            if (c == '?') {
              url.query = std::string();
              state = State::Query;
            } else if (c == '#') {
              url.fragment = std::string();
              state = State::Fragment;
            } else if (!eof) {
              url.query.reset();
              if (!starts_with_drive_letter(std::string_view(input_).substr(pointer_))) {
                shorten_path(url);
              } else {
                url.path.clear();
              }
              state = State::Path;
              --pointer_;
            }
          } else {
            state = State::Path;
            --pointer_;
          }
          break;
        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            if (base_ != nullptr && base_->scheme == "file") {
              url.host = base_->host;
              url.host_kind = base_->host_kind;
              if (!starts_with_drive_letter(std::string_view(input_).substr(pointer_)) &&
                  !base_->path.empty() && is_normalized_drive_letter(base_->path[0])) {
                url.path.push_back(base_->path[0]);
              }
            }
            state = State::Path;
            --pointer_;
          }
          break;
        case State::FileHost:
          if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --pointer_;
            if (is_windows_drive_letter(buffer)) {
              state = State::Path;
            } else if (buffer.empty()) {
              url.host = std::string();
              url.host_kind = HostKind::Empty;
              state = State::PathStart;
            } else {
              auto host = TX_TRY(parse_host(buffer, false));
              if (host.text == "localhost") {
                host.text.clear();
                host.kind = HostKind::Empty;
              }
              url.host = std::move(host.text);
              url.host_kind = host.kind;
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += c;
          }
          break;
        case State::PathStart:
          if (special_) {
            state = State::Path;
            if (c != '/' && c != '\\') --pointer_;
          } else if (c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (!eof) {
            state = State::Path;
            if (c != '/') --pointer_;
          }
          break;
        case State::Path:
          if (eof || c == '/' || (special_ && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special_ && c == '\\');
            if (is_double_dot(buffer)) {
              shorten_path(url);
              // Without a slash behind it, ".." still leaves a trailing one: "/a/b/.." drops "b"
              // and adds an empty segment, giving "/a/". A final "." does the same without
              // dropping anything.
              if (!slash) url.path.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url.path.emplace_back();
            } else if (!is_single_dot(buffer)) {
              // Done for the first segment only, so that "C|" is stored as "C:" and shorten_path
              // recognizes it later.
              if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
                buffer[1] = ':';
              }
              url.path.push_back(std::move(buffer));
            }
            // Also puts the buffer back into a known state after the move above.
            buffer.clear();
            if (c == '?' && !eof) {
              url.query = std::string();
              state = State::Query;
            }
            if (c == '#' && !eof) {
              url.fragment = std::string();
              state = State::Fragment;
            }
          } else {
            append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
          }
          break;
        case State::OpaquePath:
          if (!eof && c == '?') {
            url.query = std::string();
            state = State::Query;
          } else if (!eof && c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
          } else if (!eof) {
            append_encoded(url.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0);
          }
          break;
        case State::Query:
          if (eof || c == '#') {
            // `url.query` is dereferenced here, so each switch to this state must first assign an
            // empty string; the Fragment state relies on the same for `url.fragment`.
            append_encoded(*url.query, buffer,
                           special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer.clear();
            if (c == '#' && !eof) {
              url.fragment = std::string();
              state = State::Fragment;
            }
          } else {
            buffer += c;
          }
          break;
        case State::Fragment:
          if (!eof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
          break;
      }
    }
    return std::move(url_);
  }

 private:
  // Looks past the current character. Callers must not be at the end of the input, where the
  // offset would exceed the length and substr would throw; they test for ':' or '/' first.
  bool remaining_starts_with(std::string_view text) const {
    return std::string_view(input_).substr(pointer_ + 1).starts_with(text);
  }

  // Leaves scheme, path and query to the caller, as what is kept of them depends on the reference.
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.host_kind = base_->host_kind;
    url_.port = base_->port;
  }

  std::string input_;
  const WebUrl* base_;
  std::size_t pointer_ = 0;
  bool special_ = false;  // the scheme's, kept as it changes
  WebUrl url_;
};

}  // namespace

bool WebUrl::is_special() const { return is_special_scheme(scheme); }

// Serves both the parser, which drops a port equal to this one, and effective_port, which fills it
// in again. "file" has none, like the schemes that are not special.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> WebUrl::effective_port() const {
  return port ? port : default_port(scheme);
}

// No segments give an empty string, a single empty segment gives "/".
std::string WebUrl::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string WebUrl::href() const {
  std::string out = scheme + ':';
  // An empty host still gets its "//"; only an absent one leaves it out.
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += *host;
    if (port) out += ':' + std::to_string(*port);
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  // A query that is present but empty keeps its bare '?', so it stays distinct from an absent one;
  // the fragment works likewise.
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

// URLs without a host to compare by, file URLs and those of other schemes give the text "null". A
// default port does not show up, since the parser has not stored it.
std::string WebUrl::origin() const {
  if (!is_special() || scheme == "file" || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ':' + std::to_string(*port);
  return out;
}

Result<WebUrl> parse_url(std::string_view input, const WebUrl* base) {
  // The limit applies to the raw input, before the cleaning copies it.
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return url_failure(kOverlong);
  Parser parser(clean_input(input), base);
  return parser.run();
}

}  // namespace tx::url
