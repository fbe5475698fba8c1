// Our readers against the tools everyone trusts, on files those tools make:
// EXIF fields against exiftool -n, audio and MP4 properties against ffprobe.
// A missing tool fails the test (scripts/setup installs them).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "json/json.h"
#include "media/audio_metadata.h"
#include "media/exif_fields.h"
#include "media/file_metadata.h"
#include "media/image_metadata.h"
#include "media/local_file_open.h"
#include "media/media_properties.h"
#include "media/video_metadata.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx::media {
namespace media_oracle_test {

// Looks in two fixed folders instead of PATH, /usr/bin first. ADD_FAILURE records the failure
// without leaving the test, so callers get an empty path and must check for it.
std::filesystem::path tool(const char* name) {
  for (const char* folder : {"/usr/bin", "/usr/local/bin"}) {
    const std::filesystem::path path = std::filesystem::path(folder) / name;
    if (std::filesystem::exists(path)) return path;
  }
  ADD_FAILURE() << name << " is missing: scripts/setup installs it";
  return {};
}

// Returns the tool's standard output, or an empty string if the tool is missing. A non-zero exit
// marks the test as failed, but whatever was printed is still returned.
std::string run_tool(const char* name, const std::vector<std::string>& args) {
  const auto path = tool(name);
  if (path.empty()) return {};
  const auto result = test::run_process(path, args, "", std::chrono::seconds(120));
  EXPECT_EQ(result.exit_code, 0) << name << ": " << result.err;
  return result.out;
}

// The -y flag overwrites an existing output without asking; a prompt would stall a run that has no
// one to answer it.
void make_with_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  run_tool("ffmpeg", all);
}

// Asks about the first audio stream and the container's duration. The packet count is there for
// raw AAC and needs -count_packets, which makes ffprobe read the whole stream. With no output the
// result is a null value, which callers test with is_object().
json::Value probe(const std::string& path) {
  const std::string out = run_tool("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                               "stream=sample_rate,channels,nb_read_packets:format=duration",
                                               "-count_packets", "-of", "json", path});
  return out.empty() ? json::Value() : json::Value::parse(out);
}

// Empty both when the file can't be opened and when its properties can't be read. The opened
// handle is moved into the reader.
std::optional<MediaProperties> properties_of(const std::string& path) {
  auto file = open_local_file_without_recall(path);
  if (!file) return std::nullopt;
  return read_media_properties(path, std::move(*file));
}

// Each file is made once and checked twice: first the raw properties against ffprobe, then the
// text fields the provider builds from the same file.
TEST(MediaOracles, AudioPropertiesMatchFfprobe) {
  test::TempDir folder;
  const struct {
    const char* name;
    // Output options added after the shared ones. ffmpeg uses the last value given for an option,
    // so the "-ac 1" of mono.mp3 overrides the shared "-ac 2".
    std::vector<std::string> codec;
    bool tagged;  // the container's own tag kind holds the three texts
  } cases[] = {
      {"song.mp3", {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3"}, true},
      {"song.flac", {"-c:a", "flac"}, true},
      {"song.ogg", {"-c:a", "libvorbis"}, true},
      {"song.m4a", {"-c:a", "aac", "-b:a", "96k"}, true},
      {"song.wav", {"-c:a", "pcm_s16le"}, false},  // RIFF INFO only: no ID3v2 tag
      {"song.aac", {"-c:a", "aac", "-f", "adts", "-write_id3v2", "1"}, true},
      {"mono.mp3", {"-ac", "1", "-ar", "22050", "-c:a", "libmp3lame"}, true},
  };
  for (const auto& c : cases) {
    const std::string path = (folder.path() / c.name).string();
    // At 65.4 seconds the text form has to carry into minutes and drop a fraction.
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=65.4",
                                     "-ac", "2", "-metadata", "artist=Ann", "-metadata", "title=Song",
                                     "-metadata", "album=Disc"};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.push_back(path);
    make_with_ffmpeg(args);
    const json::Value expected = probe(path);
    // Fatal, because the lines below index into the probe's result.
    ASSERT_TRUE(expected.is_object()) << c.name;
    const auto got = properties_of(path);
    ASSERT_TRUE(got) << c.name;
    const auto& stream = expected["streams"][0];
    // ffprobe writes durations, sample rates and packet counts as JSON strings but channels as a
    // number, hence the parsing here and the plain get<int>() for channels.
    double expected_seconds = std::stod(expected["format"]["duration"].get<std::string>());
    // For example, 2,817 packets of 1,024 samples at 44,100 Hz give 65.41 seconds.
    if (std::string_view(c.name).ends_with(".aac")) {
      // For a raw AAC stream ffprobe only estimates the duration from the
      // bitrate; its frame count (1,024 samples each) is exact.
      expected_seconds = std::stod(stream["nb_read_packets"].get<std::string>()) * 1024 /
                         std::stod(stream["sample_rate"].get<std::string>());
    }
    // The reader splits the duration into whole seconds and a nanosecond remainder; both are
    // needed to stay within the tolerance of 0.1 seconds.
    const double seconds = static_cast<double>(got->duration_seconds) + got->duration_nanoseconds / 1e9;
    EXPECT_NEAR(seconds, expected_seconds, 0.1) << c.name;
    EXPECT_EQ(got->sample_rate, std::stoul(stream["sample_rate"].get<std::string>())) << c.name;
    EXPECT_EQ(got->channels, stream["channels"].get<int>()) << c.name;
    // Every byte of the file, tags included, over the playing time.
    const double overall_kbps = static_cast<double>(std::filesystem::file_size(path)) * 8 / (expected_seconds * 1000);
    ASSERT_TRUE(got->overall_bitrate) << c.name;
    // Allows one per cent plus 1 kbps, so at 128 kbps a difference of up to 2.28 passes. The fixed
    // part leaves room for rounding to whole kbps at low rates.
    EXPECT_NEAR(*got->overall_bitrate, overall_kbps, overall_kbps * 0.01 + 1) << c.name;
    // Bit depth is checked for the two lossless files, where 16 bits per sample is a property of
    // the stored audio; lossy codecs have no such stored depth.
    if (std::string_view(c.name).ends_with(".flac") || std::string_view(c.name).ends_with(".wav")) {
      EXPECT_EQ(got->bit_depth, std::uint8_t{16}) << c.name;
    }

    const MetadataFieldMap fields = AudioTagMetadataProvider().read(path);
    // The cast drops the fraction, so the provider must truncate too: 65.4 seconds is "01:05".
    EXPECT_EQ(fields.at("duration"), media_duration_text(static_cast<std::uint64_t>(expected_seconds))) << c.name;
    EXPECT_TRUE(fields.contains("bitrate")) << c.name;
    // The WAV was given the same three texts, so this also checks that its INFO tags are left out
    // instead of reported.
    EXPECT_EQ(fields.contains("artist"), c.tagged) << c.name;
    if (c.tagged) {
      EXPECT_EQ(fields.at("artist"), "Ann") << c.name;
      EXPECT_EQ(fields.at("title"), "Song") << c.name;
      EXPECT_EQ(fields.at("album"), "Disc") << c.name;
    }
  }
}

// Only the first clip is compared with ffprobe; the others check which fields are left out.
TEST(MediaOracles, Mp4DurationsAndTheOtherVideoContainers) {
  test::TempDir folder;
  // Makes a small test-pattern video, with a sine tone as second input if audio is wanted, and
  // returns its path. -shortest ends the file with the shorter of the two inputs.
  const auto video = [&](const char* name, double seconds, bool audio) {
    const std::string path = (folder.path() / name).string();
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "testsrc=size=64x48:rate=10:duration=" + std::to_string(seconds)};
    if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=duration=" + std::to_string(seconds), "-c:a", "aac"});
    else args.push_back("-an");
    args.insert(args.end(), {"-c:v", "mpeg4", "-shortest", path});
    make_with_ffmpeg(args);
    return path;
  };
  const VideoMetadataProvider provider;
  // The upper-case extension checks that the container is recognised whatever the case; the format
  // field reads "MP4" either way.
  const std::string clip = video("clip.MP4", 63.2, true);
  const auto expected = probe(clip);
  const double expected_seconds = std::stod(expected["format"]["duration"].get<std::string>());
  const auto got = properties_of(clip);
  ASSERT_TRUE(got);
  EXPECT_NEAR(static_cast<double>(got->duration_seconds) + got->duration_nanoseconds / 1e9, expected_seconds, 0.1);
  const auto fields = provider.read(clip);
  // About 63.2 seconds is cut to 63, which gives "01:03".
  EXPECT_EQ(fields.at("duration"), media_duration_text(static_cast<std::uint64_t>(expected_seconds)));
  EXPECT_EQ(fields.at("format"), "MP4");
  EXPECT_TRUE(fields.contains("bitrate"));

  // Without an audio track there is no bitrate field, even though the video track has a rate of
  // its own.
  EXPECT_FALSE(provider.read(video("silent.mp4", 2, false)).contains("bitrate"));
  // 0.6 seconds truncates to zero whole seconds, and the field is then absent instead of "00:00".
  EXPECT_FALSE(provider.read(video("short.mp4", 0.6, true)).contains("duration"));
  // The comparison is on the whole map: for an MKV the provider gives the format and nothing else,
  // although the clip has both duration and audio.
  EXPECT_EQ(provider.read(video("clip.mkv", 2, true)), (MetadataFieldMap{{"format", "MKV"}}));
}

// Makes the same file in two folders, so the folder name is the one thing that differs. Where the
// path holds the decoded word the title is repaired; under "other" there is no evidence for
// Cyrillic and the tag stays as stored.
TEST(MediaOracles, Mp3TitleInCyrillicIsRepairedBesideItsFolder) {
  test::TempDir folder;
  const std::string latin = "\u00CC\u00E8\u00F0";  // "Мир" in windows-1251, read as Latin-1
  for (const char* sub : {"Мир", "other"}) {
    std::filesystem::create_directories(folder.path() / sub);
    make_with_ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame", "-id3v2_version", "3",
                      "-metadata", "title=" + latin, (folder.path() / sub / "song.mp3").string()});
  }
  EXPECT_EQ(AudioTagMetadataProvider().read((folder.path() / "Мир" / "song.mp3").string()).at("title"), "Мир");
  EXPECT_EQ(AudioTagMetadataProvider().read((folder.path() / "other" / "song.mp3").string()).at("title"), latin);
}

// exiftool writes known tags into three image formats and reads them back as numbers; the
// provider's texts are compared with those numbers after formatting.
TEST(MediaOracles, ExifFieldsMatchExiftool) {
  test::TempDir folder;
  for (const char* name : {"photo.jpg", "photo.png", "photo.webp"}) {
    const std::string path = (folder.path() / name).string();
    // A single frame is enough: the picture just has to carry the tags and a known size.
    make_with_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x24", "-frames:v", "1", path});
    // The # in -Orientation#= passes the raw EXIF value 6 instead of a description. References S
    // and W are stored apart from the unsigned coordinates, so the reader has to apply the sign
    // itself.
    run_tool("exiftool", {"-q", "-overwrite_original", "-Make=Canon", "-Model=EOS 5D", "-Software=fw 1.0",
                          "-DateTimeOriginal=2024:03:09 14:05:07", "-ExposureTime=0.004", "-FNumber=2.8",
                          "-FocalLength=50", "-ISO=400", "-ExposureCompensation=-0.33", "-Orientation#=6",
                          "-GPSLatitude=48.858233", "-GPSLatitudeRef=S", "-GPSLongitude=2.2945",
                          "-GPSLongitudeRef=W", "-GPSAltitude=123.4", "-GPSAltitudeRef=1", path});
    // -n prints plain numbers instead of formatted text. The Composite names give coordinates with
    // the reference already applied, so they come out signed.
    const std::string out = run_tool("exiftool", {"-n", "-j", "-Make", "-Model", "-Software", "-DateTimeOriginal",
                                                  "-ExposureTime", "-FNumber", "-FocalLength", "-ISO",
                                                  "-ExposureCompensation", "-Orientation", "-Composite:GPSLatitude",
                                                  "-Composite:GPSLongitude", "-Composite:GPSAltitude", path});
    ASSERT_FALSE(out.empty()) << name;
    // With -j exiftool prints an array with one object per file, so the first element is this
    // picture.
    const json::Value tool_values = json::Value::parse(out)[0];
    const auto number = [&](const char* key) { return tool_values[key].get<double>(); };
    const MetadataFieldMap fields = ImageMetadataProvider().read(path);
    // Built from what exiftool read back, not from the values passed in, so any rounding in the
    // stored fractions affects both sides alike. An exposure of 0.004 becomes "1/250 s", since 1 /
    // 0.004 is 250.
    const MetadataFieldMap expected = {
        {"camera_make", tool_values["Make"].get<std::string>()},
        {"camera_model", tool_values["Model"].get<std::string>()},
        {"software", tool_values["Software"].get<std::string>()},
        {"date_taken", tool_values["DateTimeOriginal"].get<std::string>()},
        {"exposure_time", "1/" + std::to_string(std::lround(1 / number("ExposureTime"))) + " s"},
        {"f_number", "f/" + format_trimmed_decimal(number("FNumber"), 1)},
        {"focal_length", format_trimmed_decimal(number("FocalLength"), 1) + " mm"},
        {"iso", std::to_string(tool_values["ISO"].get<int>())},
        {"exposure_bias", format_trimmed_decimal(number("ExposureCompensation"), 2) + " EV"},
        {"orientation", number("Orientation") == 6 ? "Rotated 90 clockwise" : "?"},
        {"gps_latitude", format_trimmed_decimal(number("GPSLatitude"), 6)},
        {"gps_longitude", format_trimmed_decimal(number("GPSLongitude"), 6)},
        {"gps_altitude", format_trimmed_decimal(number("GPSAltitude"), 1) + " m"},
    };
    // Fields are looked up one by one, so a missing field shows as "(absent)" with its name
    // instead of an exception ending the loop. Extra fields from the provider are allowed.
    for (const auto& [key, value] : expected) {
      const auto found = fields.find(key);
      EXPECT_EQ(found == fields.end() ? "(absent)" : found->second, value) << name << " " << key;
    }
    // A literal value beside the computed one, so a lost sign is caught even if the tool and our
    // reader agreed on it.
    EXPECT_EQ(fields.at("gps_latitude"), "-48.858233") << name;
    EXPECT_EQ(fields.at("dimensions"), "32x24") << name;
  }
}

}  // namespace media_oracle_test
}  // namespace tx::media
