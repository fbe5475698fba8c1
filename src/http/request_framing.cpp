#include "http/request_framing.h"

#include <string_view>

namespace tx::http {

namespace {

bool is_list_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed_member(std::string_view text) {
  while (!text.empty() && is_list_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_list_space(text.back())) text.remove_suffix(1);
  return text;
}

// The codings of every Transfer-Encoding line, in order, empty list members
// skipped: true when they are exactly one "chunked" (or there are none).
bool only_chunked_coding(const HeaderList& headers) {
  std::size_t codings = 0;
  for (const auto& [name, value] : headers) {
    if (!header_names_equal(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view coding = trimmed_member(rest.substr(0, comma));
      if (!coding.empty()) {
        // Parameters on chunked are not defined, so they are unknown too.
        if (!header_names_equal(coding, "chunked")) return false;
        ++codings;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings <= 1;
}

}  // namespace

std::optional<int> framing_refusal(const HeaderList& headers) {
  std::size_t hosts = 0;
  for (const auto& [name, value] : headers)
    if (header_names_equal(name, "Host")) ++hosts;
  if (hosts > 1) return 400;
  if (!only_chunked_coding(headers)) return 501;
  return std::nullopt;
}

}  // namespace tx::http
