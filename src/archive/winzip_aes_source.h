// The WinZip AES layer of a ZIP entry, undone here for the entries libzip
// cannot hand out decrypted: libzip 1.7 compares the stored CRC of every
// stored entry it reads whole, and an AE-2 entry stores 0 there, so each such
// entry of 20 bytes or more failed with the right password. Its data comes
// from libzip still encrypted — salt, password verifier, data, authentication
// code — and is checked, decrypted and authenticated here.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "archive/member_source.h"

namespace tx::archive {

// Reads the salt and verifier from `encrypted` (which it owns; `packed` bytes
// long) and checks `password` against them: a wrong one is ErrorKind::Denied,
// "Wrong password provided". The source it answers decrypts the data and
// fails at its end with "CRC error" when the authentication code differs,
// the texts libzip gives for the same failures. `encryption` is libzip's
// ZIP_EM_AES_* value.
Result<std::unique_ptr<MemberSource>> open_winzip_aes(std::unique_ptr<MemberSource> encrypted,
                                                      std::uint16_t encryption, std::uint64_t packed,
                                                      std::string_view password);

}  // namespace tx::archive
