// A liblzma .xz coding stream with its filter chain: the part of a stream object that needs no
// Node-API, so that it can be driven from plain C++ (tests, fuzzers) as well as from the binding.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelvarin {

// Most filters a caller may chain (one fewer than liblzma's LZMA_FILTERS_MAX).
inline constexpr size_t kMaxFilters = 3;

class Coder {
 public:
  Coder();
  ~Coder();
  Coder(const Coder&) = delete;
  Coder& operator=(const Coder&) = delete;

  // Fills the LZMA2 options from a preset; false when liblzma rejects the preset.
  bool LoadPreset(uint32_t preset);

  // Replaces the filter chain with `count` (at most kMaxFilters) filters and a terminator.
  // An LZMA2 entry points at the options that LoadPreset filled; the others get none.
  void SetFilterChain(const uint32_t* ids, size_t count);

  // Sets the stream up as an .xz encoder: single-threaded for 0 or 1 threads, else liblzma's
  // multi-threaded encoder, whose steps may then return LZMA_OK without progress when its
  // threads are still busy.
  lzma_ret InitEncoder(uint32_t threads, uint32_t preset, uint32_t check);

  // Sets the stream up as an .xz decoder of concatenated streams with a memory limit.
  lzma_ret InitDecoder(uint64_t memlimit);

  // Loads the windows of the next step; liblzma reads and writes them in place.
  void LoadWindows(const uint8_t* nextIn, size_t availIn, uint8_t* nextOut, size_t availOut) {
    stream_.next_in = nextIn;
    stream_.avail_in = availIn;
    stream_.next_out = nextOut;
    stream_.avail_out = availOut;
  }

  // One lzma_code step with flushAction; the outcome goes to lastReturn. Touches nothing but
  // the stream and those two fields, so it may run on a worker thread while the owner waits.
  void Step() { lastReturn = lzma_code(&stream_, static_cast<lzma_action>(flushAction)); }

  // Ends the liblzma stream; ending an ended stream does nothing. Later steps return
  // LZMA_PROG_ERROR.
  void End() { lzma_end(&stream_); }

  size_t AvailIn() const { return stream_.avail_in; }
  size_t AvailOut() const { return stream_.avail_out; }

  uint32_t flushAction = LZMA_RUN;
  int32_t lastReturn = LZMA_OK;

 private:
  lzma_stream stream_;
  std::unique_ptr<lzma_filter[]> filters_;
  lzma_options_lzma lzma2Options_{};
};

}  // namespace kelvarin
