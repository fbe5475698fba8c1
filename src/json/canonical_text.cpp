/*
 * Rewrites JSON text with the members of each object sorted by key. value() looks at the character
 * under the cursor and hands over to object() or array(), which call value() again for what they
 * hold. They share the cursor at_, which only moves forward, and append to the string they are
 * given: the result, or the scratch text of an enclosing object. White space between tokens is
 * dropped, while strings and scalars keep their spelling.
 */
#include "json/canonical_text.h"

#include <algorithm>
#include <vector>

#include "json/error.h"
#include "json/json.h"

namespace tx::json {
namespace {

class Canonicalizer {
 public:
  explicit Canonicalizer(std::string_view text) : text_(text) {}

  std::string run() {
    std::string out;
    out.reserve(text_.size());
    value(out);
    skip_whitespace();
    // Anything but white space after the value is an error, such as the second number in "1 2".
    if (at_ != text_.size()) fail();
    return out;
  }

 private:
  // Holds offsets into the scratch text, not views, because that string may reallocate while later
  // members are appended. raw_key can be a view since it points into the input.
  struct Member {
    std::string_view raw_key;  // between the quotes, escapes as written
    std::string decoded_key;   // only for a key with escapes
    std::size_t begin = 0;     // `"key":value` in the scratch text
    std::size_t end = 0;
    // An escape decodes to at least one byte, so an empty decoded_key means the key had none. The
    // view is made on each call; a stored one could dangle once sorting moves decoded_key.
    std::string_view key() const { return decoded_key.empty() ? raw_key : decoded_key; }
  };

  [[noreturn]] static void fail() { throw Error("invalid JSON text"); }

  void skip_whitespace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }

  void expect(char c) {
    skip_whitespace();
    if (at_ >= text_.size() || text_[at_] != c) fail();
    ++at_;
  }

  // The string at the cursor, quotes included; the cursor moves past it.
  std::string_view string_token() {
    skip_whitespace();
    if (at_ >= text_.size() || text_[at_] != '"') fail();
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    // That step of two can pass the end of the text, hence the >= in the check after the loop.
    const std::size_t begin = at_++;
    while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    if (at_ >= text_.size()) fail();
    ++at_;
    return text_.substr(begin, at_ - begin);
  }

  void value(std::string& out) {
    skip_whitespace();
    if (at_ >= text_.size()) fail();
    switch (text_[at_]) {
      case '{':
        object(out);
        return;
      case '[':
        array(out);
        return;
      case '"':
        out += string_token();
        return;
      default: {
        // A number, true, false or null: copied as written.
        const std::size_t begin = at_;
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']' &&
               text_[at_] != ' ' && text_[at_] != '\n' && text_[at_] != '\r' && text_[at_] != '\t') {
          ++at_;
        }
        // No character was taken, so a value is absent: this is how "[1,]" and "[,1]" are refused.
        if (at_ == begin) fail();
        out += text_.substr(begin, at_ - begin);
      }
    }
  }

  void array(std::string& out) {
    expect('[');
    out.push_back('[');
    skip_whitespace();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      out.push_back(']');
      return;
    }
    while (true) {
      value(out);
      skip_whitespace();
      if (at_ >= text_.size()) fail();
      const char next = text_[at_++];
      if (next == ']') break;
      if (next != ',') fail();
      out.push_back(',');
    }
    out.push_back(']');
  }

  void object(std::string& out) {
    expect('{');
    skip_whitespace();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      out += "{}";
      return;
    }
    // Members are written one after another into a scratch text, then
    // copied out in key order.
    std::string scratch;
    std::vector<Member> members;
    while (true) {
      Member member;
      const std::string_view token = string_token();
      member.raw_key = token.substr(1, token.size() - 2);
      // Keys are compared decoded, so one spelled with escapes equals the same key spelled
      // plainly. The member is still written with its own spelling.
      if (member.raw_key.find('\\') != std::string_view::npos) {
        member.decoded_key = parse_value(token).get<std::string>();
      }
      expect(':');
      member.begin = scratch.size();
      scratch += token;
      scratch.push_back(':');
      value(scratch);
      member.end = scratch.size();
      members.push_back(std::move(member));
      skip_whitespace();
      if (at_ >= text_.size()) fail();
      const char next = text_[at_++];
      if (next == '}') break;
      if (next != ',') fail();
    }
    // Stable, so repeated keys stay in written order and the loop below can keep the last. For
    // {"b":1,"a":2,"b":3} the scratch ranges are 0-5, 5-10 and 10-15; sorted they come as 5-10,
    // 0-5, 10-15, and the output is {"a":2,"b":3}.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& left, const Member& right) { return left.key() < right.key(); });
    out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Of equal keys, side by side after the sort, the last written wins.
      if (i + 1 < members.size() && members[i + 1].key() == members[i].key()) continue;
      // A flag and not i > 0, since the members skipped above may be the first ones.
      if (!first) out.push_back(',');
      first = false;
      out.append(scratch, members[i].begin, members[i].end - members[i].begin);
    }
    out.push_back('}');
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::string canonical_text(std::string_view text) { return Canonicalizer(text).run(); }

}  // namespace tx::json
