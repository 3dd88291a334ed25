// ReadBlockHeader: liblzma's block header decoder, memory estimate and filter-chain text.
#include "core/block_header.h"

#include <cstdlib>

namespace kelvarin {

BlockHeaderResult ReadBlockHeader(const uint8_t* data, size_t length, uint32_t check) {
  BlockHeaderResult result;
  if (length == 0 || data[0] == 0x00 || lzma_block_header_size_decode(data[0]) > length) {
    result.status = LZMA_DATA_ERROR;
    return result;
  }

  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 0;
  block.check = static_cast<lzma_check>(check);
  block.filters = filters;
  block.header_size = lzma_block_header_size_decode(data[0]);
  // On failure the decoder frees the filter options it had allocated itself.
  result.status = lzma_block_header_decode(&block, nullptr, data);
  if (result.status != LZMA_OK) return result;

  result.figures.compressedSize = block.compressed_size;
  result.figures.uncompressedSize = block.uncompressed_size;
  result.figures.memoryUsage = lzma_raw_decoder_memusage(filters);
  char* text = nullptr;
  result.status =
      lzma_str_from_filters(&text, filters, LZMA_STR_DECODER | LZMA_STR_GETOPT_LONG, nullptr);
  lzma_filters_free(filters, nullptr);
  if (result.status == LZMA_OK) {
    result.figures.filterChain = text;
    // liblzma allocated the text with its default allocator, which is malloc.
    std::free(text);
  }
  return result;
}

}  // namespace kelvarin
