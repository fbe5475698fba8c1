// The attribute bits that listings, search hits and the cloud state speak in.
// The interface reads them as letters; their values are the ones the records
// were first defined with, so stored and exchanged values keep their meaning.
#pragma once

#include <cstdint>

namespace tx::platform {

inline constexpr std::uint32_t kAttributeReadonly = 0x1;
inline constexpr std::uint32_t kAttributeHidden = 0x2;
inline constexpr std::uint32_t kAttributeSystem = 0x4;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeArchive = 0x20;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kAttributeOffline = 0x1000;
inline constexpr std::uint32_t kAttributeRecallOnOpen = 0x40000;
inline constexpr std::uint32_t kAttributePinned = 0x80000;
inline constexpr std::uint32_t kAttributeUnpinned = 0x100000;
inline constexpr std::uint32_t kAttributeRecallOnDataAccess = 0x400000;

// The bits that say a placeholder's data is not (all) on the disk.
inline constexpr std::uint32_t kAttributesDataNotLocal =
    kAttributeOffline | kAttributeRecallOnOpen | kAttributeRecallOnDataAccess;

}  // namespace tx::platform
