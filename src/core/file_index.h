// Reading the header, footer and index of a complete .xz file held in memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvarin {

enum class FileIndexError {
  kNone,
  kTooSmall,       // shorter than a stream header plus a stream footer
  kBadMagic,       // does not start with the .xz magic
  kHeader,         // liblzma refused the stream header
  kFooter,         // liblzma refused the stream footer
  kFlagsMismatch,  // header and footer flags differ
  kIndexSize,      // the footer's backward size does not fit between header and footer
  kIndex,          // liblzma refused the index
};

struct FileIndexFigures {
  uint64_t uncompressedSize = 0;
  uint64_t compressedSize = 0;
  uint64_t streamCount = 0;
  uint64_t blockCount = 0;
  uint32_t check = 0;
  uint64_t memoryUsage = 0;
};

struct FileIndexResult {
  FileIndexError error = FileIndexError::kNone;
  FileIndexFigures figures;
};

// Describes the last stream of `data`: its footer is the last 12 bytes and its index lies just
// before it. The bytes are read in place and never written. Nothing is decompressed.
FileIndexResult ReadFileIndex(const uint8_t* data, size_t length);

// The message under which each error reaches JavaScript (null for kNone).
const char* FileIndexErrorMessage(FileIndexError error);

}  // namespace kelvarin
