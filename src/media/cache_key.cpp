/*
 * Feeds pieces of data into one running SHA-256 and turns the digest into text. The pieces run
 * together without separators or lengths, so their order and widths are part of the key. hex()
 * finishes the digest, so it comes last and is called once.
 */
#include "media/cache_key.h"

#include <openssl/evp.h>

#include <new>

namespace tx::media {

struct CacheKeyHasher::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

CacheKeyHasher::CacheKeyHasher() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  // The state is already owned by its member when this throws, so the context is still freed.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
}

CacheKeyHasher::~CacheKeyHasher() = default;

CacheKeyHasher& CacheKeyHasher::bytes(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(state_->context, data.data(), data.size());
  return *this;
}

CacheKeyHasher& CacheKeyHasher::le(std::uint64_t value, unsigned width, std::uint64_t high) {
  // `width` is not checked against these 16 bytes. The value 0x0102 with width 2 hashes the bytes
  // 02 01.
  unsigned char out[16] = {};
  for (unsigned i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
  for (unsigned i = 0; i < 8; ++i) out[8 + i] = static_cast<unsigned char>(high >> (8 * i));
  EVP_DigestUpdate(state_->context, out, width);
  return *this;
}

std::string CacheKeyHasher::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 15]);
  }
  return text;
}

}  // namespace tx::media
