/*
 * Builds the details objects of the health records and the fixed words they hold. The builders
 * pass raw ids, operation words and failure texts through a hash or a classifier, so what comes
 * out is a digest, a table word, a count or a phase name. Operation words and reason codes are
 * trimmed, lower-cased and compared whole, while failure texts are searched for phrases. No state
 * is kept between calls, and the classifiers return views of string literals, which outlive the
 * call.
 */
#include "operations/operation_health.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <utility>

namespace tx::operations {
namespace {

// Kind words that answer themselves, and the two aliases.
constexpr std::array<std::string_view, 11> kKindWords = {
    "copy",   "move",          "delete",      "duplicate",   "pack",         "unpack",
    "rename", "create_folder", "device_copy", "device_move", "device_delete"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kKindAliases = {{
    {"mkdir", "create_folder"},
    {"extract", "unpack"},
}};

// The reason codes a prompt may carry ("unspecified" is not among them).
constexpr std::array<std::string_view, 11> kReasonCodes = {
    "insufficient_space", "destination_exists", "special_destination_exists",
    "recycle_capacity",   "recycle_unavailable", "access_denied",
    "not_found",          "device_unavailable",  "archive_error",
    "cancelled",          "sharing_violation"};

struct FailureRule {
  std::initializer_list<std::string_view> phrases;
  std::string_view reason;
};

// Tested in this order; the first rule with a phrase in the text answers.
// The device rule needs "device" as well (see classify_failure_reason).
const std::array<FailureRule, 7> kFailureRules = {{
    {{"insufficient space", "not enough space", "disk full"}, "insufficient_space"},
    {{"access denied", "permission denied"}, "access_denied"},
    {{"sharing violation", "in use", "locked"}, "sharing_violation"},
    {{"not found", "cannot find", "no such file"}, "not_found"},
    {{"unavailable", "disconnected", "not connected"}, "device_unavailable"},
    {{"archive", "zip", "rar", "7z"}, "archive_error"},
    {{"cancel"}, "cancelled"},
}};

// Expects a whole code point, not a byte. The range ends at 0x200A, so the zero-width space U+200B
// is not trimmed.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the UTF-8 sequence at `at` (1 for a byte that starts none)
// and its code point.
std::pair<std::size_t, char32_t> decode_at(std::string_view text, std::size_t at) {
  // Unsigned, because a negative char would pass the test below 0x80 and count as ASCII.
  const auto byte = static_cast<unsigned char>(text[at]);
  const std::size_t length = byte < 0x80         ? 1
                             : byte >> 5 == 0x6  ? 2
                             : byte >> 4 == 0xE  ? 3
                             : byte >> 3 == 0x1E ? 4
                                                 : 1;
  // A sequence cut off by the end of the text counts as one byte, so no caller steps past the end.
  if (length == 1 || at + length > text.size()) return {1, byte};
  // Drops the length bits of the lead byte: for E3 80 80 the mask is 0x0F, the lead gives 3, and
  // two shifts by six bits make 0x3000.
  char32_t code = byte & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return {length, code};
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const auto [length, code] = decode_at(text, 0);
    if (!is_unicode_space(code)) break;
    text.remove_prefix(length);
  }
  // The tail is found in a forward pass, as sequences are decoded from their lead byte: in "a b "
  // end becomes 1, stays there for the space, then becomes 3.
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto [length, code] = decode_at(text, at);
    at += length;
    if (!is_unicode_space(code)) end = at;
  }
  return text.substr(0, end);
}

// Leaves bytes outside A to Z alone, so UTF-8 sequences survive and the result does not depend on
// the locale.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::ranges::any_of(phrases,
                             [&](std::string_view phrase) { return text.contains(phrase); });
}

}  // namespace

std::string hash_text_sha256_hex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::string hex;
  hex.reserve(2 * digest.size());
  for (unsigned char byte : digest) fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
  return hex;
}

// An empty text is still a text and gives "operation_failed". Table order decides between matches:
// "Access denied: a.zip" gives "access_denied", not "archive_error".
std::string_view classify_failure_reason(std::optional<std::string_view> text) {
  if (!text) return "none";
  const std::string lower = ascii_lower(*text);
  for (const FailureRule& rule : kFailureRules) {
    // Without this, "server unavailable" would be blamed on a device; it falls through to the
    // later rules instead.
    if (rule.reason == "device_unavailable" && !lower.contains("device")) continue;
    if (contains_any(lower, rule.phrases)) return rule.reason;
  }
  return "operation_failed";
}

std::string_view classify_operation_kind(std::string_view operation) {
  const std::string word = ascii_lower(trim_unicode_space(operation));
  for (std::string_view kind : kKindWords) {
    // The table's view is returned, not word, which dies with the call.
    if (word == kind) return kind;
  }
  for (const auto& [alias, kind] : kKindAliases) {
    if (word == alias) return kind;
  }
  return "other";
}

std::optional<std::string_view> normalize_reason_code(std::optional<std::string_view> code) {
  if (!code) return std::nullopt;
  const std::string word = ascii_lower(trim_unicode_space(*code));
  for (std::string_view reason : kReasonCodes) {
    if (word == reason) return reason;
  }
  return std::nullopt;
}

std::string_view operation_outcome_word(bool success, bool partial_success, bool user_cancelled) {
  if (user_cancelled) return "cancelled";
  if (success) return "success";
  if (partial_success) return "partial_failure";
  return "failure";
}

// A recognised code serves as both category and reasonCode. Otherwise the category comes from the
// error text: no code and "Disk full" give "insufficient_space" with reasonCode "unspecified".
json::Value build_prompt_health_record(std::string_view op_id, std::string_view operation,
                                       std::string_view error,
                                       std::optional<std::string_view> reason_code,
                                       std::uint64_t choice_count) {
  const std::optional<std::string_view> reason = normalize_reason_code(reason_code);
  return {
      {"category", reason ? *reason : classify_failure_reason(error)},
      {"choiceCount", choice_count},
      {"kind", classify_operation_kind(operation)},
      {"opId", hash_text_sha256_hex(op_id)},
      {"phase", "prompt"},
      {"reasonCode", reason.value_or("unspecified")},
  };
}

// Here the category is the outcome and reasonCode the class of the error text, "none" when there
// is no error.
json::Value build_terminal_health_record(std::string_view op_id, const TerminalFacts& facts) {
  return {
      {"category",
       operation_outcome_word(facts.success, facts.partial_success, facts.user_cancelled)},
      {"filesCount", facts.files_count},
      {"filesFailed", facts.files_failed},
      {"kind", classify_operation_kind(facts.operation)},
      {"opId", hash_text_sha256_hex(op_id)},
      {"phase", "terminal"},
      {"reasonCode", classify_failure_reason(facts.error)},
  };
}

json::Value build_cancel_health_record(std::string_view op_id) {
  return {{"opId", hash_text_sha256_hex(op_id)}};
}

json::Value build_mutation_summary(std::string_view key, std::string_view operation,
                                   OperationPhase phase, Clock::duration age) {
  // A negative age would wrap to a huge number in the unsigned cast. Fractions are cut off, so 1.9
  // ms is written as 1.
  const auto elapsed = std::max(Clock::duration::zero(), age);
  return {
      {"durationMs", static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
      {"kind", classify_operation_kind(operation)},
      {"opId", hash_text_sha256_hex(key)},
      {"phase", operation_phase_name(phase)},
  };
}

}  // namespace tx::operations
