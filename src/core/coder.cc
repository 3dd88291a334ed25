// Encoder and decoder set-up over liblzma, and the workaround for its multi-threaded encoder.
#include "core/coder.h"

namespace kelvarin {

namespace {

// The longest a step of the multi-threaded encoder waits for its threads, in milliseconds.
constexpr uint32_t kEncoderTimeoutMs = 300;

}  // namespace

Coder::Coder() : stream_(LZMA_STREAM_INIT) {}

Coder::~Coder() { lzma_end(&stream_); }

bool Coder::LoadPreset(uint32_t preset) { return !lzma_lzma_preset(&lzma2Options_, preset); }

void Coder::SetFilterChain(const uint32_t* ids, size_t count) {
  filters_ = std::make_unique<lzma_filter[]>(count + 1);
  for (size_t i = 0; i < count; ++i) {
    filters_[i].id = ids[i];
    filters_[i].options = ids[i] == LZMA_FILTER_LZMA2 ? &lzma2Options_ : nullptr;
  }
  filters_[count].id = LZMA_VLI_UNKNOWN;
  filters_[count].options = nullptr;
}

lzma_ret Coder::InitEncoder(uint32_t threads, uint32_t preset, uint32_t check) {
  if (threads <= 1) {
    return lzma_stream_encoder(&stream_, filters_.get(), static_cast<lzma_check>(check));
  }
  // liblzma 5.4's multi-threaded encoder crashes (a segmentation fault inside
  // lzma_stream_encoder_mt) on a chain holding an id that it has no encoder for, such as 0, 2 or
  // 11. The single-threaded encoder answers such a chain with LZMA_OPTIONS_ERROR, so give the
  // same answer here before liblzma sees the chain.
  for (const lzma_filter* f = filters_.get(); f->id != LZMA_VLI_UNKNOWN; ++f) {
    if (!lzma_filter_encoder_is_supported(f->id)) return LZMA_OPTIONS_ERROR;
  }
  lzma_mt mt{};
  mt.flags = 0;
  mt.threads = threads;
  mt.block_size = 0;
  // Without a timeout one lzma_code call may wait until a whole block is compressed, which is
  // long at the high presets, and holds a worker-pool thread, or the JavaScript thread, all that
  // time; a close or a destroy of the stream then waits as long. With it, a call returns
  // LZMA_OK after about this long even when it consumed and produced nothing, and the caller
  // simply calls again. The xz tool uses the same figure. The output bytes do not depend on it.
  mt.timeout = kEncoderTimeoutMs;
  mt.preset = preset;
  mt.filters = filters_.get();
  mt.check = static_cast<lzma_check>(check);
  return lzma_stream_encoder_mt(&stream_, &mt);
}

lzma_ret Coder::InitDecoder(uint64_t memlimit) {
  return lzma_stream_decoder(&stream_, memlimit, LZMA_CONCATENATED);
}

}  // namespace kelvarin
