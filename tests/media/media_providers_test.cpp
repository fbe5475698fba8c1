// The providers' own rules: MP3 tag repair, duration texts, NFO sidecars,
// the registry's extension rules and the folder content classes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <numeric>

#include <filesystem>
#include <fstream>
#include <string>

#include "media/audio_metadata.h"
#include "media/local_file_open.h"
#include "media/media_properties.h"
#include "media/media_request.h"
#include "media/video_metadata.h"
#include "media/file_metadata.h"
#include "media/nfo_metadata.h"
#include "platform/cloud_placeholder.h"
#include "test_support/temp_dir.h"

namespace tx::media {
namespace media_providers_test {

// Makes parent folders as needed and replaces any earlier content. The stream is a temporary that
// closes at the end of the statement, so the bytes are written before the caller reads the file.
void put_file(const std::filesystem::path& path, const std::string& bytes = {}) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The text is changed when the file is an MP3 by extension, in any case, and the windows-1251
// reading of the text occurs in the path, ignoring case. Two letters, as in "Ми", are too weak a
// match and stay as they are, and so does text that is already Cyrillic or plain ASCII.
TEST(Mp3TagRepair, CyrillicWhenThePathSaysSo) {
  const std::string latin = "\u00CC\u00E8\u00F0";  // the windows-1251 bytes of "Мир" read as Latin-1
  const struct {
    const char* path;
    std::string text;
    std::string expected;
  } cases[] = {
      {"/music/Мир/song.mp3", latin, "Мир"},
      {"/music/МИР live/song.MP3", latin, "Мир"},
      {"/music/other/song.mp3", latin, latin},
      {"/music/Мир/song.flac", latin, latin},
      {"/music/Ми/song.mp3", "\u00CC\u00E8", "\u00CC\u00E8"},
      {"/music/Мир/song.mp3", "Мир", "Мир"},
      {"/music/Мир/song.mp3", "plain", "plain"},
      {"/music/Мир/song", latin, latin},
      // 0x98 maps (to U+0098) in the WHATWG table: the text still decodes.
      {"/music/\u0098Мир/song.mp3", "\u0098" + latin, "\u0098Мир"},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_mp3_tag_text(c.path, c.text), c.expected) << c.path;
}

// A PCM WAV of `seconds` at 8 kHz, mono, 16 bits, with a RIFF INFO title
// (which is not the WAV's primary tag kind).
std::string pcm_wav(int seconds) {
  // Writes the low bytes of v first, as RIFF wants: le(8000, 4) gives 40 1F 00 00.
  const auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  // Silence at two bytes a sample: two seconds are 32,000 zero bytes.
  const std::string samples(static_cast<std::size_t>(seconds) * 8000 * 2, '\0');
  // The LIST size of 18 is "INFO" (4), the INAM header (8) and its text (6). The explicit length
  // keeps the closing zero byte in the text, which also makes its size even, so no padding byte is
  // needed.
  const std::string info = "LIST" + le(4 + 8 + 6, 4) + "INFO" + "INAM" + le(6, 4) + std::string("Title\0", 6);
  // The fmt chunk says format 1 (PCM), one channel, 8,000 samples and 16,000 bytes a second, two
  // bytes a frame, 16 bits. Those 16,000 bytes are the 128 kbps expected in the provider test.
  const std::string body = "WAVE" + std::string("fmt ") + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
                           le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(static_cast<std::uint32_t>(samples.size()), 4) +
                           samples + info;
  // The outer size counts everything after itself, starting with "WAVE".
  return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

// Each reading of the clock is a second after the one before: every gate
// after the reader's creation finds its deadline passed.
class RacingClock final : public operations::Clock {
 public:
  // Counts up on every call and never consults real time, so the expiry doesn't depend on the
  // speed of the machine.
  time_point read() const override { return time_point(std::chrono::seconds(++ticks_)); }

 private:
  // Mutable because read() is const in the interface.
  mutable std::int64_t ticks_ = 0;
};

TEST(AudioAndVideoProviders, PropertiesTheGateAndObsoleteRequests) {
  test::TempDir folder;
  const auto wav = (folder.path() / "tone.wav").string();
  put_file(wav, pcm_wav(2));
  // The whole map is compared, so a title taken from the INFO chunk would show up as an extra
  // entry.
  EXPECT_EQ(AudioTagMetadataProvider().read(wav),
            (MetadataFieldMap{{"duration", "00:02"}, {"bitrate", "128 kbps"}, {"sample_rate", "8000"}, {"channels", "1"}}))
      << "RIFF INFO is not the primary tag";

  // TagLib carries on past a refused read; the refusal still makes the answer absent.
  const RacingClock racing;
  auto file = open_local_file_without_recall(wav);
  ASSERT_TRUE(file);
  // The same file gave full properties just above, so the missing result here is due to the clock
  // alone.
  EXPECT_FALSE(read_media_properties(wav, std::move(*file), racing));

  const auto mp4 = (folder.path() / "clip.mp4").string();
  put_file(mp4, "not an mp4");
  std::stop_source request;
  // Stopped before the providers run, so they see a request that is already obsolete.
  request.request_stop();
  install_media_request_context(MediaRequestContext(request.get_token()), [&] {
    EXPECT_TRUE(AudioTagMetadataProvider().read(wav).empty());
    // The format survives even though the request is obsolete and the bytes are not MP4: it
    // follows from the extension, not from the content.
    EXPECT_EQ(VideoMetadataProvider().read(mp4), (MetadataFieldMap{{"format", "MP4"}}));
  });
  // All three hold a valid WAV, so the refusal comes from the name. The last extension decides:
  // "song.mp3.part" counts as .part, not .mp3.
  for (const char* name : {"song.mp3.part", "noextension", "song.xyz"}) {
    const auto path = (folder.path() / name).string();
    put_file(path, pcm_wav(1));
    auto handle = open_local_file_without_recall(path);
    ASSERT_TRUE(handle);
    EXPECT_FALSE(read_media_properties(path, std::move(*handle))) << name;
  }
  EXPECT_EQ(media_container_for_path("/a/song.MP3"), MediaContainer::Mpeg);
  EXPECT_EQ(media_container_for_path("/a/clip.MP4"), MediaContainer::Mp4);
}

// The minutes field just grows: 3,725 seconds are 62 minutes and 5 seconds, "62:05", and 6,000
// give "100:00" with three digits.
TEST(MediaDurationText, MinutesAreNeverFoldedIntoHours) {
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {{0, "00:00"}, {59, "00:59"}, {3725, "62:05"}, {6000, "100:00"}};
  for (const auto& c : cases) EXPECT_EQ(media_duration_text(c.seconds), c.text);
}

// The search is for the literal opening tag, so an attribute or another letter case means no
// match, and the first match wins even inside another element, as with "Saga". A CDATA wrapper is
// removed, entities are decoded and the ends trimmed. Decoding happens once: "&amp;lt;" becomes
// "&lt;" and not "<". Blank or unclosed elements count as absent.
TEST(NfoElementText, LiteralTagsOnly) {
  const struct {
    const char* text;
    const char* element;
    std::optional<std::string> expected;
  } cases[] = {
      {"<plot>  <![CDATA[Salt &amp; Pepper]]>  </plot>", "plot", "Salt & Pepper"},
      {"<plot>&amp;lt;</plot>", "plot", "&lt;"},
      {"<plot> </plot>", "plot", std::nullopt},
      {"<rating name=\"imdb\">7</rating>", "rating", std::nullopt},
      {"<Title>x</Title>", "title", std::nullopt},
      {"<genre>A</genre><genre>B</genre>", "genre", "A"},
      {"<set><title>Saga</title></set><title>Film</title>", "title", "Saga"},
      {"<plot>a <b>bold</b> &quot;q&quot; &apos;s&apos; &gt;</plot>", "plot", "a <b>bold</b> \"q\" 's' >"},
      {"<title>open", "title", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_nfo_tag_text(c.text, c.element), c.expected) << c.text;
}

// Sidecars are tried in order, the one with the video's own name first, and the first that yields
// a known element supplies every field; nothing is merged from the next.
TEST(NfoProvider, SidecarOrderActorsAndLimits) {
  test::TempDir folder;
  const auto dir = folder.path();
  put_file(dir / "Film.mkv");
  put_file(dir / "Film.nfo", "<movie><title>Own</title><year>2001</year></movie>");
  // The actor list tests its rules in one go: the block with no name is skipped, the second Ann is
  // a duplicate, and Cy's block is never closed. That leaves "Ann, Bob".
  put_file(dir / "movie.nfo",
           "<movie><title>Shared</title><actor><name>Ann</name></actor><actor><name>Bob</name></actor>"
           "<actor><role>x</role></actor><actor><name>Ann</name></actor><actor><name>Cy</name></movie>");
  put_file(dir / "clip.wmv");
  put_file(dir / "Other.mp4");
  put_file(dir / "Empty.MKV");
  // Well formed but with no element the provider knows, so the search must go on to movie.nfo.
  put_file(dir / "Empty.nfo", "<movie><unknown>x</unknown></movie>");

  const NfoMetadataProvider provider;
  // Film.nfo wins outright: the actors in movie.nfo don't appear here.
  EXPECT_EQ(provider.read((dir / "Film.mkv").string()),
            (MetadataFieldMap{{"title", "Own"}, {"year", "2001"}, {"has_nfo", "true"}, {"nfo_source", "Film.nfo"}}));
  const MetadataFieldMap shared = {
      {"title", "Shared"}, {"actor", "Ann, Bob"}, {"has_nfo", "true"}, {"nfo_source", "movie.nfo"}};
  EXPECT_EQ(provider.read((dir / "Other.mp4").string()), shared);
  EXPECT_EQ(provider.read((dir / "Empty.MKV").string()), shared) << "an element-less sidecar moves the search on";
  // movie.nfo lies beside this file too, so the empty result comes from the .wmv extension.
  EXPECT_TRUE(provider.read((dir / "clip.wmv").string()).empty());
  EXPECT_TRUE(provider.read("Film.mkv").empty()) << "no parent folder";

  // Actors alone still count; a sidecar above 1 MiB is passed over.
  test::TempDir other;
  put_file(other.path() / "a.flac");
  // The padding alone is 1,048,576 bytes, so the tags around it push the file just over the limit.
  // Both sidecars name the same actor; nfo_source is what shows which was read.
  put_file(other.path() / "a.nfo", "<x><actor><name>Solo</name></actor>" + std::string(1'048'576, ' ') + "</x>");
  put_file(other.path() / "info.nfo", "<x><actor><name>Solo</name></actor></x>");
  EXPECT_EQ(provider.read((other.path() / "a.flac").string()),
            (MetadataFieldMap{{"actor", "Solo"}, {"has_nfo", "true"}, {"nfo_source", "info.nfo"}}));
}

// Covers which paths reach a provider at all, then how the single and bulk readers treat the same
// files.
TEST(MetadataRegistry, ExtensionRulesAndTheOpeningGate) {
  test::TempDir folder;
  const auto dir = folder.path();
  // Shared by every video in the folder: if a refused .mp4 path got as far as the NFO provider,
  // this title would appear and the checks for an empty map would fail.
  put_file(dir / "movie.nfo", "<title>Beside</title>");
  put_file(dir / "clip.MP4", "not really an mp4");
  put_file(dir / ".png", "x");
  put_file(dir / "name.", "x");
  put_file(dir / "cloud.mp4", "x");
  std::filesystem::create_directories(dir / "folder.mp4");
  ::mkfifo((dir / "pipe.mp4").c_str(), 0600);

  const auto providers = build_metadata_providers();
  const auto fields = collect_file_metadata(providers, (dir / "clip.MP4").string());
  EXPECT_EQ(fields.at("format"), "MP4") << "upper-case extensions reach their provider";
  EXPECT_EQ(fields.at("title"), "Beside") << "the NFO provider runs after it";
  // A leading dot doesn't start an extension, and a trailing dot leaves an empty one; neither
  // reaches a provider.
  EXPECT_TRUE(collect_file_metadata(providers, (dir / ".png").string()).empty());
  EXPECT_TRUE(collect_file_metadata(providers, (dir / "name.").string()).empty());
  // Extension and NFO would both fit, but the path is a folder, not a regular file.
  EXPECT_TRUE(collect_file_metadata(providers, (dir / "folder.mp4").string()).empty());
  EXPECT_TRUE(collect_file_metadata(providers, (dir / "pipe.mp4").string()).empty()) << "a FIFO never blocks";

  const platform::XattrPlaceholderSource simulation;
  // Replaces the placeholder source while in scope, so files are judged by their extended
  // attribute from here to the end of the test.
  const platform::ScopedPlaceholderSource scoped(simulation);
  // Marks the file as offline; 7 is the length of the value without its closing zero. Fatal,
  // because without the attribute the checks below would test an ordinary file.
  ASSERT_EQ(::setxattr((dir / "cloud.mp4").c_str(), platform::XattrPlaceholderSource::kAttributeName, "offline", 7, 0), 0);
  EXPECT_TRUE(collect_file_metadata(providers, (dir / "cloud.mp4").string()).empty()) << "not even the NFO provider";
  // An offline file still gets a reply, limited to what is known without opening its content.
  const auto reply = read_file_metadata((dir / "cloud.mp4").string());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 3U) << "size, modified and created only";

  EXPECT_EQ(read_file_metadata((dir / "missing").string()).error().text(), kFileDoesNotExist);
  // Handed to the system as a C string, this path would end at the zero byte and name the existing
  // folder. It has to be reported as missing instead.
  EXPECT_EQ(read_file_metadata(dir.string() + std::string(1, '\0') + "x").error().text(), kFileDoesNotExist);
  EXPECT_EQ(read_file_metadata((dir / "folder.mp4").string())->at("size"), "0");
  // Of the four paths, the clip alone gets an entry. The missing file, the name without an
  // extension and the offline file are left out without failing the whole call.
  const auto bulk = read_bulk_metadata({(dir / "clip.MP4").string(), (dir / "missing").string(),
                                        (dir / "name.").string(), (dir / "cloud.mp4").string()});
  ASSERT_EQ(bulk.size(), 1U);
  EXPECT_TRUE(bulk.contains((dir / "clip.MP4").string()));
  EXPECT_TRUE(read_bulk_metadata({}).empty());
}

// Lists a fixed sequence of entries (name and d_type) in place of the
// folder's own, in one read per `per_read` entries; reads listed in
// `failing_reads` fail.
class ScriptedFolder final : public platform::ItemFileSystem {
 public:
  ScriptedFolder(std::vector<std::pair<std::string, unsigned char>> entries, std::size_t per_read,
                 std::vector<int> failing_reads = {})
      : entries_(std::move(entries)), per_read_(per_read), failing_reads_(std::move(failing_reads)) {}

  // Ignores the descriptor and plays the script into the caller's buffer as packed dirent64
  // records. A return of 0 with got at zero is the end of the listing.
  int read_directory(int, std::span<char> buffer, std::size_t& got) const override {
    const int read = reads_++;
    // Fails before next_ moves, so a failed read loses no entries: the next good read continues
    // where the last one stopped.
    if (std::find(failing_reads_.begin(), failing_reads_.end(), read) != failing_reads_.end()) return EIO;
    got = 0;
    for (std::size_t n = 0; n < per_read_ && next_ < entries_.size(); ++n, ++next_) {
      const auto& [name, type] = entries_[next_];
      // Rounded up to a multiple of 8, so each following record is aligned. With the name at
      // offset 19, "a.jpg" needs 19 + 5 + 1 = 25 bytes and takes 32.
      const std::size_t length = (offsetof(struct ::dirent64, d_name) + name.size() + 1 + 7) / 8 * 8;
      auto* entry = reinterpret_cast<struct ::dirent64*>(buffer.data() + got);
      std::memset(entry, 0, length);
      // The reader steps from one record to the next by this length, so it must be the rounded
      // one.
      entry->d_reclen = static_cast<unsigned short>(length);
      entry->d_type = type;
      std::memcpy(entry->d_name, name.c_str(), name.size() + 1);
      got += length;
    }
    return 0;
  }

 private:
  std::vector<std::pair<std::string, unsigned char>> entries_;
  std::size_t per_read_;
  std::vector<int> failing_reads_;
  // Position in the script, kept across reads. An instance is used up by one listing, so every
  // check builds a new one.
  mutable std::size_t next_ = 0;
  mutable int reads_ = 0;
};

// Gives every name the type of a regular file, the type that counts toward a content class.
std::vector<std::pair<std::string, unsigned char>> named_files(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (const auto& name : names) entries.emplace_back(name, DT_REG);
  return entries;
}

// The first part uses real folders for the share each class needs: one of two or two of three is
// enough, two of five is not. The second part scripts the listing, because the limit of fifty
// depends on an entry order that a real folder doesn't guarantee.
TEST(DirectoryContentType, ThresholdsAndTheFiftyReads) {
  const struct {
    const char* label;
    std::vector<std::string> files;
    const char* expected;
  } cases[] = {
      {"empty", {}, "generic"},
      {"one JPEG", {"a.jpg"}, "images"},
      {"images tested first", {"a.JPG", "b.mp4"}, "images"},
      {"two of five is not above two", {"a.png", "b.png", "c.txt", "d.txt", "e.txt"}, "generic"},
      {"three of five", {"a.png", "b.png", "c.png", "d.txt", "e.txt"}, "images"},
      {"aac and wmv count toward no class", {"a.aac", "b.wmv", "c.wmv"}, "generic"},
      {"code", {"main.cpp", "lib.rs", "x.txt"}, "code"},
      {"audio", {"a.flac", "b.mp3", "c.txt"}, "audio"},
      {"videos", {"a.mkv", "b.txt"}, "videos"},
      {"dot-names have no extension", {".png", "x.txt"}, "generic"},
  };
  for (const auto& c : cases) {
    test::TempDir folder;
    for (const auto& name : c.files) put_file(folder.path() / name);
    EXPECT_EQ(classify_directory_content(folder.path().string()), c.expected) << c.label;
  }

  // Has to exist so that it can be opened; its own content is ignored while a ScriptedFolder
  // supplies the entries.
  test::TempDir folder;
  std::vector<std::pair<std::string, unsigned char>> entries;
  // The 49 folders and the link make fifty entries, which puts the pictures at 51 and 52. Seven
  // entries per read shows that entries are counted, not calls.
  for (int i = 0; i < 49; ++i) entries.emplace_back("d" + std::to_string(i), DT_DIR);
  // A link is not counted as a picture despite its name, but it does use up one of the fifty.
  entries.emplace_back("link.jpg", DT_LNK);
  for (const auto& file : named_files({"a.jpg", "b.jpg"})) entries.push_back(file);
  EXPECT_EQ(classify_directory_content(folder.path().string(), ScriptedFolder(entries, 7)), "generic")
      << "fifty folders and links first hide the pictures";
  // With one folder fewer, a.jpg is the fiftieth entry and b.jpg is still out of reach. One
  // picture among one counted file makes the class "images".
  entries.erase(entries.begin());
  EXPECT_EQ(classify_directory_content(folder.path().string(), ScriptedFolder(entries, 7)), "images")
      << "one read to spare";
  // Reads 0 to 2 fail and read 3 delivers a.jpg, so an error doesn't end the listing.
  EXPECT_EQ(classify_directory_content(folder.path().string(),
                                       ScriptedFolder(named_files({"a.jpg"}), 1, {0, 1, 2})),
            "images")
      << "failed reads are passed over";
  // Holds 0 to 49, so every read within the limit fails and a.jpg would arrive with the
  // fifty-first.
  std::vector<int> all_fail(50);
  std::iota(all_fail.begin(), all_fail.end(), 0);
  EXPECT_EQ(classify_directory_content(folder.path().string(), ScriptedFolder(named_files({"a.jpg"}), 1, all_fail)),
            "generic")
      << "each failed read uses one of the fifty";

  put_file(folder.path() / "a.jpg");
  // A path that is not a folder, or doesn't exist, gets the neutral class instead of an error,
  // even when its own name is a picture's.
  EXPECT_EQ(classify_directory_content((folder.path() / "a.jpg").string()), "generic") << "a file";
  EXPECT_EQ(classify_directory_content((folder.path() / "missing").string()), "generic");
}

}  // namespace media_providers_test
}  // namespace tx::media
