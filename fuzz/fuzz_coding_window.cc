// libFuzzer harness of the coding-window bounds arithmetic, and of one coding step over windows
// that passed it.
//
// An input is a 26-byte header followed by a payload (all integers little-endian):
//   [0, 8)   inputLength   u64, the length of the input Buffer
//   [8, 12)  inputOffset   u32
//   [12, 16) availIn       u32
//   [16, 20) outputLength  u32, the length of the output Buffer
//   [20, 24) outputOffset  u32
//   [24]     action        its low two bits pick LZMA_RUN, SYNC_FLUSH, FULL_FLUSH or FINISH
//   [25]     flags         bit 0: encoder (else decoder); bit 1: no input Buffer at all
// First the raw figures go through CheckInputWindow and CheckOutputWindow and the verdicts are
// compared with exact 128-bit arithmetic. Then the lengths are cut to their low 16 bits, Buffers
// of exactly those sizes are allocated (the input filled with the payload, repeated), and when
// both windows pass, one step runs over them, as codeSync would run it. AddressSanitizer then
// catches any access outside the Buffers. test/fuzz-regressions.test.js decodes this layout too.
#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/coder.h"
#include "core/coding_window.h"

using kelvarin::CheckInputWindow;
using kelvarin::CheckOutputWindow;
using kelvarin::kMaxCodingBufferBytes;
using kelvarin::WindowCheck;

namespace {

constexpr size_t kHeaderSize = 26;
constexpr uint64_t kSmallLengthMask = 0xFFFF;
// The decoder's limit keeps a fuzzed block header from asking liblzma for a huge dictionary.
constexpr uint64_t kDecoderMemlimit = 64 << 20;
// Preset 0 keeps an encoder's set-up cheap, so that most of the time goes to the windows.
constexpr uint32_t kEncoderPreset = 0;

void Require(bool condition) {
  if (!condition) std::abort();
}

uint64_t ReadLe(const uint8_t* p, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{p[i]} << (8 * i);
  return value;
}

// The verdicts that CheckInputWindow and CheckOutputWindow must give, from 128-bit sums that
// cannot wrap.
WindowCheck ExpectedInput(uint64_t length, uint32_t offset, uint32_t avail) {
  if (length > kMaxCodingBufferBytes) return WindowCheck::kBufferTooLarge;
  const unsigned __int128 end = static_cast<unsigned __int128>(offset) + avail;
  return end <= length ? WindowCheck::kOk : WindowCheck::kOutOfBounds;
}

WindowCheck ExpectedOutput(uint64_t length, uint32_t offset) {
  if (length > kMaxCodingBufferBytes) return WindowCheck::kBufferTooLarge;
  return offset <= length ? WindowCheck::kOk : WindowCheck::kOutOfBounds;
}

// One step over the windows, with the same set-up the binding gives a stream. The step may
// only consume from and write into its own windows.
void RunStep(bool encoder, uint32_t action, const uint8_t* nextIn, size_t availIn,
             uint8_t* nextOut, size_t availOut) {
  kelvarin::Coder coder;
  if (encoder) {
    const uint32_t lzma2 = static_cast<uint32_t>(LZMA_FILTER_LZMA2);
    Require(coder.LoadPreset(kEncoderPreset));
    coder.SetFilterChain(&lzma2, 1);
    Require(coder.InitEncoder(1, kEncoderPreset, LZMA_CHECK_CRC32) == LZMA_OK);
  } else {
    Require(coder.InitDecoder(kDecoderMemlimit) == LZMA_OK);
  }
  coder.flushAction = action;
  coder.LoadWindows(nextIn, availIn, nextOut, availOut);
  coder.Step();
  Require(coder.AvailIn() <= availIn);
  Require(coder.AvailOut() <= availOut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) return 0;
  const uint64_t inputLength = ReadLe(data, 8);
  const uint32_t inputOffset = static_cast<uint32_t>(ReadLe(data + 8, 4));
  const uint32_t availIn = static_cast<uint32_t>(ReadLe(data + 12, 4));
  const uint32_t outputLength = static_cast<uint32_t>(ReadLe(data + 16, 4));
  const uint32_t outputOffset = static_cast<uint32_t>(ReadLe(data + 20, 4));
  const uint32_t action = data[24] & 3;
  const bool encoder = (data[25] & 1) != 0;
  const bool noInput = (data[25] & 2) != 0;
  const uint8_t* payload = data + kHeaderSize;
  const size_t payloadSize = size - kHeaderSize;

  Require(CheckInputWindow(inputLength, inputOffset, availIn) ==
          ExpectedInput(inputLength, inputOffset, availIn));
  Require(CheckOutputWindow(outputLength, outputOffset) ==
          ExpectedOutput(outputLength, outputOffset));

  const size_t smallIn = static_cast<size_t>(inputLength & kSmallLengthMask);
  const size_t smallOut = static_cast<size_t>(outputLength & kSmallLengthMask);
  if (!noInput && CheckInputWindow(smallIn, inputOffset, availIn) != WindowCheck::kOk) return 0;
  if (CheckOutputWindow(smallOut, outputOffset) != WindowCheck::kOk) return 0;

  // Exact-size blocks (zero-sized ones too): one byte past either end of a window that passed
  // is a heap overflow.
  std::unique_ptr<uint8_t[]> input(new uint8_t[smallIn]);
  for (size_t i = 0; i < smallIn; ++i) input[i] = payloadSize > 0 ? payload[i % payloadSize] : 0;
  std::unique_ptr<uint8_t[]> output(new uint8_t[smallOut]());

  const uint8_t* nextIn = noInput ? nullptr : input.get() + inputOffset;
  const size_t windowIn = noInput ? 0 : availIn;
  RunStep(encoder, action, nextIn, windowIn, output.get() + outputOffset, smallOut - outputOffset);
  return 0;
}
