// Mutated calls and arguments, from a fixed seed, fed to the host's line
// reader, its request parsing, the argument reader and a few harmless
// commands. Nothing may crash or trip the sanitizers, every complete line is
// answered, and arguments kept packed read exactly as plain ones.
// TX_FUZZ_ITERATIONS sets how many inputs each test tries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "fuzz/mutator.h"
#include "json/arguments.h"
#include "json/json.h"
#include "main/in_process_host.h"
#include "main/line_io.h"
#include "records/checksum_records.h"
#include "records/queue_records.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fuzz {
namespace {

// Mutates a small corpus of JSON texts and checks the results against a simpler model: plain
// parsing for packed arguments, a find-based split for the line reader, and a count of non-blank
// lines for the whole host. Each test seeds its own generator, so a failing input comes back on
// the next run with the same settings. The iteration count means single texts in the first test.
// The other two spend it in batches of lines and round up to a whole batch, so 4000 gives 20 and 8
// runs.
std::size_t iterations() {
  if (const char* text = std::getenv("TX_FUZZ_ITERATIONS")) return std::strtoull(text, nullptr, 10);
  return 4000;
}

const std::vector<std::string>& argument_corpus() {
  // The keys match those in kReadings, so that an unspoiled text gives successful readings as well
  // as errors. The list is built once and also serves as the source of pieces that mutations
  // splice in.
  static const std::vector<std::string> corpus{
      R"({"path":"/a/b.txt","offset":0,"length":18446744073709551615})",
      R"({"content":[0,1,2,127,128,255],"path":"x.bin"})",
      R"({"content":[],"path":""})",
      R"({"paths":["/a","/b"],"limit":300})",
      R"({"operation":{"kind":"copy","sources":["/a"],"destination":"/b","profileId":"p",)"
      R"("permanentDelete":false,"skipExisting":true,"metadataPolicy":{"transferLabels":true,)"
      R"("transferTags":false,"approvedConflicts":[]},"metadataContext":{"k":[1,2]}}})",
      R"({"request":{"destination":"/m","results":[)"
      R"({"path":"/a","algorithm":"sha256","hash":"ab","size":3}]}})",
      R"({"intent":{"a":[1,[2,3]],"b":null,"c":"\u00e9\n"},"content":[3,4]})",
      R"({"content":["p","sha256","h",7]})",
  };
  return corpus;
}

// Calls the host can take from the corpus folder; the writes among them are
// refused by the grants the host runs with.
std::vector<std::string> host_corpus(const std::filesystem::path& folder) {
  // to_text adds the quotes and escapes, so the paths can be pasted into the calls below as
  // finished JSON strings.
  const std::string dir = json::to_text(folder.string());
  const std::string file = json::to_text((folder / "a.txt").string());
  std::vector<std::string> corpus{
      R"({"id":1,"cmd":"is_development_build"})",
      R"({"id":2,"cmd":"path_exists","args":{"path":)" + dir + "}}",
      R"({"id":3,"cmd":"read_text_file","args":{"path":)" + file + "}}",
      R"({"id":4,"cmd":"read_bytes_chunk","args":{"path":)" + file + R"(,"offset":1,"length":3}})",
      R"({"id":5,"cmd":"get_file_size","args":{"path":)" + file + R"(},"window":"main"})",
      R"({"id":6,"cmd":"read_directory","args":{"path":)" + dir + R"(,"limit":10}})",
      R"({"id":7,"cmd":"load_settings","args":{"key":"tx-panels"},"window":"viewer-1"})",
      R"({"id":8,"cmd":"expand_windows_path_input","args":{"path":"%HOME%\\x"}})",
      R"({"id":"nine","cmd":"read_binary_file","args":{"path":)" + file + "}}",
      R"({"id":[10],"cmd":"write_binary_file","args":{"path":)" + file + R"(,"content":[1,2,255]}})",
      R"({"id":11,"cmd":"delete_items","args":{"paths":[)" + dir + "]}}",
  };
  // The bare argument texts have no id or cmd, so the host also gets valid JSON that is not a
  // call.
  corpus.insert(corpus.end(), argument_corpus().begin(), argument_corpus().end());
  return corpus;
}

// The reading of one argument as its text, or the argument error.
template <class T, class C = json::Codec<T>>
std::string take(const json::Value& body, std::string_view key, bool optional) {
  // The call only points at the body, which must outlive it; here both last until the function
  // returns.
  const json::CallArguments call{.command = "fuzz_command", .body = &body};
  try {
    if (optional) {
      const auto value = json::optional_argument<T, C>(call, key);
      return value ? json::to_text<T, C>(*value) : "<none>";
    }
    return json::to_text<T, C>(json::required_argument<T, C>(call, key));
  } catch (const json::ArgumentError& error) {
    return std::string("error: ") + error.what();
  }
}

// Every take<T> has the same signature because results come back as text, so readings of unrelated
// types fit in one table.
struct Reading {
  std::string_view key;
  std::string (*take)(const json::Value&, std::string_view, bool);
};

// The content key is read as many types, most of which do not fit a list of bytes. A packed list
// has to fail on those with the same message as a plain one, and widen or convert in the same way
// where the type does fit.
const Reading kReadings[] = {
    {"path", &take<std::string>},
    {"content", &take<std::vector<std::uint8_t>>},
    {"content", &take<std::vector<std::uint64_t>>},
    {"content", &take<std::vector<std::int32_t>>},
    {"content", &take<std::vector<double>>},
    {"content", &take<std::vector<std::string>>},
    {"content", &take<std::pair<std::uint8_t, std::uint8_t>>},
    {"content", &take<records::ChecksumResult>},
    {"content", &take<std::map<std::string, std::uint8_t, std::less<>>>},
    {"content", &take<std::string>},
    {"content", &take<json::Value>},
    {"paths", &take<std::vector<std::string>>},
    {"offset", &take<std::uint64_t, json::UsizeCodec>},
    {"length", &take<std::uint64_t>},
    {"limit", &take<std::uint32_t>},
    {"operation", &take<records::QueuedFileOperation>},
    {"request", &take<records::SaveManifestRequest>},
    {"intent", &take<json::Value>},
};

TEST(HostInputFuzz, PackedArgumentsReadExactlyAsPlainOnes) {
  Random random(0x7A11'0001);
  const auto& corpus = argument_corpus();
  // A TX_FUZZ_ITERATIONS that is not a number reads as 0, and then no round runs.
  for (std::size_t round = 0; round < iterations(); ++round) {
    const std::string text = mutate(corpus[random.below(corpus.size())], corpus, random);
    std::optional<json::Value> plain, packed;
    std::string plain_error, packed_error;
    try {
      plain = json::parse_value(text);
    } catch (const json::Error& error) {
      plain_error = error.what();
    }
    try {
      json::TextReader reader(text);
      packed = json::read_call_arguments(reader);
      // finish() refuses text left after the value. By then packed already holds a value, so the
      // errors have to be compared before either result is used.
      reader.finish();
    } catch (const json::Error& error) {
      packed_error = error.what();
    }
    ASSERT_EQ(packed_error, plain_error) << text;
    // Both sides refused the text with the same message, so there is no value to compare.
    if (!plain) continue;
    // Converting back to a plain value undoes the packing, which covers the parts that no reading
    // below asks for.
    ASSERT_EQ(json::from_value<json::Value>(*packed), *plain) << text;
    for (const Reading& reading : kReadings) {
      for (const bool optional : {false, true}) {
        // Error texts are part of the comparison, so a packed argument may not even word its
        // refusal differently.
        ASSERT_EQ(reading.take(*packed, reading.key, optional), reading.take(*plain, reading.key, optional))
            << reading.key << " of " << text;
      }
    }
  }
}

// Each line of the input as the reader must give it: its text, or refused
// when longer than the bound.
std::vector<std::string> expected_lines(const std::string& input, std::size_t bound) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line feed does not start another line, while a last line without one counts: "a\n"
  // gives one line, and "a\n\nb" gives "a", an empty line and "b".
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(start, end - start);
    // The bound leaves out the line feed and is itself allowed: with 300, a line of 300 bytes
    // passes and one of 301 is refused.
    lines.push_back(line.size() > bound ? "<too long>" : line);
    start = end + 1;
  }
  return lines;
}

TEST(HostInputFuzz, TheLineReaderSplitsAtEveryLineFeedWhateverTheBytes) {
  // Small enough that the deep nesting and long byte lists of the mutator often exceed it, so
  // refused and accepted lines mix in one run.
  constexpr std::size_t kBound = 300;
  constexpr std::size_t kLinesPerRun = 200;
  Random random(0x7A11'0002);
  test::TempDir folder;
  const auto corpus = host_corpus(folder.path());
  for (std::size_t done = 0; done < iterations(); done += kLinesPerRun) {
    std::string input;
    for (std::size_t i = 0; i < kLinesPerRun; ++i) {
      input += mutate(corpus[random.below(corpus.size())], corpus, random);
      // About one text in ten runs into the next, which gives longer lines and sometimes an input
      // that ends without a line feed.
      if (!random.one_in(10)) input += '\n';
    }
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Pieces of every size, so that lines and line feeds fall on every
    // boundary of the reader's reads.
    std::thread writer([&, seed = random.next()] {
      // The writer has its own generator, because sharing random between threads would be a data
      // race. The seed is drawn before the thread starts, which keeps the run repeatable.
      Random sizes(seed);
      for (std::size_t at = 0; at < input.size();) {
        const std::size_t piece = std::min(input.size() - at, 1 + sizes.below(sizes.one_in(2) ? 16 : 4096));
        // A pipe holds only so much and write blocks when it is full, so writing must go on beside
        // the reading. A write may also take less than the piece, hence the advance by n.
        const ssize_t n = ::write(fds[1], input.data() + at, piece);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    std::vector<std::string> lines;
    {
      // The block ends the reader's life before its descriptor is closed below.
      host::LineReader reader(fds[0], kBound);
      while (auto line = reader.next()) {
        lines.push_back(line->status == host::LineStatus::Complete ? line->text : "<too long>");
      }
    }
    // The join must come before the ASSERT: leaving the function with a joinable thread would
    // terminate the whole test program.
    writer.join();
    ::close(fds[0]);
    ASSERT_EQ(lines, expected_lines(input, kBound));
  }
}

// Grants for the harmless commands alone: whatever the mutations make of a
// name, nothing that writes or deletes can run.
std::shared_ptr<const appcontext::PermissionContext> harmless_grants() {
  static const std::set<std::string, std::less<>> kHarmless{
      "is_development_build", "path_exists",   "get_file_size",  "read_text_file",
      "read_binary_file",     "read_bytes_chunk", "read_directory", "load_settings",
      "expand_windows_path_input", "get_secret_vault_status", "config_recovery_issues"};
  auto context = appcontext::build_permission_context();
  // Entries are only ever removed from the built context, so a listed name that it does not grant
  // stays refused. write_binary_file and delete_items occur in the corpus but not in the list, so
  // their calls test the refusal.
  std::erase_if(context.grants.allowed, [&](const auto& entry) { return !kHarmless.contains(entry.first); });
  return std::make_shared<const appcontext::PermissionContext>(std::move(context));
}

// Such lines get no reply and are left out of the expected count. An empty line is blank too, but
// one that holds a NUL byte is not.
bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

TEST(HostInputFuzz, EveryCompleteLineIsAnswered) {
  constexpr std::size_t kLinesPerRun = 500;
  constexpr std::string_view kCommands[] = {"path_exists",   "read_bytes_chunk",  "read_directory",
                                            "read_text_file", "write_binary_file", "load_settings",
                                            "get_file_size"};
  // Mostly the window that may call them.
  constexpr std::string_view kWindows[] = {"main", "main",     "main",   "main",
                                           "main", "viewer-1", "player", "nobody"};
  Random random(0x7A11'0003);
  test::TempDir folder;
  // The file has to exist with some content, or the reading commands would meet nothing but
  // errors.
  test::write_file(folder.path() / "a.txt", "some text\n");
  const auto corpus = host_corpus(folder.path());
  const auto grants = harmless_grants();
  for (std::size_t done = 0; done < iterations(); done += kLinesPerRun) {
    std::string input;
    for (std::size_t i = 0; i < kLinesPerRun; ++i) {
      if (random.one_in(2)) {
        input += mutate(corpus[random.below(corpus.size())], corpus, random);
      } else {
        // A well-formed call around arguments mutated at most once: these
        // get past the request and reach the commands.
        const auto& arguments = argument_corpus();
        const std::string& picked = arguments[random.below(arguments.size())];
        // Doubled braces are literal ones in the format, so a line begins like
        // {"id":3,"cmd":"path_exists". A third of the arguments stay unchanged; the rest get
        // exactly one mutation, as a limit of 1 leaves no other number of rounds.
        input += fmt::format(R"({{"id":{},"cmd":"{}","window":"{}","args":{}}})", i,
                             kCommands[random.below(std::size(kCommands))],
                             kWindows[random.below(std::size(kWindows))],
                             random.one_in(3) ? picked : mutate(picked, arguments, random, 1));
      }
      // Unlike in the line reader's test, every text gets its line feed, so no two calls merge and
      // the input ends with a complete line.
      input += '\n';
    }
    std::size_t complete_lines = 0;
    for (std::size_t start = 0; start < input.size();) {
      // This always finds a line feed, since the input ends with one. The lines are counted from
      // the input because a mutation can put line feeds inside a text, making more than 500.
      const std::size_t end = input.find('\n', start);
      if (!is_blank(std::string_view(input).substr(start, end - start))) ++complete_lines;
      start = end + 1;
    }

    const auto run = test::run_host_in_process(input, grants);
    ASSERT_EQ(run.exit_code, 0);
    std::size_t replies = 0;
    std::istringstream out(run.output);
    for (std::string line; std::getline(out, line);) {
      const auto reply = json::Value::parse(line);  // every line is valid JSON text
      // Events share the output with the replies and answer no line, so they are not counted.
      if (reply.contains("event")) continue;
      ASSERT_TRUE(reply.contains("id")) << line;
      // Comparing the two flags for inequality demands exactly one of them: a reply with both or
      // with neither fails.
      ASSERT_NE(reply.contains("ok"), reply.contains("err")) << line;
      ++replies;
    }
    // Only the number is compared, so the replies may come in any order.
    ASSERT_EQ(replies, complete_lines);
  }
}

}  // namespace
}  // namespace tx::fuzz
