/*
 * Converts IPv4 addresses between four octets and text. Reading takes a string that
 * parse_dotted_quad must accept to its end, and writing produces that same form, so written text
 * reads back as the same address.
 */
#include "json/codec.h"

#include <charconv>
#include <optional>

namespace tx::json {
namespace {

// Dotted-quad text: four decimal octets of one to three digits, no sign, no
// leading zero, no white space.
std::optional<Ipv4Address> parse_dotted_quad(std::string_view text) {
  Ipv4Address address;
  for (std::size_t index = 0; index < address.octets.size(); ++index) {
    if (index > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Three digits give at most 999, so from_chars cannot overflow and its result needs no check.
    // A lone "0" passes, "01" does not.
    if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
    unsigned octet = 0;
    std::from_chars(text.data(), text.data() + digits, octet);
    if (octet > 255) return std::nullopt;
    address.octets[index] = static_cast<std::uint8_t>(octet);
    text.remove_prefix(digits);
  }
  // Refuses text left after the fourth octet, as in "1.2.3.4.5".
  if (!text.empty()) return std::nullopt;
  return address;
}

}  // namespace

void Codec<Ipv4Address>::read(Reader& reader, Ipv4Address& out) {
  if (reader.peek() != ValueKind::String) fail_invalid_type(reader, "IPv4 address");
  const auto address = parse_dotted_quad(reader.read_string());
  if (!address) reader.fail("invalid IPv4 address syntax");
  out = *address;
}

void Codec<Ipv4Address>::write(Writer& writer, const Ipv4Address& value) {
  char text[16];
  char* cursor = text;
  for (std::size_t index = 0; index < value.octets.size(); ++index) {
    if (index > 0) *cursor++ = '.';
    cursor = std::to_chars(cursor, std::end(text), value.octets[index]).ptr;
  }
  writer.string(std::string_view(text, static_cast<std::size_t>(cursor - text)));
}

}  // namespace tx::json
