// The .xz stream header magic, compared by the module itself rather than through liblzma.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvarin {

inline constexpr uint8_t kXzMagic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};

// True when the first six bytes of `data` are the .xz magic. Nothing else is examined.
inline bool HasXzMagic(const uint8_t* data, size_t length) {
  return length >= sizeof(kXzMagic) && std::memcmp(data, kXzMagic, sizeof(kXzMagic)) == 0;
}

}  // namespace kelvarin
