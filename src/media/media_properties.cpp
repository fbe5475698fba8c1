// TagLib reads every container here except raw AAC, through a stream that
// sends each read and seek through the gate. TagLib swallows I/O errors and
// carries on with what it got, so the stream remembers a refusal and the
// whole answer is then absent.
#include "media/media_properties.h"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "media/media_path.h"

namespace tx::media {
namespace {

constexpr std::size_t kStreamBufferSize = 8'192;

// TagLib's view of a gated file, with an 8 KiB read-ahead buffer: bytes the
// buffer reads count against the budget when they come off the file.
class GatedTagStream final : public TagLib::IOStream {
 public:
  GatedTagStream(BudgetedMediaReader& reader, std::string name) : reader_(reader), name_(std::move(name)) {}

  bool tripped() const { return tripped_; }

  TagLib::FileName name() const override { return name_.c_str(); }

  // Serves a request from the buffer and refills whenever position_ lies outside it, so one
  // request may span several fills. With 8192 bytes buffered from offset 0 and position_ at 8000,
  // a request for 500 takes 192 bytes, refills at 8192 and takes the other 308. A short result
  // means the end of the file or a trip; tripped() tells which.
  TagLib::ByteVector readBlock(unsigned long length) override {
    TagLib::ByteVector out;
    while (length > 0 && !tripped_) {
      if (position_ >= buffer_start_ && position_ < buffer_start_ + buffer_.size()) {
        const std::size_t at = static_cast<std::size_t>(position_ - buffer_start_);
        const std::size_t take = std::min<std::size_t>(length, buffer_.size() - at);
        out.append(TagLib::ByteVector(buffer_.data() + at, static_cast<unsigned int>(take)));
        position_ += take;
        length -= take;
        continue;
      }
      if (!fill()) break;
    }
    return out;
  }

  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  void truncate(long) override {}

  // Moves only the logical position; the file itself follows at the next fill. Seeking from the
  // end is the exception, as length() may have to seek the file and can trip. A negative target
  // leaves the position as it was, and one past the end is accepted and reads as empty.
  void seek(long offset, Position whence) override {
    std::int64_t target = offset;
    if (whence == Current) target += static_cast<std::int64_t>(position_);
    if (whence == End) target += length();
    if (target < 0 || tripped_) return;
    position_ = static_cast<std::uint64_t>(target);
  }

  long tell() const override { return static_cast<long>(position_); }

  long length() override {
    if (!length_) {
      // Position, end, back: each a gated seek of the file itself.
      auto here = reader_.seek(0, SEEK_CUR);
      auto end = here ? reader_.seek(0, SEEK_END) : here;
      // The seek back restores the offset that file_position_ records; without it the next
      // seek_file could skip a seek it needs. It is left out when the file already stood at its
      // end.
      if (!end || (*end != *here && !reader_.seek(static_cast<std::int64_t>(*here), SEEK_SET))) {
        tripped_ = true;
        return 0;
      }
      length_ = *end;
    }
    return static_cast<long>(*length_);
  }

  // Exactly `count` bytes at `offset` read straight from the file, past the
  // buffer: walks that seek over most of a file pay only for the headers.
  std::optional<std::string> read_direct(std::uint64_t offset, std::size_t count) {
    if (tripped_ || !seek_file(offset)) return std::nullopt;
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    // A read may deliver fewer bytes than asked, so the loop goes on until the count is reached,
    // and an interrupted read is repeated.
    while (filled < count) {
      auto got = reader_.read(std::span(bytes.data() + filled, count - filled));
      if (!got) {
        if (got.error().os_code() == EINTR) continue;
        tripped_ = true;
        return std::nullopt;
      }
      // The file ended before `count` bytes. This does not trip the stream, which lets read_adts
      // tell a short file from a refused read.
      if (*got == 0) return std::nullopt;
      filled += *got;
      file_position_ += *got;
    }
    return bytes;
  }

 private:
  // Skips the system call and its pass through the gate when the file already stands at `offset`,
  // so sequential reads need no seeks. file_position_ must therefore follow every read and seek
  // made on the file.
  bool seek_file(std::uint64_t offset) {
    if (file_position_ == offset) return true;
    auto moved = reader_.seek(static_cast<std::int64_t>(offset), SEEK_SET);
    if (!moved) {
      tripped_ = true;
      return false;
    }
    file_position_ = *moved;
    return true;
  }

  // Reads the buffer at the current position; false at the end or on a failure.
  bool fill() {
    if (!seek_file(position_)) return false;
    // An earlier short read may have shrunk the buffer, so it is brought back to full size before
    // reading.
    buffer_.resize(kStreamBufferSize);
    for (;;) {
      auto got = reader_.read(std::span(buffer_.data(), buffer_.size()));
      if (!got) {
        if (got.error().os_code() == EINTR) continue;
        tripped_ = true;
        buffer_.clear();
        return false;
      }
      // Keeps just the bytes that arrived. At the end of the file the buffer becomes empty and the
      // false result ends the loop in readBlock.
      buffer_.resize(*got);
      buffer_start_ = position_;
      file_position_ += *got;
      return *got > 0;
    }
  }

  // Borrowed, so the reader must outlive the stream.
  BudgetedMediaReader& reader_;
  std::string name_;
  // Stays set once a file operation fails or is refused; later reads then stop, and the readers
  // below drop their answer.
  bool tripped_ = false;
  // position_ is where TagLib believes it is, file_position_ where the descriptor really stands.
  // They part through read-ahead: after a first 100-byte read of a large file they can be 100 and
  // 8192.
  std::uint64_t position_ = 0;
  std::uint64_t file_position_ = 0;
  std::vector<char> buffer_;
  std::uint64_t buffer_start_ = 0;
  std::optional<std::uint64_t> length_;
};

// A key can hold several values; the first is taken and converted to UTF-8. A missing key and an
// empty list both give none.
std::optional<std::string> first_property(const TagLib::PropertyMap& properties, const char* key) {
  const auto found = properties.find(key);
  if (found == properties.end() || found->second.isEmpty()) return std::nullopt;
  return found->second.front().to8Bit(true);
}

MediaTagTexts tag_texts(const TagLib::Tag& tag) {
  const TagLib::PropertyMap properties = tag.properties();
  return {first_property(properties, "ARTIST"), first_property(properties, "TITLE"),
          first_property(properties, "ALBUM")};
}

// TagLib can hand out a tag object even where the file holds no such tag, so `present` decides.
// Without it such a file would report a tag with no texts instead of no tag.
std::optional<MediaTagTexts> texts_of(const TagLib::Tag* tag, bool present) {
  if (!present || tag == nullptr) return std::nullopt;
  return tag_texts(*tag);
}

void take_audio_properties(const TagLib::AudioProperties* audio, MediaProperties& out) {
  // A negative length becomes 0 before the unsigned cast. The rest is split into whole seconds and
  // a remainder: 61,234 ms gives 61 s and 234,000,000 ns.
  const auto milliseconds = static_cast<std::uint64_t>(std::max(audio->lengthInMilliseconds(), 0));
  out.duration_seconds = milliseconds / 1000;
  out.duration_nanoseconds = static_cast<std::uint32_t>(milliseconds % 1000) * 1'000'000;
  // TagLib answers zeros for a file without an audio stream (a silent MP4):
  // that is no bitrate, not a bitrate of 0.
  const bool has_audio_stream = audio->sampleRate() > 0 || audio->bitrate() > 0;
  if (has_audio_stream) out.audio_bitrate = static_cast<std::uint32_t>(std::max(audio->bitrate(), 0));
  if (audio->sampleRate() > 0) out.sample_rate = static_cast<std::uint32_t>(audio->sampleRate());
  if (audio->channels() > 0) out.channels = static_cast<std::uint8_t>(audio->channels());
}

// Every byte of the file over the playing time; TagLib has already asked
// for the length, so this costs no further read.
void take_overall_bitrate(GatedTagStream& stream, MediaProperties& out) {
  const std::uint64_t milliseconds = out.duration_seconds * 1000 + out.duration_nanoseconds / 1'000'000;
  const auto bytes = static_cast<std::uint64_t>(std::max(stream.length(), 0L));
  // Without a playing time the division below would be by zero, so the bitrate stays unset.
  if (milliseconds == 0 || bytes == 0) return;
  // Bits per millisecond are the same as kbit/s: 4,000,000 bytes over 200,000 ms give 32,000,000 /
  // 200,000 = 160. Larger results are capped at what the field holds.
  out.overall_bitrate = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes * 8 / milliseconds, UINT32_MAX));
}

// Opens the container with TagLib and takes what the callers use.
template <class File>
std::optional<MediaProperties> read_with_taglib(GatedTagStream& stream, MediaContainer container,
                                                auto&& primary_tag, auto&&... file_arguments) {
  // TagLib parses the file inside this constructor, so a refusal already shows in tripped() on the
  // next line. The File does not own the stream, which stays with the caller.
  File file(&stream, file_arguments...);
  if (stream.tripped() || !file.isValid() || file.audioProperties() == nullptr) return std::nullopt;
  MediaProperties out;
  out.container = container;
  take_audio_properties(file.audioProperties(), out);
  // Not every TagLib properties class has bitsPerSample, so the template takes the bit depth just
  // where the call compiles.
  if constexpr (requires { file.audioProperties()->bitsPerSample(); }) {
    const int bits = file.audioProperties()->bitsPerSample();
    // Zero says nothing about the depth and larger values do not fit the field, so both leave it
    // unset.
    if (bits > 0 && bits <= 255) out.bit_depth = static_cast<std::uint8_t>(bits);
  }
  take_overall_bitrate(stream, out);
  out.primary_tag = primary_tag(file);
  // Checked a second time because the steps after opening can reach the file too, for example
  // through length(). A trip there discards the values already gathered.
  if (stream.tripped()) return std::nullopt;
  return out;
}

// ---- Raw AAC (ADTS): TagLib has no reader for it. ----

constexpr std::array<std::uint32_t, 13> kAdtsSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                            22050, 16000, 12000, 11025, 8000,  7350};
constexpr std::size_t kAdtsJunkLimit = 1'024;
constexpr std::uint32_t kAdtsSamplesPerBlock = 1'024;

// A file object that only lets TagLib's ID3v2 reader at the stream.
class Id3OnlyFile final : public TagLib::File {
 public:
  // TagLib's ID3v2 tag reads through a TagLib::File, so this class offers one without parsing
  // audio. The overrides are stubs for the pure virtual methods of the base.
  explicit Id3OnlyFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
  TagLib::Tag* tag() const override { return nullptr; }
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override { return false; }
};

// One parsed frame header: frame_length counts the header bytes as well, and blocks is the number
// of raw data blocks in the frame.
struct AdtsHeader {
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  std::uint32_t frame_length = 0;
  std::uint32_t blocks = 0;
};

std::optional<AdtsHeader> parse_adts_header(std::string_view bytes) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  // The mask tests the last four sync bits and the two layer bits, which must be zero, and ignores
  // the version and checksum bits. 0xF1 and 0xF9 therefore pass, while 0xFB of an MP3 frame does
  // not.
  if (bytes.size() < 7 || b(0) != 0xFF || (b(1) & 0xF6) != 0xF0) return std::nullopt;
  const std::uint32_t rate_index = (b(2) >> 2) & 0x0F;
  // The four-bit index can reach 15 but the table has 13 rates, so this check also guards the
  // lookup.
  if (rate_index >= kAdtsSampleRates.size()) return std::nullopt;
  AdtsHeader header;
  header.sample_rate = kAdtsSampleRates[rate_index];
  const std::uint32_t configuration = ((b(2) & 0x01) << 2) | (b(3) >> 6);
  // Configuration 7 means eight channels; lower values equal their channel count. 0 gives no count
  // here, and read_adts then leaves the channels unset.
  header.channels = static_cast<std::uint8_t>(configuration == 7 ? 8 : configuration);
  // Thirteen bits spread over three bytes. With low bits 0 in byte 3, 0x2E in byte 4 and 0x7F in
  // byte 5 the length is 368 + 3 = 371.
  header.frame_length = ((b(3) & 0x03u) << 11) | (static_cast<std::uint32_t>(b(4)) << 3) | (b(5) >> 5);
  // The field stores the number of blocks less one, so 0 means a single block.
  header.blocks = (b(6) & 0x03u) + 1;
  // A frame cannot be shorter than its header. This also keeps the walk in read_adts moving, since
  // a length of 0 would make it read the same header forever.
  if (header.frame_length < 7) return std::nullopt;
  return header;
}

// Passes over a leading ID3v2 tag, searches for the first frame header, then hops from header to
// header by frame length while adding up bytes and samples. Time and bitrate follow from those
// sums, so the walk must finish before they are computed.
std::optional<MediaProperties> read_adts(GatedTagStream& stream) {
  MediaProperties out;
  out.container = MediaContainer::Aac;
  std::uint64_t position = 0;
  const auto head = stream.read_direct(0, 10);
  // A file of fewer than ten bytes also gives no head but goes on; only a trip ends the reading
  // here.
  if (!head && stream.tripped()) return std::nullopt;
  if (head && head->starts_with("ID3")) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>((*head)[i])); };
    // Each size byte carries seven bits: 0, 0, 2, 1 means 2 * 128 + 1 = 257. The size leaves out
    // the ten-byte header, so audio is looked for from 267, or from 277 when the flag announces a
    // ten-byte footer.
    const std::uint32_t size = (b(6) << 21) | (b(7) << 14) | (b(8) << 7) | b(9);
    position = 10 + size + (((b(5) & 0x10) != 0) ? 10 : 0);
    Id3OnlyFile file(&stream);
    TagLib::ID3v2::Tag tag(&file, 0);
    if (stream.tripped()) return std::nullopt;
    out.primary_tag = tag_texts(tag);
  }
  // The first frame header may follow a little junk.
  std::optional<AdtsHeader> first;
  // The seven extra bytes let a header that starts after the full 1,024 bytes of junk still be
  // read whole.
  const auto window = stream.read_direct(position, kAdtsJunkLimit + 7);
  if (stream.tripped()) return std::nullopt;
  const std::string_view search = window ? std::string_view(*window) : std::string_view{};
  for (std::size_t skip = 0; skip + 7 <= search.size() && !first; ++skip) {
    // Turns the offset within the window into an offset in the file, where the walk below starts.
    if ((first = parse_adts_header(search.substr(skip, 7)))) position += skip;
  }
  if (!first) {
    // A file shorter than the window: look through what there is.
    const auto length = static_cast<std::uint64_t>(stream.length());
    // The size in the tag may point to or beyond the end of the file; the check also keeps the
    // subtraction below from wrapping.
    if (stream.tripped() || length <= position) return std::nullopt;
    const auto rest = stream.read_direct(position, static_cast<std::size_t>(std::min<std::uint64_t>(length - position, kAdtsJunkLimit + 7)));
    if (!rest) return std::nullopt;
    for (std::size_t skip = 0; skip + 7 <= rest->size() && !first; ++skip) {
      if ((first = parse_adts_header(std::string_view(*rest).substr(skip, 7)))) position += skip;
    }
    if (!first) return std::nullopt;
  }
  std::uint64_t frame_bytes = 0;
  std::uint64_t samples = 0;
  for (;;) {
    const auto bytes = stream.read_direct(position, 7);
    // A refusal in the middle of the walk gives no answer at all, since the sums so far would
    // report too short a time.
    if (stream.tripped()) return std::nullopt;
    const auto header = bytes ? parse_adts_header(*bytes) : std::nullopt;
    // The end of the file, bytes that are no header and a change of sample rate all end the walk,
    // and the frames counted so far stand. The rate must not change because a single one turns the
    // samples into time.
    if (!header || header->sample_rate != first->sample_rate) break;
    frame_bytes += header->frame_length;
    samples += static_cast<std::uint64_t>(header->blocks) * kAdtsSamplesPerBlock;
    position += header->frame_length;
  }
  out.sample_rate = first->sample_rate;
  if (first->channels > 0) out.channels = first->channels;
  // For example, 375 single-block frames at 48,000 Hz hold 384,000 samples, which is 8 s. If they
  // total 128,000 bytes, the bitrate below is 1,024,000 * 48,000 / 384,000 / 1000 = 128 kbit/s.
  const std::uint64_t nanoseconds = samples * 1'000'000'000ULL / first->sample_rate;
  out.duration_seconds = nanoseconds / 1'000'000'000ULL;
  out.duration_nanoseconds = static_cast<std::uint32_t>(nanoseconds % 1'000'000'000ULL);
  if (samples > 0) {
    out.audio_bitrate = static_cast<std::uint32_t>(frame_bytes * 8 * first->sample_rate / samples / 1000);
  }
  take_overall_bitrate(stream, out);
  return out;
}

}  // namespace

std::optional<MediaContainer> media_container_for_path(std::string_view path) {
  const auto extension = ascii_lowercase_path_extension(path);
  if (!extension) return std::nullopt;
  // Names must be in lower case, because the extension is lowered before the comparison.
  static constexpr std::pair<std::string_view, MediaContainer> kTable[] = {
      {"aac", MediaContainer::Aac},        {"aiff", MediaContainer::Aiff},      {"aif", MediaContainer::Aiff},
      {"aifc", MediaContainer::Aiff},      {"afc", MediaContainer::Aiff},       {"ape", MediaContainer::Ape},
      {"flac", MediaContainer::Flac},      {"mp3", MediaContainer::Mpeg},       {"mp2", MediaContainer::Mpeg},
      {"mp1", MediaContainer::Mpeg},       {"mp4", MediaContainer::Mp4},        {"m4a", MediaContainer::Mp4},
      {"m4b", MediaContainer::Mp4},        {"m4p", MediaContainer::Mp4},        {"m4r", MediaContainer::Mp4},
      {"m4v", MediaContainer::Mp4},        {"3gp", MediaContainer::Mp4},        {"mpc", MediaContainer::Musepack},
      {"mp+", MediaContainer::Musepack},   {"mpp", MediaContainer::Musepack},   {"opus", MediaContainer::OggOpus},
      {"ogg", MediaContainer::OggVorbis},  {"spx", MediaContainer::OggSpeex},   {"wav", MediaContainer::Wav},
      {"wave", MediaContainer::Wav},       {"wv", MediaContainer::WavPack},
  };
  for (const auto& [name, container] : kTable) {
    if (name == *extension) return container;
  }
  return std::nullopt;
}

std::optional<MediaProperties> read_media_properties(std::string_view path, platform::FileHandle file,
                                                     const operations::Clock& clock) {
  const auto container = media_container_for_path(path);
  if (!container) return std::nullopt;
  // Declared before the stream, which keeps a reference to it. The reader takes over the file
  // here; for an unknown extension the parameter itself closes it.
  BudgetedMediaReader reader(std::move(file), kMediaPropertiesBudget, clock);
  GatedTagStream stream(reader, std::string(path));
  using C = MediaContainer;
  const bool read_properties = true;
  const auto style = TagLib::AudioProperties::Average;
  // Each case names the TagLib class, how to fetch the container's own tag, and the remaining
  // constructor arguments in the order that class expects.
  switch (*container) {
    case C::Aac:
      return read_adts(stream);
    case C::Mpeg:
      return read_with_taglib<TagLib::MPEG::File>(
          stream, *container, [](TagLib::MPEG::File& f) { return texts_of(f.ID3v2Tag(), f.hasID3v2Tag()); },
          TagLib::ID3v2::FrameFactory::instance(), read_properties, style);
    case C::Wav:
      return read_with_taglib<TagLib::RIFF::WAV::File>(
          stream, *container, [](TagLib::RIFF::WAV::File& f) { return texts_of(f.ID3v2Tag(), f.hasID3v2Tag()); },
          read_properties, style);
    case C::Aiff:
      return read_with_taglib<TagLib::RIFF::AIFF::File>(
          stream, *container, [](TagLib::RIFF::AIFF::File& f) { return texts_of(f.tag(), f.hasID3v2Tag()); },
          read_properties, style);
    // A FLAC file may carry ID3 tags too, but only its Vorbis comment counts. `false` asks TagLib
    // not to create a missing one; the APE tag cases below do the same.
    case C::Flac:
      return read_with_taglib<TagLib::FLAC::File>(
          stream, *container,
          [](TagLib::FLAC::File& f) { return texts_of(f.xiphComment(false), f.hasXiphComment()); },
          TagLib::ID3v2::FrameFactory::instance(), read_properties, style);
    // The comment header is a fixed part of the Ogg formats here, so presence is passed as true.
    case C::OggVorbis:
      return read_with_taglib<TagLib::Ogg::Vorbis::File>(
          stream, *container, [](TagLib::Ogg::Vorbis::File& f) { return texts_of(f.tag(), true); },
          read_properties, style);
    case C::OggOpus:
      return read_with_taglib<TagLib::Ogg::Opus::File>(
          stream, *container, [](TagLib::Ogg::Opus::File& f) { return texts_of(f.tag(), true); },
          read_properties, style);
    case C::OggSpeex:
      return read_with_taglib<TagLib::Ogg::Speex::File>(
          stream, *container, [](TagLib::Ogg::Speex::File& f) { return texts_of(f.tag(), true); },
          read_properties, style);
    case C::Mp4:
      return read_with_taglib<TagLib::MP4::File>(
          stream, *container, [](TagLib::MP4::File& f) { return texts_of(f.tag(), f.hasMP4Tag()); },
          read_properties, style);
    case C::Ape:
      return read_with_taglib<TagLib::APE::File>(
          stream, *container, [](TagLib::APE::File& f) { return texts_of(f.APETag(false), f.hasAPETag()); },
          read_properties, style);
    case C::Musepack:
      return read_with_taglib<TagLib::MPC::File>(
          stream, *container, [](TagLib::MPC::File& f) { return texts_of(f.APETag(false), f.hasAPETag()); },
          read_properties, style);
    case C::WavPack:
      return read_with_taglib<TagLib::WavPack::File>(
          stream, *container, [](TagLib::WavPack::File& f) { return texts_of(f.APETag(false), f.hasAPETag()); },
          read_properties, style);
  }
  return std::nullopt;
}

}  // namespace tx::media
