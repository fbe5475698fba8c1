#include "archive/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "archive/raw_zip_decoders.h"
#include "archive/winzip_aes_source.h"
#include "archive/zip_handle_cache.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"

namespace tx::archive {

namespace {

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

class ZipFileSource final : public MemberSource {
 public:
  ZipFileSource(zip_file_t* file, std::shared_ptr<std::atomic<int>> open_members)
      : file_(file), open_members_(std::move(open_members)) {
    ++*open_members_;
  }
  ~ZipFileSource() override {
    zip_fclose(file_);
    --*open_members_;
  }

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const zip_int64_t got = zip_fread(file_, into.data(), into.size());
    if (got < 0) return fail_text(ErrorKind::Corrupt, zip_error_strerror(zip_file_get_error(file_)));
    return static_cast<std::size_t>(got);
  }

 private:
  zip_file_t* file_;
  std::shared_ptr<std::atomic<int>> open_members_;
};

// libzip turned the stored MS-DOS fields into local time with mktime; local
// time gives them back (seconds are kept only to two anyway).
std::pair<std::uint16_t, std::uint16_t> dos_fields(std::time_t when) {
  std::tm parts{};
  localtime_r(&when, &parts);
  const int year = std::max(parts.tm_year + 1900, 1980) - 1980;
  const auto date = static_cast<std::uint16_t>((year << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday);
  const auto time = static_cast<std::uint16_t>((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2));
  return {date, time};
}

}  // namespace

ZipFileIdentity zip_file_identity(const struct stat& info) {
  return ZipFileIdentity{
      info.st_dev, info.st_ino,
      ArchiveStamp{static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec},
      info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

Result<ZipArchive> ZipArchive::open(const std::string& path) {
  auto opened = platform::open_regular_file_for_reading(path, platform::FinalLink::Follow);
  if (!opened) {
    // A refusal of the system keeps its errno, so a caller that reports the
    // system's text alone can still take it from the error.
    if (opened.error().os_code() != 0) return fail(platform::os_failure("Failed to open archive", opened.error()));
    return fail_text(ErrorKind::Invalid, fmt::format("Failed to open archive: {}", opened.error().text()));
  }
  const struct stat& info = opened->info;
  const ZipFileIdentity identity = zip_file_identity(info);
  if (zip_t* idle = zip_handle_cache().take(path, identity)) return ZipArchive(idle, path, identity);
  int code = 0;
  const auto started = std::chrono::steady_clock::now();
  // libzip closes the descriptor only when it opened the archive.
  zip_t* zip = zip_fdopen(opened->handle.get(), ZIP_RDONLY, &code);
  if (zip != nullptr) (void)opened->handle.release();
  if (zip == nullptr) {
    zip_handle_cache().release(identity);
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return fail_text(ErrorKind::Corrupt, fmt::format("Failed to read archive: {}", text));
  }
  const zip_int64_t entries = zip_get_num_entries(zip, 0);
  zip_handle_cache().opened(identity, entries < 0 ? 0 : static_cast<std::uint64_t>(entries),
                            std::chrono::steady_clock::now() - started);
  return ZipArchive(zip, path, identity);
}

ZipArchive::ZipArchive(zip_t* zip, std::string path, const ZipFileIdentity& identity)
    : zip_(zip),
      path_(std::move(path)),
      identity_(identity),
      open_members_(std::make_shared<std::atomic<int>>(0)) {}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : zip_(std::exchange(other.zip_, nullptr)),
      path_(std::move(other.path_)),
      identity_(other.identity_),
      open_members_(std::move(other.open_members_)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    close();
    zip_ = std::exchange(other.zip_, nullptr);
    path_ = std::move(other.path_);
    identity_ = other.identity_;
    open_members_ = std::move(other.open_members_);
  }
  return *this;
}

ZipArchive::~ZipArchive() { close(); }

void ZipArchive::close() {
  zip_t* zip = std::exchange(zip_, nullptr);
  if (zip == nullptr) return;
  // A member still open reads through the handle: it is no one else's then.
  if (*open_members_ != 0) {
    zip_handle_cache().discard(identity_, zip);
    return;
  }
  zip_handle_cache().give_back(path_, identity_, zip);
}

std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(zip_, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

const char* ZipArchive::entry_name(std::uint64_t index) const { return zip_get_name(zip_, index, 0); }

Result<ZipEntryInfo> ZipArchive::entry_info(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(zip_, index, 0, &stat) != 0) return fail_text(ErrorKind::Corrupt, zip_strerror(zip_));
  ZipEntryInfo info;
  info.name = stat.name ? stat.name : "";
  info.size = stat.size;
  info.packed = stat.comp_size;
  info.method = stat.comp_method;
  info.encryption = stat.encryption_method;
  info.crc = stat.crc;
  if (stat.valid & ZIP_STAT_MTIME) info.dos_time = dos_fields(stat.mtime);
  return info;
}

bool ZipArchive::is_encrypted(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  return zip_stat_index(zip_, index, 0, &stat) == 0 && stat.encryption_method != ZIP_EM_NONE;
}

bool ZipArchive::is_link(std::uint64_t index) const {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip_, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0xF000) == 0xA000;
}

Result<std::unique_ptr<MemberSource>> ZipArchive::open_entry(std::uint64_t index, const ZipEntryInfo& info,
                                                             const char* password) {
  const bool aes = info.encryption == ZIP_EM_AES_128 || info.encryption == ZIP_EM_AES_192 ||
                   info.encryption == ZIP_EM_AES_256;
  // WinZip AES entries of the AE-2 kind store no CRC (0); their
  // authentication code stands in for it. libzip 1.7 still compares the CRC
  // after decompressing and fails every such entry, so their data comes out
  // raw (decrypted and authenticated by libzip) and is decoded here. Methods
  // libzip cannot decompress come out raw too.
  const bool ae2 = aes && info.crc == 0 && (info.method == kMethodStore || info.method == kMethodDeflate);
  const bool raw =
      ae2 || (is_raw_decoded_method(info.method) && !zip_compression_method_supported(info.method, 0));
  // Stored, such an entry is still compared with its CRC by libzip (it
  // compares every stored entry read whole), so it comes out encrypted and
  // its AES layer is undone here.
  if (ae2 && info.method == kMethodStore) {
    zip_file_t* file = zip_fopen_index(zip_, index, ZIP_FL_ENCRYPTED);
    if (file == nullptr) return fail_text(ErrorKind::Corrupt, zip_strerror(zip_));
    return open_winzip_aes(std::make_unique<ZipFileSource>(file, open_members_), info.encryption, info.packed,
                           password ? password : "");
  }
  const zip_flags_t flags = raw ? ZIP_FL_COMPRESSED : 0;
  zip_file_t* file = password ? zip_fopen_index_encrypted(zip_, index, flags, password)
                              : zip_fopen_index(zip_, index, flags);
  if (file == nullptr) {
    const bool wrong_password = zip_error_code_zip(zip_get_error(zip_)) == ZIP_ER_WRONGPASSWD;
    return fail_text(wrong_password ? ErrorKind::Denied : ErrorKind::Corrupt, zip_strerror(zip_));
  }
  std::unique_ptr<MemberSource> source = std::make_unique<ZipFileSource>(file, open_members_);
  if (!raw) return source;
  source = make_raw_decoder(info.method, std::move(source), info.size);
  if (!(aes && info.crc == 0)) source = with_crc_check(std::move(source), info.crc);
  return source;
}

bool is_wrong_password(const Error& open_failure) { return open_failure.kind() == ErrorKind::Denied; }

bool data_failure_is_wrong_password(const ZipEntryInfo& info) { return info.encryption == ZIP_EM_TRAD_PKWARE; }

Error entry_inspection_failure(std::uint64_t index, const Error& cause) {
  return Error::with_text(ErrorKind::Corrupt, fmt::format("Failed to inspect archive entry {}: {}", index, cause.text()));
}

}  // namespace tx::archive
