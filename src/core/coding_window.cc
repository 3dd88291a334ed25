// Bounds arithmetic of coding windows; every comparison is made without overflow.
#include "core/coding_window.h"

namespace kelvarin {

WindowCheck CheckInputWindow(uint64_t length, uint32_t offset, uint32_t avail) {
  if (length > kMaxCodingBufferBytes) return WindowCheck::kBufferTooLarge;
  if (offset > length || length - offset < avail) return WindowCheck::kOutOfBounds;
  return WindowCheck::kOk;
}

WindowCheck CheckOutputWindow(uint64_t length, uint32_t offset) {
  if (length > kMaxCodingBufferBytes) return WindowCheck::kBufferTooLarge;
  if (offset > length) return WindowCheck::kOutOfBounds;
  return WindowCheck::kOk;
}

}  // namespace kelvarin
