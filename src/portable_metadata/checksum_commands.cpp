/*
 * Runs checksum work for calls without blocking the coroutine that serves them. Each handler keeps
 * its decoded arguments as locals and passes the pool a lambda that refers to them. Those
 * references hold because the locals live in the coroutine frame, which stays alive while the
 * handler is suspended at its co_await.
 */
#include "portable_metadata/checksum_commands.h"

#include "portable_metadata/file_checksums.h"

namespace tx::portable_metadata {
namespace {

// The first file that fails ends the list: no partial answer.
Result<std::vector<records::ChecksumResult>> compute_checksum_list(const std::vector<std::string>& paths,
                                                                   std::string_view algorithm) {
  std::vector<records::ChecksumResult> results;
  results.reserve(paths.size());
  // Results keep the order of the paths, and a path given twice is read twice. With no expected
  // value, nothing is compared.
  for (const auto& path : paths) results.push_back(TX_TRY(compute_file_checksum(path, algorithm, std::nullopt)));
  return results;
}

}  // namespace

core::Task<void> handle_compute_checksums(core::Call call) {
  const auto paths = call.path_list_arg("paths");
  const auto algorithm = call.arg<std::string>("algorithm");
  auto body = [&] { return compute_checksum_list(paths, algorithm); };
  const auto results = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(results));
}

core::Task<void> handle_verify_checksum(core::Call call) {
  const auto path = call.path_arg("path");
  auto expected = call.arg<std::string>("expected");
  const auto algorithm = call.arg<std::string>("algorithm");
  // The move empties `expected`, so this body is good for one run only.
  auto body = [&] { return compute_file_checksum(path, algorithm, std::move(expected)); };
  const auto result = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(result));
}

core::Task<void> handle_save_checksum_manifest(core::Call call) {
  const auto request = call.arg<records::SaveManifestRequest>("request");
  auto body = [&] { return write_checksum_manifest(request); };
  succeeded_or_fail(co_await call.app().runtime().blocking(std::move(body)));
  call.reply_null();
}

}  // namespace tx::portable_metadata
