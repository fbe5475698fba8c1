/*
 * Decides whether a downloaded package was signed with the configured key. The key and the
 * signature each arrive as base64 of a whole text file whose payload line is base64 again, so the
 * parsers decode twice and then cut the bytes at fixed offsets. verify_update_package parses both,
 * compares the key ids, checks the signature over the package or its digest, and last checks the
 * global signature if there is one. The first failing step ends the check with its reason, and no
 * state is kept between calls.
 */
#include "config/update_signature.h"

#include "config/vault_cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace tx::config {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The trailing space belongs to the prefix: what follows it is exactly the text the global
// signature covers.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

constexpr std::string_view kKeyUnreadable = "The update public key could not be read: ";
constexpr std::string_view kSignatureUnreadable = "The update signature could not be read: ";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final line end adds no
  // empty line, so "a\nb\n" gives "a" and "b"; an empty line in the middle is kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Undoes the outer base64 layer only. The canonical decoder takes no white space, so even a line
// end after the encoded text makes this fail.
std::optional<std::string> decode_file_text(std::string_view encoded) {
  const auto bytes = decode_base64_canonical(encoded);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The first line that is not the untrusted comment.
std::optional<std::string_view> payload_line(const std::vector<std::string_view>& lines,
                                             std::size_t& index) {
  // The index is left on the line found, because the signature parser goes on reading from there.
  // An empty line counts as the payload too; it decodes to no bytes and then fails the caller's
  // length check.
  for (index = 0; index < lines.size(); ++index) {
    if (!lines[index].starts_with(kUntrustedPrefix)) return lines[index];
  }
  return std::nullopt;
}

std::unexpected<Error> refused(std::string text) {
  return fail_text(ErrorKind::Invalid, std::move(text));
}

std::unexpected<Error> signature_error(std::string_view reason) {
  return refused(std::string(kSignatureUnreadable) + std::string(reason));
}

std::unexpected<Error> key_error(std::string_view reason) {
  return refused(std::string(kKeyUnreadable) + std::string(reason));
}

// The fixed span sizes make the compiler hold callers to 32 key bytes and 64 signature bytes.
// False covers a failed setup as well as a mismatch, so an OpenSSL error can never count as a
// valid signature.
bool ed25519_verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 64> sig,
                    std::span<const std::uint8_t> message) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtxPtr context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL also requires the
  // whole message in one call, hence no update loop.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), sig.data(), sig.size(), message.data(), message.size()) ==
         1;
}

std::optional<std::vector<std::uint8_t>> blake2b512(std::span<const std::uint8_t> data) {
  // Sized for the largest digest OpenSSL has, then cut to the length it reports.
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) !=
      1) {
    return std::nullopt;
  }
  digest.resize(length);
  return digest;
}

}  // namespace

Result<UpdatePublicKey> parse_update_public_key(std::string_view encoded) {
  const auto text = decode_file_text(encoded);
  if (!text) return key_error("it is not base64 text");
  const auto lines = split_lines(*text);
  std::size_t index = 0;
  const auto line = payload_line(lines, index);
  if (!line) return key_error("the key line is missing");
  const auto bytes = decode_base64_canonical(*line);
  if (!bytes) return key_error("the key line is not base64");
  // Two algorithm bytes, eight of key id and 32 of key make 42, so the parts start at offsets 0, 2
  // and 10. The indexing below relies on this check.
  if (bytes->size() != 2 + 8 + 32) return key_error("the key has the wrong length");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return key_error("the algorithm is not Ed25519");
  }
  UpdatePublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<UpdateSignature> parse_update_signature(std::string_view encoded) {
  const auto text = decode_file_text(encoded);
  if (!text) return signature_error("it is not base64 text");
  const auto lines = split_lines(*text);
  std::size_t index = 0;
  const auto line = payload_line(lines, index);
  if (!line) return signature_error("the signature line is missing");
  const auto bytes = decode_base64_canonical(*line);
  if (!bytes) return signature_error("the signature line is not base64");
  if (bytes->size() != 2 + 8 + 64) {
    return signature_error("the signature has the wrong length");
  }
  UpdateSignature signature;
  const std::string_view algorithm(reinterpret_cast<const char*>(bytes->data()), 2);
  // "ED" and "Ed" differ only in what was signed, the digest or the package itself; the key line
  // says "Ed" in both cases.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return signature_error("the algorithm is not Ed25519");
  }
  std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());

  // The trusted comment and its global signature follow as a pair, or not at all.
  if (index + 1 >= lines.size() || lines[index + 1].empty()) return signature;
  // With the signature on line index 1, the comment must be at 2 and the global signature at 3.
  // Lines after these are ignored.
  if (!lines[index + 1].starts_with(kTrustedPrefix) || index + 2 >= lines.size()) {
    return signature_error("the trusted comment is malformed");
  }
  const auto global = decode_base64_canonical(lines[index + 2]);
  if (!global || global->size() != 64) {
    return signature_error("the global signature is malformed");
  }
  // Copied, since the lines are views into text that ends with this function. Both optionals are
  // filled together, which the verifier relies on.
  signature.trusted_comment = std::string(lines[index + 1].substr(kTrustedPrefix.size()));
  signature.global_signature.emplace();
  std::copy_n(global->begin(), 64, signature.global_signature->begin());
  return signature;
}

Result<void> verify_update_package(std::span<const std::uint8_t> package,
                                   std::string_view signature_base64,
                                   std::string_view public_key_base64) {
  const UpdatePublicKey key = TX_TRY(parse_update_public_key(public_key_base64));
  const UpdateSignature signature = TX_TRY(parse_update_signature(signature_base64));
  if (signature.key_id != key.key_id) {
    return refused("The update package was signed with another key.");
  }

  // Declared outside the branch because the message span may point into it until the verification
  // below.
  std::optional<std::vector<std::uint8_t>> digest;
  std::span<const std::uint8_t> message = package;
  if (signature.prehashed) {
    digest = blake2b512(package);
    if (!digest) return fail_text(ErrorKind::Other, "The update package could not be hashed.");
    message = *digest;
  }
  if (!ed25519_verify(key.key, signature.signature, message)) {
    return refused("The update package signature is invalid.");
  }

  if (signature.global_signature) {
    // Rebuilds the signed message: the 64 raw signature bytes, then the comment without its
    // prefix. A comment moved over from another signature therefore fails.
    std::vector<std::uint8_t> bound(signature.signature.begin(), signature.signature.end());
    bound.insert(bound.end(), signature.trusted_comment->begin(), signature.trusted_comment->end());
    if (!ed25519_verify(key.key, *signature.global_signature, bound)) {
      return refused("The update signature's trusted comment is invalid.");
    }
  }
  return {};
}

}  // namespace tx::config
