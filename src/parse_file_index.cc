// parseFileIndex(buffer): the Node-API face of ReadFileIndex.
#include <napi.h>

#include "core/file_index.h"
#include "module.h"
#include "napi_util.h"

namespace kelvarin {

// Reads the Buffer's bytes in place, before returning to JavaScript, and copies the parsed figures
// into a new plain object. An empty return value means that an exception is already pending.
Napi::Value ParseFileIndex(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ByteView view;
  if (!GetBufferArgument(info, &view)) return Napi::Value();
  FileIndexResult result = ReadFileIndex(view.data, view.length);
  // Checked before any figure is read, so a failed parse throws and no partly filled object
  // reaches the caller.
  if (result.error != FileIndexError::kNone) {
    ThrowError(env, FileIndexErrorMessage(result.error));
    return Napi::Value();
  }
  // Properties in this order; 64-bit figures round to the nearest double.
  const FileIndexFigures& f = result.figures;
  Napi::Object object = Napi::Object::New(env);
  // Whole numbers stay exact up to 2^53; 9007199254740993, one above it, would arrive as
  // 9007199254740992.
  object.Set("uncompressedSize", static_cast<double>(f.uncompressedSize));
  object.Set("compressedSize", static_cast<double>(f.compressedSize));
  object.Set("streamCount", static_cast<double>(f.streamCount));
  object.Set("blockCount", static_cast<double>(f.blockCount));
  object.Set("check", static_cast<double>(f.check));
  object.Set("memoryUsage", static_cast<double>(f.memoryUsage));
  return object;
}

}  // namespace kelvarin
