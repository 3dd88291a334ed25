// Bounds arithmetic of one coding step's input and output windows inside caller-owned Buffers.
#pragma once

#include <cstdint>

namespace kelvarin {

// Largest byte length accepted for either Buffer of a coding call (512 MiB).
inline constexpr uint64_t kMaxCodingBufferBytes = uint64_t{1} << 29;

enum class WindowCheck {
  kOk,
  kBufferTooLarge,  // the whole Buffer is longer than kMaxCodingBufferBytes
  kOutOfBounds,     // the window does not lie inside the Buffer
};

// The input window [offset, offset + avail) must lie inside a Buffer of `length` bytes.
WindowCheck CheckInputWindow(uint64_t length, uint32_t offset, uint32_t avail);

// The output window starts at `offset` and runs to the end of a Buffer of `length` bytes.
WindowCheck CheckOutputWindow(uint64_t length, uint32_t offset);

}  // namespace kelvarin
