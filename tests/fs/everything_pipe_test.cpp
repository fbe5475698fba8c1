// The desktop-search tool's pipe, played by a stand-in on a Unix socket:
// the request byte for byte, replies split anywhere, every failure of the
// reply, busy and silent pipes, and the status the probe reports.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "fixtures/everything/pipe_standin.h"
#include "fs/everything_pipe.h"
#include "fs/everything_pipe_protocol.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::pipe_chunk;
using test::pipe_length;
using test::PipeReplyBody;
using test::PipeStandIn;
using test::put_le;

const std::string kWindowFailures =
    "default: IPC window not found; 1.5a: IPC window not found; 1.5: IPC window not found; "
    "Everything: IPC window not found; Everything 1.5a: IPC window not found";

// The prefix counts bytes, not characters: "/a" becomes 02 2F 61.
std::string pipe_text_value(std::string_view text) { return pipe_length(text.size()) + std::string(text); }

// The reply sent as chunks of `piece` bytes (100 each, the last one 200),
// each chunk in a write of its own, or as one chunk when `piece` is 0.
std::vector<std::string> pipe_chunks(const std::string& data, std::size_t piece = 0) {
  // Handled apart because the loop below would never advance with a step of 0.
  if (piece == 0) return {pipe_chunk(200, data)};
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    // With >= a size that is an exact multiple of `piece` still ends on code 200: 6 bytes in
    // threes give 100 at offset 0 and 200 at offset 3, with no empty chunk after them.
    const bool last = at + piece >= data.size();
    chunks.push_back(pipe_chunk(last ? 200 : 100, data.substr(at, piece)));
  }
  return chunks;
}

class EverythingPipe : public ::testing::Test {
 protected:
  // The process folder starts out empty, so no program counts as running until a test adds one
  // with process().
  EverythingPipe() {
    places_.runtime_dir = runtime_.path().string();
    places_.proc_root = (runtime_.path() / "proc").string();
    stdfs::create_directories(places_.proc_root);
  }
  std::string pipe(const std::string& name = "Everything IPC") const {
    return (runtime_.path() / name).string();
  }
  SearchRequest request(std::string query = "x") const {
    SearchRequest request;
    request.query = std::move(query);
    request.provider = SearchProvider::EverythingIpc;
    return request;
  }
  // One search against a stand-in that answers with `pieces`.
  Result<std::vector<SearchHit>> search(std::vector<std::string> pieces, const SearchRequest& asked,
                                        bool silent_after = false) {
    PipeStandIn standin(pipe(), {.pieces = std::move(pieces), .silent_after = silent_after});
    return search_everything_pipe(asked, pipe(), limits_);
  }
  std::string failure(std::vector<std::string> pieces, bool silent_after = false) {
    // Success is turned into a text too, so a case that wrongly succeeds shows up as a plain
    // mismatch instead of reading an error that is not there.
    const auto hits = search(std::move(pieces), request(), silent_after);
    return hits ? "no failure" : hits.error().text();
  }
  // Mimics the kernel's two files: comm ends in a newline, while cmdline holds NUL-separated
  // arguments without one and may be empty.
  void process(const std::string& pid, const std::string& comm, const std::string& cmdline) {
    const stdfs::path folder = stdfs::path(places_.proc_root) / pid;
    stdfs::create_directories(folder);
    test::write_file(folder / "comm", comm + "\n");
    test::write_file(folder / "cmdline", cmdline);
  }

  test::TempDir runtime_;
  // Files that hits point to live apart from the sockets and the process folder.
  test::TempDir data_;
  EverythingIpcPlaces places_;
  // Short waits keep the silent and busy tests quick. The 300 ms also appears in the text
  // DropsASilentPipe expects, so both must change together.
  EverythingLimits limits_{.pipe_silence = 300ms, .pipe_busy_pause = 10ms};
};

TEST(EverythingPipeProtocol, WritesLengthCodesAtEachBoundary) {
  const auto bytes = [](std::initializer_list<int> values) {
    std::string out;
    for (const int value : values) out.push_back(static_cast<char>(value));
    return out;
  };
  // Each longer form stores the count minus the first value that form can hold, high byte first.
  // 65'789 - 255 = 65'534 gives FF FF FE; one more would read FF FF FF, which instead announces
  // the four-byte form counting from 65'790. In the same way, four FF bytes there lead on to the
  // eight-byte form, which starts at 4'295'033'085.
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {0, bytes({0})},
      {254, bytes({0xFE})},
      {255, bytes({0xFF, 0, 0})},
      {65'789, bytes({0xFF, 0xFE, 0xFF})},
      {65'790, bytes({0xFF, 0xFF, 0xFF, 0, 0, 0, 0})},
      {4'295'033'084ull, bytes({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF})},
      {4'295'033'085ull, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& [count, code] : cases) {
    std::string out;
    write_pipe_length(out, count);
    EXPECT_EQ(out, code) << count;
  }
}

TEST_F(EverythingPipe, SendsTheSearchRequestByteForByte) {
  SearchRequest asked = request("abc");
  asked.path = "/d";
  asked.is_regex = true;
  // A reply without items is still a complete one, so the search succeeds and only the request is
  // under test.
  PipeReplyBody empty;
  PipeStandIn standin(pipe(), {.pieces = pipe_chunks(empty.bytes())});
  ASSERT_TRUE(search_everything_pipe(asked, pipe(), limits_));

  // The folder comes first, then the regex mark directly before the query: 12 bytes in all, so the
  // length code below is a single byte.
  const std::string query = "/d regex:abc";
  std::string payload;
  put_le<std::uint32_t>(payload, 0x4000 | 0x8);
  payload += pipe_length(query.size()) + query;
  put_le<std::uint64_t>(payload, 0);
  put_le<std::uint64_t>(payload, 500);
  // Two counted lists follow, each entry a property number and a zero: one entry for 240, then
  // three for 240, 2 and 8. The replies in the tests below carry path, size and attributes under
  // these numbers.
  payload += pipe_length(1);
  put_le<std::uint32_t>(payload, 240);
  put_le<std::uint32_t>(payload, 0);
  payload += pipe_length(3);
  for (const std::uint32_t property : {240u, 2u, 8u}) {
    put_le<std::uint32_t>(payload, property);
    put_le<std::uint32_t>(payload, 0);
  }
  std::string message;
  put_le<std::uint32_t>(message, 7);
  // The length covers the payload alone, not these 8 header bytes, so it can be written only once
  // the payload is complete. Here it is 67, and the whole message has 75 bytes.
  put_le<std::uint32_t>(message, static_cast<std::uint32_t>(payload.size()));
  ASSERT_EQ(standin.requests().size(), 1u);
  EXPECT_EQ(standin.requests()[0], message + payload);
}

// Texts whose lengths sit on the length code's boundaries, both ways.
TEST_F(EverythingPipe, ReadsAndWritesTextLengthsAtTheCodeBoundaries) {
  // On the reading side these are the last one-byte length, the first three-byte one and the first
  // seven-byte one. The query sent is one byte shorter, so it has 253, 254 and 65'789 bytes, the
  // last being the longest that fits the three-byte form.
  for (const std::size_t length : {254u, 255u, 65'790u}) {
    const std::string path = "/" + std::string(length - 1, 'a');
    PipeReplyBody body;
    body.columns = {{240, 0, 8}};
    body.item_count = 1;
    body.items = std::string(1, '\x01') + pipe_text_value(path);  // a folder: kept without metadata
    PipeStandIn standin(pipe(), {.pieces = pipe_chunks(body.bytes(), 1000)});
    const auto hits = search_everything_pipe(request(path.substr(1)), pipe(), limits_);
    ASSERT_TRUE(hits) << length << ": " << hits.error().text();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().path, path);
    const std::string sent = standin.requests().at(0);
    // The query's length code starts at byte 12, after the 8-byte message header and the 4 bytes
    // of flags.
    EXPECT_EQ(sent.substr(12, pipe_length(length - 1).size()), pipe_length(length - 1)) << length;
  }
}

// What the tool says comes first; each item's own metadata fills the rest.
// The same reply read whole and split into 3-byte chunks (inside values).
TEST_F(EverythingPipe, CompletesHitsFromTheReplyAndTheItems) {
  const stdfs::path data = data_.path();
  test::write_file(data / "small.txt", "12345");
  stdfs::create_directory(data / "sub");
  stdfs::create_directory(data / "attr-dir");
  // The values must follow the order and widths of the columns declared below: text, 8 bytes, 4
  // bytes. Only the leading flag byte belongs to no column.
  const auto item = [](int flags, const std::string& path, std::uint64_t size, std::uint32_t attributes) {
    std::string out(1, static_cast<char>(flags));
    out += pipe_text_value(path);
    put_le<std::uint64_t>(out, size);
    put_le<std::uint32_t>(out, attributes);
    return out;
  };
  PipeReplyBody body;
  body.pair_count = 2;
  // A column is property, flags and value type; types 8, 5 and 3 are text, a 64-bit and a 32-bit
  // number here.
  body.columns = {{240, 0, 8}, {2, 0, 5}, {8, 0, 3}};
  // Seven items are announced and four come back. The empty and the blank path are dropped, and
  // big.txt exceeds the size limit. The count ends the reading, so the trailing bytes do no harm.
  body.item_count = 7;
  body.items = item(0, (data / "small.txt").string(), 5, 0x20) +
               item(1, (data / "sub").string(), 4096, 0x10) +
               item(0, (data / "gone.txt").string(), 77, 0x1) +
               item(0, "", 1, 0) + item(0, " \t", 1, 0) +
               item(0, (data / "big.txt").string(), 10'000, 0) +
               item(0, (data / "attr-dir").string(), 0, 0x10) + "bytes after the last item";
  SearchRequest asked = request();
  // The folder "sub" reports exactly 4096 bytes, but folders are listed with size 0.
  asked.size_max = 4096;

  for (const std::size_t piece : {0u, 3u}) {
    const auto hits = search(pipe_chunks(body.bytes(), piece), asked);
    ASSERT_TRUE(hits) << piece << ": " << hits.error().text();
    std::vector<std::string> rows;
    for (const SearchHit& hit : *hits) {
      EXPECT_EQ(hit.provider, "everything-pipe");
      // The modification time comes from the disk, so only the file that no longer exists lacks
      // one. Its size 77 and its R (0x1) come from the reply and keep it in the list.
      EXPECT_EQ(hit.modified.empty(), hit.name == "gone.txt") << hit.name;
      rows.push_back(fmt::format("{}|{}|{}|{}|{}", hit.name, hit.path, hit.is_dir, hit.size, hit.attributes));
    }
    // attr-dir has no folder flag in its first byte, yet it counts as a folder: the reply gives it
    // attribute 0x10 and the disk holds a directory.
    const std::vector<std::string> expected{
        fmt::format("small.txt|{}/small.txt|false|5|A", data.string()),
        fmt::format("sub|{}/sub|true|0|", data.string()),
        fmt::format("gone.txt|{}/gone.txt|false|77|R", data.string()),
        fmt::format("attr-dir|{}/attr-dir|true|0|", data.string()),
    };
    EXPECT_EQ(rows, expected) << piece;
  }
}

// Sizes 4 bytes wide, text by the property flags whatever the type, values
// of other kinds or properties skipped, and no attribute or size column:
// those come from the item itself, or the item is left out.
TEST_F(EverythingPipe, ReadsNarrowSizesAndSkipsValuesItDoesNotUse) {
  const stdfs::path data = data_.path();
  test::write_file(data / ".hidden", "123456");
  PipeReplyBody body;
  body.wide = false;
  // Flag 0x1 makes the first column text although its type is 6; without the flag, type 6 is
  // refused as unsupported, as the broken replies below show. The unused columns stand between
  // path and attributes, so one skipped with the wrong width would shift everything after it.
  body.columns = {{240, 0x1, 6}, {2, 0, 3}, {77, 0, 11}, {78, 0, 7}, {79, 0, 16}, {80, 0, 19}, {8, 0, 8}};
  body.item_count = 3;
  const auto item = [](const std::string& path, std::uint32_t narrow_size) {
    std::string out(1, '\0');
    out += pipe_text_value(path);
    put_le<std::uint32_t>(out, narrow_size);  // property 2 as a 32-bit number: not a size
    put_le<std::uint32_t>(out, 123);          // type 11, 4 bytes in this reply
    put_le<std::uint64_t>(out, 0);            // type 7
    out += std::string(1, '\x02') + "ab";     // type 16
    put_le<std::uint16_t>(out, 3);
    out += "abc";                             // type 19
    out += pipe_text_value("R");                   // property 8 as text: not attributes
    return out;
  };
  // The numbers 999 and 1 must not become sizes: both .hidden rows get 6 from the disk, and the
  // same path listed twice stays twice. "gone" has no usable size in the reply and no file to ask,
  // so it is left out.
  body.items = item((data / ".hidden").string(), 999) + item((data / "gone").string(), 5) +
               item((data / ".hidden").string(), 1);
  SearchRequest asked = request();
  // Equal to the real size, so the lower bound is inclusive. Had the reported 1 been taken as the
  // size, the last item would be missing.
  asked.size_min = 6;
  const auto hits = search(pipe_chunks(body.bytes(), 5), asked);
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 2u);
  for (const SearchHit& hit : *hits) {
    EXPECT_EQ(hit.name, ".hidden");
    EXPECT_EQ(hit.size, 6u);
    EXPECT_EQ(hit.attributes, "H");
  }
}

TEST_F(EverythingPipe, FailsWithTheTextOfEachBrokenReply) {
  PipeReplyBody one_item;
  one_item.columns = {{240, 0, 8}};
  one_item.item_count = 1;
  one_item.items = std::string(1, '\x01') + pipe_text_value("/a");
  const std::string whole = one_item.bytes();

  PipeReplyBody huge_count;
  // The count alone has to be refused, since no item data follows it.
  huge_count.item_count = 1ull << 40;
  PipeReplyBody type_six;
  type_six.columns = {{240, 0, 6}};
  type_six.item_count = 1;
  // Just the flag byte, enough for the reader to move on to the value whose type it cannot read.
  type_six.items = std::string(1, '\0');
  std::string huge_length = whole.substr(0, 4 + 8 * 4);  // flags and sizes, then the pair count:
  huge_length += std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 7);
  put_le<std::uint64_t>(huge_length, ~0ull);  // beyond the 64-bit range once the offset is added
  // Announces one byte more than 64 MiB and sends no data, so the refusal rests on the chunk
  // header alone.
  std::string long_chunk;
  put_le<std::uint32_t>(long_chunk, 100);
  put_le<std::uint32_t>(long_chunk, (64u << 20) + 1);
  // Ten bytes announced and three sent before the connection ends. The text then says "response
  // data", whereas a connection that ends before any header says only "response".
  std::string cut_chunk;
  put_le<std::uint32_t>(cut_chunk, 200);
  put_le<std::uint32_t>(cut_chunk, 10);
  cut_chunk += "abc";

  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{pipe_chunk(400, "x")}, "Everything pipe rejected the search request."},
      {{pipe_chunk(401, "x")}, "Everything pipe search was cancelled."},
      {{pipe_chunk(404, "")}, "Everything pipe property was not found."},
      {{pipe_chunk(500, "x")}, "Everything pipe server ran out of memory."},
      {{pipe_chunk(501, "x")}, "Everything pipe command is not supported by this Everything build."},
      {{pipe_chunk(302, "x")}, "Unexpected Everything pipe response code 302"},
      {{pipe_chunk(100, "")}, "Everything pipe returned an empty response chunk."},
      {{pipe_chunk(200, whole.substr(0, whole.size() - 1))},
       "Everything pipe response ended before all result data was read."},
      {pipe_chunks(type_six.bytes()), "Everything pipe returned unsupported property value type 6"},
      {pipe_chunks(huge_count.bytes()), "Everything pipe returned a length too large for this build."},
      {pipe_chunks(huge_length), "Everything pipe returned a length too large for this build."},
      {{long_chunk}, "Everything pipe returned a length too large for this build."},
      {{}, "Failed to read Everything pipe response: Broken pipe (os error 32)"},
      {{cut_chunk}, "Failed to read Everything pipe response data: Broken pipe (os error 32)"},
  };
  for (const auto& [pieces, text] : cases) EXPECT_EQ(failure(pieces), text);
}

// A reply with a 60 MiB text announced (within the bound) but never sent:
// nothing is held for it before it arrives, and the silence ends the wait.
TEST_F(EverythingPipe, DropsASilentPipe) {
  const std::string expected =
      "Failed to read Everything pipe response: timed out after 300 ms without data; "
      "the connection was dropped";
  EXPECT_EQ(failure({}, /*silent_after=*/true), expected);
  std::string header;
  // Unlike a closed connection, silence gives the same text whether the header or the data is
  // awaited.
  put_le<std::uint32_t>(header, 200);
  put_le<std::uint32_t>(header, 60u << 20);
  EXPECT_EQ(failure({header + "abc"}, /*silent_after=*/true), expected);
}

TEST_F(EverythingPipe, AQueryWithoutTermsConnectsToNothing) {
  // Present only to count connections: without it, a search that did try to connect could not be
  // told apart.
  PipeStandIn standin(pipe(), {});
  SearchRequest asked = request(" ");
  asked.path = "DRIVES";
  const auto hits = search_everything_pipe(asked, pipe(), limits_);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  EXPECT_EQ(standin.connections(), 0);
}

// A pipe whose queue stays full is busy: five tries, then the next name
// (finding) or the failure (searching).
TEST_F(EverythingPipe, PassesOverABusyPipe) {
  // A queue that nobody empties refuses further connections with error 11, unlike a missing or
  // stale socket.
  PipeStandIn busy(pipe(), {}, /*accepting=*/false);
  busy.fill_queue();
  PipeStandIn next(pipe("Everything IPC (1.5a)"), {.read_request = false});
  EXPECT_EQ(find_everything_pipe(places_, limits_), pipe("Everything IPC (1.5a)"));
  // Searching uses the path it was given and does not move on to the free pipe beside it.
  const auto hits = search_everything_pipe(request(), pipe(), limits_);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().text(), fmt::format("Failed to open Everything 1.5 pipe {}: "
                                             "Resource temporarily unavailable (os error 11)",
                                             pipe()));
}

TEST_F(EverythingPipe, ReportsThePipeThatOpens) {
  PipeStandIn standin(pipe("Everything IPC (1.5)"), {.read_request = false});
  const auto status = probe_everything_ipc(places_, limits_);
  EXPECT_EQ(status.provider, SearchProvider::EverythingIpc);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.version, "Everything 1.5 named pipe");
  EXPECT_EQ(status.executable, pipe("Everything IPC (1.5)"));
  EXPECT_EQ(status.message, "Everything 1.5 pipe search available at " + pipe("Everything IPC (1.5)"));
}

TEST_F(EverythingPipe, ExplainsWhyNoIpcIsAvailable) {
  const auto message = [&] {
    const auto status = probe_everything_ipc(places_, limits_);
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.version, std::nullopt);
    EXPECT_EQ(status.executable, std::nullopt);
    return status.message.value_or("");
  };
  // The explicit length keeps the NUL and what follows; a plain literal would end at "/sbin/init".
  process("1", "systemd", std::string("/sbin/init\0splash", 17));
  process("40", "grep", std::string("grep\0everything.exe", 19));  // only the program's own name counts
  EXPECT_EQ(message(), "Everything IPC is unavailable. Start Everything and make sure the Lite build is "
                       "not being used. " + kWindowFailures);

  const std::string running =
      "Everything is running, but IPC is unavailable. If Everything is running as administrator, run "
      "Tarvex as administrator too or disable Everything's \"Run as administrator\" option. " +
      kWindowFailures;
  // Here comm names only the loader, so the match has to come from the first argument: its last
  // part after a backslash, in any letter case, with the 64 included.
  process("41", "wine-preloader", std::string("C:\\Program Files\\Everything\\EVERYTHING64.EXE\0-startup", 53));
  EXPECT_EQ(message(), running);
  // Removed so that the next process has to be recognised by comm alone, its command line being
  // empty.
  stdfs::remove_all(stdfs::path(places_.proc_root) / "41");
  process("42", "Everything.exe", "");
  EXPECT_EQ(message(), running);

  // A socket nobody listens on exists but cannot be opened.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = pipe("Everything IPC (1.5a)");
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(stale);
  // Process 42 is still there, so a pipe that exists but does not open takes precedence over the
  // message about a running program.
  EXPECT_EQ(message(), "Everything 1.5 pipe exists at " + path +
                           ", but Tarvex cannot open it for search. This usually means Everything is "
                           "elevated or the pipe ACL blocks this user. Window IPC is unavailable too: " +
                           kWindowFailures);
}

TEST_F(EverythingPipe, SearchingWithoutAPipeFailsWithTheWindowErrors) {
  const auto hits = search_everything_ipc(request(), places_, limits_);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().text(), "Everything IPC is unavailable: " + kWindowFailures);

  places_.runtime_dir.clear();  // no runtime folder: no pipe at all
  EXPECT_EQ(find_everything_pipe(places_, limits_), std::nullopt);
}

}  // namespace
}  // namespace tx::fs
