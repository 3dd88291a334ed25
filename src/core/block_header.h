// Decoding one block header with liblzma, for the detailed listing: the sizes it records, the
// decoder memory its filter chain needs and that chain written the way the xz tool writes it.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvarin {

struct BlockHeaderFigures {
  // LZMA_VLI_UNKNOWN when the header leaves the field out.
  lzma_vli compressedSize = LZMA_VLI_UNKNOWN;
  lzma_vli uncompressedSize = LZMA_VLI_UNKNOWN;
  // lzma_raw_decoder_memusage of the chain: UINT64_MAX when liblzma cannot account for it (a
  // chain in an order no decoder accepts), which the xz tool prints as it is.
  uint64_t memoryUsage = 0;
  // lzma_str_from_filters with LZMA_STR_DECODER | LZMA_STR_GETOPT_LONG, e.g. "--lzma2=dict=8MiB".
  std::string filterChain;
};

struct BlockHeaderResult {
  lzma_ret status = LZMA_OK;
  BlockHeaderFigures figures;
};

// Decodes the block header at the start of `data` for a stream whose check is `check`. The
// header's size comes from its first byte; a zero first byte (an index indicator) or a header
// longer than `length` is LZMA_DATA_ERROR, as the xz tool reports them. Otherwise the status is
// lzma_block_header_decode's (LZMA_DATA_ERROR, LZMA_OPTIONS_ERROR, LZMA_PROG_ERROR for a check
// id above 15), or lzma_str_from_filters's when the chain cannot be written out.
BlockHeaderResult ReadBlockHeader(const uint8_t* data, size_t length, uint32_t check);

}  // namespace kelvarin
