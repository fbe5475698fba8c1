#include "remote/ftp_session.h"

namespace tx::remote {

struct FtpSession::Connection {};

namespace {
std::unexpected<Error> not_built(std::string_view what) {
  return fail_text(ErrorKind::Unsupported, std::string(what) + "FTP is not available");
}
}  // namespace

FtpSession::FtpSession(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
FtpSession::~FtpSession() = default;

Result<std::unique_ptr<FtpSession>> FtpSession::connect(const RemoteConfig&) {
  return not_built("FTP Connection failed: ");
}
Result<std::vector<RemoteEntry>> FtpSession::list(std::string_view) { return not_built(""); }
Result<std::vector<std::uint8_t>> FtpSession::read_file(std::string_view) {
  return not_built("FTP retrieve failed: ");
}
Result<void> FtpSession::write_file(std::string_view, std::span<const std::uint8_t>) {
  return not_built("FTP write failed: ");
}
Result<void> FtpSession::remove(std::string_view) { return not_built("FTP rm/rmdir failed: "); }
Result<void> FtpSession::rename(std::string_view, std::string_view) {
  return not_built("FTP rename failed: ");
}
Result<void> FtpSession::make_folder(std::string_view) { return not_built("FTP mkdir failed: "); }

}  // namespace tx::remote
