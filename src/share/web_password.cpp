/*
 * Hashes share passwords with Argon2id and checks a password against a stored hash string. Hashing
 * fills a new salt and returns one string that carries the costs and the salt beside the hash.
 * Verification takes such a string apart, recomputes the hash from the values found in it and
 * compares the two in time that does not depend on where they differ. Strings made with other
 * costs or another Argon2 variant can therefore still be verified. The caller hands in a permit,
 * which is held through the computation.
 */
#include "share/web_password.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/secure_random.h"

namespace tx::share {

namespace {

// Costs for new hashes; 19456 KiB is 19 MiB for each computation. Changing them leaves stored
// strings that name their own costs verifiable.
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kOutputBytes = 32;

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Unpadded standard Base64 as the PHC format writes it; the unused low bits
// of the last digit must be zero, so each byte string has one spelling.
std::optional<std::vector<std::uint8_t>> decode_phc_base64(std::string_view text) {
  // One digit beyond a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const int digit = base64_digit(c);
    if (digit < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    held += 6;
    if (held >= 8) {
      // The top 8 held bits form a byte and the rest wait for the next digit. "TWE" yields 0x4D
      // and 0x61 with two zero bits left over; "TWF" leaves 01 and is refused below.
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  if (bits != 0) return std::nullopt;
  return out;
}

bool parse_decimal(std::string_view text, std::uint32_t& out) {
  // Ten digits fit easily in 64 bits, so from_chars cannot overflow here and its result needs no
  // check; 4294967296 passes this line and fails the 32-bit limit below.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

// Keeps empty pieces and returns at least one, even for empty text. The pieces are views into the
// text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

// Starts from the costs used for new hashes; a parsed string overwrites those it names.
struct PhcHash {
  argon2_type type = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_13;
  std::uint32_t memory = kMemoryKib;
  std::uint32_t passes = kPasses;
  std::uint32_t lanes = kLanes;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

// Accepts the names in any order, and a repeated one overwrites the earlier value. An unknown name
// fails the whole string, as ignoring it could mean computing a different hash than the one
// stored.
bool parse_parameters(std::string_view text, PhcHash& out) {
  for (const std::string_view pair : split(text, ',')) {
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    if (name == "m") {
      if (!parse_decimal(value, out.memory)) return false;
    } else if (name == "t") {
      if (!parse_decimal(value, out.passes)) return false;
    } else if (name == "p") {
      if (!parse_decimal(value, out.lanes)) return false;
    } else if (name == "keyid") {
      // Names a secret key this side never has; it does not enter the hash.
      if (!decode_phc_base64(value)) return false;
    } else if (name == "data") {
      auto decoded = decode_phc_base64(value);
      if (!decoded) return false;
      out.data = std::move(*decoded);
    } else {
      return false;
    }
  }
  return true;
}

// "$id[$v=n][$params]$salt$hash".
std::optional<PhcHash> parse_phc(std::string_view text) {
  if (!text.starts_with('$')) return std::nullopt;
  // "$argon2id$v=19$m=19456,t=2,p=1$salt$hash" gives five fields. After the id and the version
  // three remain, so the first of them is read as parameters.
  std::vector<std::string_view> fields = split(text.substr(1), '$');
  PhcHash out;
  if (fields.empty()) return std::nullopt;
  if (fields[0] == "argon2id") out.type = Argon2_id;
  else if (fields[0] == "argon2i") out.type = Argon2_i;
  else if (fields[0] == "argon2d") out.type = Argon2_d;
  else return std::nullopt;
  std::size_t next = 1;
  if (next < fields.size() && fields[next].starts_with("v=")) {
    std::uint32_t version = 0;
    if (!parse_decimal(fields[next].substr(2), version)) return std::nullopt;
    if (version == 16) out.version = ARGON2_VERSION_10;
    else if (version == 19) out.version = ARGON2_VERSION_13;
    else return std::nullopt;
    ++next;
  }
  // Parameters are there when more than the salt and the hash remain.
  if (fields.size() - next == 3) {
    if (!parse_parameters(fields[next], out)) return std::nullopt;
    ++next;
  }
  // Catches missing and surplus fields alike. The subtraction cannot wrap, since next moves only
  // past fields that exist.
  if (fields.size() - next != 2) return std::nullopt;
  auto salt = decode_phc_base64(fields[next]);
  auto hash = decode_phc_base64(fields[next + 1]);
  if (!salt || !hash || salt->empty() || hash->empty()) return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  return out;
}

}  // namespace

std::optional<VerificationPermits::Permit> VerificationPermits::try_acquire() {
  int free = free_.load();
  while (free > 0) {
    // A failed exchange reloads free, so the loop retries with the current count and gives up once
    // it is zero; two callers cannot both take the last permit. The object must be owned by a
    // shared_ptr, or shared_from_this throws.
    if (free_.compare_exchange_weak(free, free - 1)) return Permit(shared_from_this());
  }
  return std::nullopt;
}

Result<std::string> hash_share_password(std::string_view password) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  platform::secure_random(salt);
  const std::size_t encoded_length =
      argon2_encodedlen(kPasses, kMemoryKib, kLanes, kSaltBytes, kOutputBytes, Argon2_id);
  std::string encoded(encoded_length, '\0');
  const int status = argon2_hash(kPasses, kMemoryKib, kLanes, password.data(), password.size(), salt.data(),
                                 salt.size(), nullptr, kOutputBytes, encoded.data(), encoded.size(), Argon2_id,
                                 ARGON2_VERSION_13);
  if (status != ARGON2_OK) return fail_text(ErrorKind::Other, argon2_error_message(status));
  // The encoded length includes the terminating zero that the library writes, so the string is cut
  // there.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_share_password(std::string hash, std::string password, VerificationPermits::Permit permit) {
  const std::optional<PhcHash> parsed = parse_phc(hash);
  if (!parsed) return false;
  // The output is as long as the stored hash, not kOutputBytes, because the length itself enters
  // the Argon2 computation.
  std::vector<std::uint8_t> computed(parsed->hash.size());
  argon2_context context{};
  context.out = computed.data();
  context.outlen = static_cast<std::uint32_t>(computed.size());
  context.pwd = reinterpret_cast<std::uint8_t*>(password.data());
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = const_cast<std::uint8_t*>(parsed->salt.data());
  context.saltlen = static_cast<std::uint32_t>(parsed->salt.size());
  context.ad = parsed->data.empty() ? nullptr : const_cast<std::uint8_t*>(parsed->data.data());
  context.adlen = static_cast<std::uint32_t>(parsed->data.size());
  context.t_cost = parsed->passes;
  context.m_cost = parsed->memory;
  context.lanes = parsed->lanes;
  // Lanes change the hash, threads only how it is computed, so one thread per lane gives the same
  // result.
  context.threads = parsed->lanes;
  context.version = parsed->version;
  context.flags = ARGON2_DEFAULT_FLAGS;
  // argon2_ctx checks every value against the algorithm's ranges first.
  const bool matches = argon2_ctx(&context, parsed->type) == ARGON2_OK &&
                       CRYPTO_memcmp(computed.data(), parsed->hash.data(), computed.size()) == 0;
  // Given back only after the costly computation, so the permit covers the time its memory is in
  // use.
  permit.release();
  return matches;
}

}  // namespace tx::share
