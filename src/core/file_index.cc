// The container walk of ReadFileIndex: header, footer, their agreement, then the index.
#include "core/file_index.h"

#include <lzma.h>

#include "core/xz_magic.h"

namespace kelvarin {

namespace {

// The .xz format gives the stream header and the stream footer the same 12-byte length, so one
// liblzma constant serves both.
constexpr size_t kHeaderSize = LZMA_STREAM_HEADER_SIZE;
constexpr size_t kFooterSize = LZMA_STREAM_HEADER_SIZE;

// The figures keep their zero defaults on failure, so a caller has to look at the error before
// reading them.
FileIndexResult Fail(FileIndexError error) {
  FileIndexResult result;
  result.error = error;
  return result;
}

}  // namespace

FileIndexResult ReadFileIndex(const uint8_t* data, size_t length) {
  // This 24-byte minimum keeps both 12-byte decodes inside the data and stops the later
  // subtraction of the two sizes from length from wrapping around.
  if (length < kHeaderSize + kFooterSize) return Fail(FileIndexError::kTooSmall);
  if (!HasXzMagic(data, length)) return Fail(FileIndexError::kBadMagic);

  lzma_stream_flags header;
  if (lzma_stream_header_decode(&header, data) != LZMA_OK) return Fail(FileIndexError::kHeader);
  const uint8_t* footerBytes = data + length - kFooterSize;
  lzma_stream_flags footer;
  if (lzma_stream_footer_decode(&footer, footerBytes) != LZMA_OK) {
    return Fail(FileIndexError::kFooter);
  }
  // A decoded header has no backward size, so the comparison covers what both ends record, such as
  // the check type.
  if (lzma_stream_flags_compare(&header, &footer) != LZMA_OK) {
    return Fail(FileIndexError::kFlagsMismatch);
  }
  // backward_size is already in bytes. Everything between header and footer may be index.
  if (footer.backward_size > length - kHeaderSize - kFooterSize) {
    return Fail(FileIndexError::kIndexSize);
  }

  lzma_index* index = nullptr;
  uint64_t memlimit = UINT64_MAX;
  size_t position = 0;
  // The bound above keeps the value below length, so the cast loses nothing even where size_t has
  // 32 bits. In a 100-byte file with a 28-byte index, the footer starts at 88 and the index at 60.
  const size_t indexSize = static_cast<size_t>(footer.backward_size);
  // On failure liblzma frees its partial index itself and leaves `index` null.
  lzma_ret ret = lzma_index_buffer_decode(&index, &memlimit, nullptr, footerBytes - indexSize,
                                          &position, indexSize);
  if (ret != LZMA_OK || index == nullptr) {
    if (index != nullptr) lzma_index_end(index, nullptr);
    return Fail(FileIndexError::kIndex);
  }

  FileIndexResult result;
  result.figures.uncompressedSize = lzma_index_uncompressed_size(index);
  // This total covers the blocks with their padding, but not the stream header, index or footer,
  // so it is smaller than the file.
  result.figures.compressedSize = lzma_index_total_size(index);
  result.figures.streamCount = lzma_index_stream_count(index);
  result.figures.blockCount = lzma_index_block_count(index);
  result.figures.check = static_cast<uint32_t>(footer.check);
  result.figures.memoryUsage = lzma_index_memused(index);
  lzma_index_end(index, nullptr);
  return result;
}

// The messages are string literals, so callers must not free them.
const char* FileIndexErrorMessage(FileIndexError error) {
  switch (error) {
    case FileIndexError::kNone:
      return nullptr;
    case FileIndexError::kTooSmall:
      return "Buffer too small for XZ stream";
    case FileIndexError::kBadMagic:
      return "Not an XZ stream (invalid magic)";
    case FileIndexError::kHeader:
      return "Failed to decode stream header";
    case FileIndexError::kFooter:
      return "Failed to decode stream footer";
    case FileIndexError::kFlagsMismatch:
      return "Stream header and footer do not match";
    case FileIndexError::kIndexSize:
      return "Invalid index size in footer";
    case FileIndexError::kIndex:
      return "Failed to decode index";
  }
  return nullptr;
}

}  // namespace kelvarin
