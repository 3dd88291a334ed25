// libFuzzer harness of ReadFileIndex: any bytes at all, read in place from a heap block of
// exactly their size, so that AddressSanitizer sees a read past either end.
#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/file_index.h"

using kelvarin::FileIndexError;
using kelvarin::FileIndexErrorMessage;
using kelvarin::ReadFileIndex;

namespace {

// A broken invariant is a finding like a sanitizer report: abort, and libFuzzer keeps the input.
void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kelvarin::FileIndexResult result = ReadFileIndex(data, size);
  // Every failure has the message it reaches JavaScript under, and success has none.
  Require((FileIndexErrorMessage(result.error) == nullptr) == (result.error == FileIndexError::kNone));
  if (result.error != FileIndexError::kNone) return 0;

  // The reader decodes the index of the last stream only, so a success describes exactly one
  // stream, with the check id that its footer passed to liblzma's flag decoder.
  const kelvarin::FileIndexFigures& f = result.figures;
  Require(f.streamCount == 1);
  Require(f.check <= LZMA_CHECK_ID_MAX);
  Require(f.memoryUsage > 0);
  return 0;
}
