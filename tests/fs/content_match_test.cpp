// The content test on small files: lines and their numbers, the 120
// characters kept, line endings, the 8 MiB bound, both UTF-16 orders, whole
// words, not-contains, hex bytes, items that are never read, and a
// case-insensitive text found at every place of the scan.
#include "fs/content_match.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <thread>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {

// The expected result when a line is reported: its kept text and its number, counted from 1.
ContentMatch found(std::string line, std::uint64_t number) { return {true, std::move(line), number}; }
// A match without a line, as expected for hex bytes, for not-contains and when there is no content
// criterion.
constexpr ContentMatch kMatched{.matched = true};
constexpr ContentMatch kNotMatched{};

std::string utf16(std::u16string_view text, bool little_endian) {
  std::string bytes;
  for (const char16_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += little_endian ? std::string{low, high} : std::string{high, low};
  }
  return bytes;
}

class ContentMatching : public ::testing::Test {
 protected:
  ContentMatch run(const std::string& content, SearchRequest request) {
    test::write_file(path(), content);
    return run_on(path(), std::move(request));
  }
  // Goes the way of a real search: the request is prepared into criteria, then the item is
  // matched. is_dir is the caller's word and is not looked up here. An error is recorded as a test
  // failure and gives an empty match.
  ContentMatch run_on(const std::string& item, SearchRequest request, bool is_dir = false) {
    auto criteria = prepare_search_criteria(request);
    EXPECT_TRUE(criteria) << criteria.error().text();
    const auto result = match_file_content(item, is_dir, *criteria);
    EXPECT_TRUE(result) << result.error().text();
    return result.value_or(ContentMatch{});
  }
  std::string path() const { return (dir_.path() / "file").string(); }

  test::TempDir dir_;
};

TEST_F(ContentMatching, FindsTheFirstMatchingLine) {
  const std::string text = "first\r\nsecond\nHello World\r\nlast";
  struct Case {
    std::string name;
    std::string content;
    SearchRequest request;
    ContentMatch expected;
  };
  // 300 characters with the needle at 100 to 105, so the kept 120 end 14 characters after it.
  const std::string long_line = std::string(100, 'x') + "needle" + std::string(194, 'y');
  // With "é" in front, 120 characters are 121 bytes. Cutting by bytes would lose the last "y".
  const std::string wide_line = "needle " + std::string(150, 'y') ;
  // Lines numbered across the 512-line stretches the scan checks the cancel
  // flag between, short lines and lines longer than a few KiB.
  const auto numbered = [](int count, std::size_t width, int needle_at) {
    std::string lines;
    for (int i = 1; i <= count; ++i) {
      std::string line = i == needle_at ? "Needle" : fmt::format("{}", i);
      // Pads a line to the width with dots. The min keeps the unsigned subtraction from wrapping
      // when the number is longer than the width: "1500" with width 3 gets 3 - 3 = 0 dots.
      lines += line.append(width - std::min(width, line.size()), '.') + '\n';
    }
    return lines;
  };
  // The same 5000 characters that numbered(1100, 5000, 1030) makes for its needle line.
  const std::string wide_needle = "Needle" + std::string(4994, '.');
  const Case cases[] = {
      {"case-insensitive by default", text, {.content_query = "world"}, found("Hello World", 3)},
      {"case-sensitive", text, {.content_query = "world", .content_case_sensitive = true}, kNotMatched},
      {"case-sensitive not-contains", text,
       {.content_query = "world", .content_case_sensitive = true, .content_not_contains = true}, kMatched},
      {"not-contains of a present text", text, {.content_query = "world", .content_not_contains = true},
       kNotMatched},
      {"a lone CR stays in the line", "a\rb\nc", {.content_query = "b"}, found("a\rb", 1)},
      {"the last line keeps its CR", "x\nend\r", {.content_query = "end"}, found("end\r", 2)},
      {"a final LF adds no line", "x\n", {.content_query = "x"}, found("x", 1)},
      {"120 characters are kept", long_line, {.content_query = "NEEDLE"}, found(long_line.substr(0, 120), 1)},
      {"characters, not bytes", "é" + wide_line, {.content_query = "needle"},
       found("é" + wide_line.substr(0, 119), 1)},
      {"the line of a regex", "abc\nx123y\n", {.content_query = "\\d{3}", .content_regex = true},
       found("x123y", 2)},
      {"a regex is case-insensitive unless asked", "ABC\n", {.content_query = "b", .content_regex = true},
       found("ABC", 1)},
      {"a case-sensitive regex", "ABC\n",
       {.content_query = "b", .content_case_sensitive = true, .content_regex = true}, kNotMatched},
      {"Unicode lower case", "GROSSE STRAẞE\n", {.content_query = "straße"}, found("GROSSE STRAẞE", 1)},
      {"the Kelvin sign folds to k", "5 \u212A\n", {.content_query = "k"}, found("5 \u212A", 1)},
      {"a Kelvin sign before an ASCII k", "\u212A\nk\n", {.content_query = "K"}, found("\u212A", 1)},
      {"a letter above ASCII on the line found", "caf\u00e9 Zebra\n", {.content_query = "zebra"},
       found("caf\u00e9 Zebra", 1)},
      {"one after the line found", "x\nZebra\n\u00e9\n", {.content_query = "zebra"}, found("Zebra", 2)},
      {"a needle with a line feed never matches", "a\nb", {.content_query = "a\nb"}, kNotMatched},
      {"invalid bytes become U+FFFD", "x\xff\xfey\n", {.content_query = "\uFFFD\uFFFDy"},
       found("x\uFFFD\uFFFDy", 1)},
      {"empty file", "", {.content_query = "x"}, kNotMatched},
      {"empty file, not-contains", "", {.content_query = "x", .content_not_contains = true}, kMatched},
      {"no text kind chosen", text, {.content_query = "world", .content_utf8 = false}, kNotMatched},
      {"no text kind chosen, not-contains", text,
       {.content_query = "world", .content_not_contains = true, .content_utf8 = false}, kMatched},
      {"the last line of a stretch", numbered(1500, 3, 512), {.content_query = "needle"}, found("Needle", 512)},
      {"the first line of the next", numbered(1500, 3, 513), {.content_query = "needle"}, found("Needle", 513)},
      {"the third stretch", numbered(1500, 9, 1300), {.content_query = "needle"}, found("Needle...", 1300)},
      {"lines longer than 4 KiB", numbered(1100, 5000, 1030), {.content_query = "needle"},
       found(wide_needle.substr(0, 120), 1030)},
      {"binary bytes are text too", std::string("\0\0MZ\0", 5) + "\nkey=1", {.content_query = "KEY"},
       found("key=1", 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.content, c.request), c.expected) << c.name;
}

// The case-insensitive scan screens many places at a time by two of the
// needle's bytes: a needle is found at every place in and across those
// groups and at the very end, in any mix of cases, and only letters fold
// (never "@[`{", the bytes next to them).
TEST_F(ContentMatching, FindsACaseInsensitiveTextWhereverItStands) {
  // 42 characters. The lengths below are the shortest needles, the two on either side of a 16-byte
  // step, and the whole text.
  const std::string needle = "zebra crossing, 40 metres ahead of the jet";
  for (const std::size_t length : {1, 2, 16, 17, 42}) {
    const std::string lowered = needle.substr(0, length);
    std::string mixed = lowered;
    // Raises every second character, so "zebra" becomes "ZeBrA"; spaces, digits and the comma stay
    // as they are.
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
    // Starting places 0 to 33 cover two full steps of 16 bytes and a little more.
    for (std::size_t at = 0; at < 34; ++at) {
      const std::string line = std::string(at, '-') + mixed;
      // Once the needle ends its line, once 40 other bytes follow it.
      for (const std::string& after : {std::string(), std::string(40, '+')}) {
        // The longest line is 33 + 42 + 40 = 115 characters, so the limit of 120 does not cut any
        // of them. The number is 2 because of the "first" line.
        EXPECT_EQ(run("first\n" + line + after + "\nlast", {.content_query = lowered}),
                  found((line + after).substr(0, 120), 2))
            << "length " << length << " at " << at << " followed by " << after.size();
      }
    }
  }
  // Each piece misses by one character: an underscore for the space, a wrong last letter, no first
  // letter, no last letter. A scan that trusted its screening bytes without comparing the whole
  // needle could accept one.
  const std::string near_misses = "ZEBRA_CROSSING zebra crossinx ebra crossing zebra crossin\n";
  EXPECT_EQ(run(near_misses + std::string(33, '.') + "\nZebra CROSSING", {.content_query = "zebra crossing"}),
            found("Zebra CROSSING", 3));
  EXPECT_EQ(run(near_misses, {.content_query = "zebra crossing"}), kNotMatched);
  // "@" and "`" differ in one bit, 0x20, as do "[" and "{". It is the same bit that separates
  // upper from lower case, so folding by that bit alone would make these pairs equal.
  for (const char* unfolded : {"@x", "[x", "`x", "{x"}) {
    for (const char* other : {"@x", "[x", "`x", "{x"}) {
      const bool same = std::string_view(unfolded) == other;
      // The 20 spaces put the pair beyond the first 16 bytes of the line.
      EXPECT_EQ(run(std::string(20, ' ') + unfolded, {.content_query = other}).matched, same)
          << unfolded << " against " << other;
    }
  }
}

// Letters, digits and the underscore join a word, also beyond ASCII: "é" and the digit U+0663 do,
// the combining accent U+0301 does not. A rejected place does not end the line's search: "catcat
// cat" matches at its last word, and "cutx cot" at "cot".
TEST_F(ContentMatching, TakesWholeWordsOnly) {
  struct Case {
    std::string line;
    SearchRequest request;
    bool matches;
  };
  const SearchRequest cat{.content_query = "cat", .content_whole_words = true};
  const SearchRequest regex{.content_query = "c.t", .content_whole_words = true, .content_regex = true};
  const SearchRequest exact{.content_query = "Cat", .content_whole_words = true, .content_case_sensitive = true};
  const Case cases[] = {
      {"the cat sat", cat, true},       {"concatenate", cat, false},   {"cat_1", cat, false},
      {"cat-1", cat, true},             {"cat", cat, true},            {"catcat cat", cat, true},
      {"écat", cat, false},             {"CAT!", cat, true},           {"cat\u0301", cat, true},
      {"1cat", cat, false},             {"\u0663cat", cat, false},     {"cut cot", regex, true},
      {"cutx cot", regex, true},        {"cutx", regex, false},        {"Catalog Cat", exact, true},
      {"Catalog cat", exact, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.line + "\n", c.request).matched, c.matches) << c.line << " / " << *c.request.content_query;
  }
  // The two numbers are the start and the end just past the match: 4 to 7 is "bar", which the
  // underscore joins to "foo". The ends of the text count as word limits, as "word" from 0 to 4
  // shows.
  EXPECT_FALSE(is_whole_word_match("foo_bar baz", 4, 7));
  EXPECT_TRUE(is_whole_word_match("foo_bar baz", 8, 11));
  EXPECT_TRUE(is_whole_word_match("x=1;", 2, 3));
  EXPECT_TRUE(is_whole_word_match("word", 0, 4));
}

TEST_F(ContentMatching, ReadsUtf16InBothOrdersWhenAsked) {
  // Carries a byte order mark, while the big-endian text below has none.
  const std::string little = utf16(u"\uFEFFabc\r\nzeta", true);
  const std::string big = utf16(u"one\ntwo ABC", false);
  // Read as UTF-8, a zero byte stands between the letters, so "abc" does not occur.
  EXPECT_EQ(run(little, {.content_query = "abc"}), kNotMatched);
  // The mark is not removed: it stays as the first character of the reported line.
  EXPECT_EQ(run(little, {.content_query = "abc", .content_utf16 = true}), found("\uFEFFabc", 1));
  EXPECT_EQ(run(little, {.content_query = "ZETA", .content_utf8 = false, .content_utf16 = true}),
            found("zeta", 2));
  // The text is found although nothing in the file names its byte order.
  EXPECT_EQ(run(big, {.content_query = "abc", .content_utf16 = true}), found("two ABC", 2));
  // An odd last byte is dropped; a lone surrogate becomes U+FFFD.
  EXPECT_EQ(run(utf16(u"x\xD800y", true) + "!", {.content_query = "x\uFFFDy", .content_utf16 = true}),
            found("x\uFFFDy", 1));
}

TEST_F(ContentMatching, LooksForHexBytesInTheRawFile) {
  // The length is given because the zero byte would end the literal early.
  const std::string exe = std::string("mz\x90\x00", 4) + "rest";
  // 4D 5A is "MZ" and the file starts with "mz": bytes that are letters meet their other case
  // unless case-sensitive is asked for.
  EXPECT_EQ(run(exe, {.content_query = "4D 5A", .content_hex = true}), kMatched);
  EXPECT_EQ(run(exe, {.content_query = "4D 5A", .content_case_sensitive = true, .content_hex = true}),
            kNotMatched);
  // Quoted text and hex bytes may be mixed in one pattern.
  EXPECT_EQ(run(exe, {.content_query = "\"MZ\" 90 00", .content_hex = true}), kMatched);
  // In the file 90 is followed by 00, so a pattern that is only half present is no match.
  EXPECT_EQ(run(exe, {.content_query = "90 01", .content_hex = true}), kNotMatched);
  EXPECT_EQ(run(exe, {.content_query = "90 01", .content_hex = true, .content_not_contains = true}), kMatched);
  // 0x5B is no letter, so it does not meet 0x7B.
  EXPECT_EQ(run("{", {.content_query = "5B", .content_hex = true}), kNotMatched);
  // Hex and regex together: the hex bytes decide.
  EXPECT_EQ(run("a(b", {.content_query = "28", .content_regex = true, .content_hex = true}), kMatched);
}

TEST_F(ContentMatching, ReadsOnlyTheFirstEightMebibytes) {
  // Three bytes short of the limit, so "abc" ends exactly on the last byte read, while the "d" of
  // "abcd" lies one byte beyond it.
  std::string content(kContentBytesRead - 3, '.');
  // The reported text is the start of the line, 120 dots, and not the part around the match.
  EXPECT_EQ(run(content + "abc", {.content_query = "abc"}), found(std::string(120, '.'), 1));
  EXPECT_EQ(run(content + "abcd", {.content_query = "abcd"}), kNotMatched);
  // Not-contains speaks only for the part that is read: the whole needle is in the file and this
  // still matches.
  EXPECT_EQ(run(content + "abcd", {.content_query = "abcd", .content_not_contains = true}), kMatched);
}

TEST_F(ContentMatching, NeverMatchesFoldersOrItemsThatAreNoReadableFiles) {
  std::filesystem::create_directory(dir_.path() / "folder");
  const std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling");
  test::write_file(dir_.path() / "target", "needle");
  std::filesystem::create_symlink(dir_.path() / "target", dir_.path() / "link");

  // The strictest request for these items: if one that cannot be read were treated as empty text,
  // not-contains would match it.
  const SearchRequest not_contains{.content_query = "needle", .content_not_contains = true};
  const std::string folder = (dir_.path() / "folder").string();
  EXPECT_EQ(run_on(folder, not_contains, /*is_dir=*/true), kNotMatched);
  // A FIFO with no writer would block a plain open for ever.
  EXPECT_EQ(run_on(fifo, not_contains), kNotMatched);
  // A device that can be read without end, so it must be refused by its kind and not by its
  // content.
  EXPECT_EQ(run_on("/dev/zero", not_contains), kNotMatched);
  EXPECT_EQ(run_on((dir_.path() / "dangling").string(), not_contains), kNotMatched);
  // A link is followed to its target when that is a regular file.
  EXPECT_EQ(run_on((dir_.path() / "link").string(), {.content_query = "needle"}), found("needle", 1));
  // Without a content criterion everything matches, folders included.
  EXPECT_EQ(run_on(folder, {.content_query = "  "}, /*is_dir=*/true), kMatched);
  // With no criterion nothing has to be read, so even the FIFO matches without blocking.
  EXPECT_EQ(run_on(fifo, {}), kMatched);
}

TEST_F(ContentMatching, StopsWhenTheSearchIsCancelled) {
  std::atomic<bool> cancel{true};
  auto criteria = prepare_search_criteria({.content_query = "x"});
  // The criteria hold only a pointer, so the flag must live as long as they are in use.
  criteria->cancel_flag = &cancel;
  test::write_file(path(), "x\n");
  // The flag is already set, so even a file of one line gives the error and not its match.
  EXPECT_EQ(match_file_content(path(), false, *criteria).error().text(), "Search cancelled");
  // No content criterion, or a folder: nothing is read, so nothing is checked.
  EXPECT_TRUE(match_file_content(path(), true, *criteria));

  // Set while a long file is scanned: the scan notices within 512 lines.
  // Every line is tested (regex), so the scan takes long enough to see it.
  cancel = false;
  // No line contains "needle", so the scan cannot end early with a match.
  auto regex = prepare_search_criteria({.content_query = "needle$", .content_regex = true});
  regex->cancel_flag = &cancel;
  std::string lines;
  // 21 bytes times 400,000 is 8,400,000, slightly more than 8 MiB, so the scan has as much to read
  // as the bound allows.
  for (int i = 0; i < 400'000; ++i) lines += "some words on a line\n";
  test::write_file(path(), lines);
  std::thread canceller([&] {
    // A short delay, meant to let the scan get under way before the flag changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
  });
  const auto result = match_file_content(path(), false, *regex);
  // Joined before the assertion: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable would end the whole test program.
  canceller.join();
  ASSERT_FALSE(result) << "the scan ended before the cancel came";
  EXPECT_EQ(result.error().text(), "Search cancelled");
}

}  // namespace
}  // namespace tx::fs
