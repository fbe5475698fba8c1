#include "fuzz/mutator.h"

#include <array>

namespace tx::fuzz {
namespace {

template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& choices, Random& random) {
  return choices[random.below(N)];
}

// Bytes that change what a JSON text means more often than random ones do.
constexpr std::array<std::string_view, 20> kInterestingBytes{
    "\"", "[", "]", "{", "}", ",", ":", "\\", "0", "9", "-", ".", "e", " ", "\n", "\r", "\t",
    std::string_view("\0", 1), "\xff", "\x80"};

constexpr std::array<std::string_view, 14> kNumbers{
    "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
    "123456789012345678901234567890123456789", "1e999999999", "-1e400", "1e-400", "-0", "0.0",
    "256", "4294967296", "1.5", "00"};

constexpr std::array<std::string_view, 10> kBadText{
    std::string_view("\0", 1), "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff\xfe", "\xe2\x82",
    "\\ud800", "\\udc00", "\\ud800\\u0041", "\\u00"};

std::size_t position(const std::string& text, Random& random) { return random.below(text.size() + 1); }

void insert(std::string& text, std::string_view piece, Random& random) {
  text.insert(position(text, random), piece);
}

// A key of the text, with its quotes; empty when there is none.
std::string_view some_key(const std::string& text, Random& random) {
  std::size_t start = text.find('"', random.below(text.size() + 1));
  if (start == std::string::npos) start = text.find('"');
  while (start != std::string::npos) {
    const std::size_t end = text.find('"', start + 1);
    if (end == std::string::npos) break;
    if (end + 1 < text.size() && text[end + 1] == ':') {
      return std::string_view(text).substr(start, end - start + 1);
    }
    start = text.find('"', end + 1);
  }
  return {};
}

void mutate_once(std::string& text, std::span<const std::string> corpus, Random& random) {
  switch (random.below(11)) {
    case 0:  // flip one bit
      if (!text.empty()) text[random.below(text.size())] ^= static_cast<char>(1u << random.below(8));
      return;
    case 1:  // insert a byte
      insert(text, random.one_in(2) ? pick(kInterestingBytes, random)
                                    : std::string(1, static_cast<char>(random.below(256))),
             random);
      return;
    case 2:  // delete a run
      if (!text.empty()) {
        const std::size_t at = random.below(text.size());
        text.erase(at, 1 + random.below(std::min<std::size_t>(8, text.size() - at)));
      }
      return;
    case 3: {  // splice in a piece of another text
      const std::string& other = corpus[random.below(corpus.size())];
      const std::size_t from = random.below(other.size() + 1);
      const std::size_t length = random.below(other.size() - from + 1);
      const std::size_t at = position(text, random);
      text.replace(at, random.below(text.size() - at + 1), other, from, length);
      return;
    }
    case 4:  // cut short
      text.resize(random.below(text.size() + 1));
      return;
    case 5: {  // nest deeply, beyond the readers' limit or just within it
      const std::size_t depth = random.one_in(2) ? 127 + random.below(3) : 200 + random.below(2000);
      const bool arrays = random.one_in(2);
      std::string nest;
      for (std::size_t i = 0; i < depth; ++i) nest += arrays ? "[" : "{\"k\":";
      nest += "1";
      if (random.one_in(4)) nest.append(depth, arrays ? ']' : '}');
      insert(text, nest, random);
      return;
    }
    case 6:  // a number at or past the edges
      insert(text, pick(kNumbers, random), random);
      return;
    case 7:  // NUL, invalid UTF-8, broken escapes
      insert(text, pick(kBadText, random), random);
      return;
    case 8: {  // repeat a key just after an opening brace
      const std::string_view key = some_key(text, random);
      const std::size_t brace = text.find('{', position(text, random));
      if (key.empty() || brace == std::string::npos) return;
      text.insert(brace + 1, std::string(key) + ":" + std::string(pick(kNumbers, random)) + ",");
      return;
    }
    case 9: {  // a long list of bytes, sometimes spoiled near its end
      std::string list = "[";
      const std::size_t count = 1 + random.below(5000);
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) list += ',';
        list += std::to_string(random.below(256));
      }
      if (random.one_in(3)) list += random.one_in(2) ? ",256" : ",\"x\"";
      list += ']';
      // In place of a list of content where there is one (those of the corpus are flat).
      const std::size_t content = text.find("\"content\":[");
      const std::size_t end = content == std::string::npos ? content : text.find(']', content);
      if (end != std::string::npos) {
        text.replace(content + 10, end + 1 - (content + 10), list);
      } else {
        insert(text, list, random);
      }
      return;
    }
    default: {  // duplicate a piece in place
      if (text.empty()) return;
      const std::size_t from = random.below(text.size());
      const std::size_t length = 1 + random.below(std::min<std::size_t>(64, text.size() - from));
      text.insert(from, text.substr(from, length));
      return;
    }
  }
}

}  // namespace

std::string mutate(std::string text, std::span<const std::string> corpus, Random& random,
                   std::size_t most) {
  const std::size_t rounds = 1 + random.below(most);
  for (std::size_t round = 0; round < rounds; ++round) mutate_once(text, corpus, random);
  return text;
}

}  // namespace tx::fuzz
