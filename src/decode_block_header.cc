// decodeBlockHeader(buffer, check): the Node-API face of ReadBlockHeader.
#include <napi.h>

#include "core/block_header.h"
#include "module.h"
#include "napi_util.h"

namespace kelvarin {

namespace {

// A size field of the header: a BigInt, or null when the header leaves it out.
Napi::Value SizeField(Napi::Env env, lzma_vli value) {
  if (value == LZMA_VLI_UNKNOWN) return env.Null();
  return Napi::BigInt::New(env, static_cast<uint64_t>(value));
}

}  // namespace

// Returns { status } with liblzma's verdict, and on LZMA_OK also compressedSize and
// uncompressedSize (BigInt or null), memoryUsage (BigInt) and filterChain (string). The
// JavaScript layer turns a failed status into its error.
Napi::Value DecodeBlockHeader(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ByteView view;
  if (!GetBufferArgument(info, &view)) return Napi::Value();
  if (info.Length() < 2 || !info[1].IsNumber()) {
    ThrowTypeError(env, "Expected a check id argument");
    return Napi::Value();
  }
  uint32_t check;
  if (!CoerceToUint32(env, info[1], &check)) return Napi::Value();

  const BlockHeaderResult result = ReadBlockHeader(view.data, view.length, check);
  Napi::Object object = Napi::Object::New(env);
  object.Set("status", static_cast<double>(result.status));
  if (result.status != LZMA_OK) return object;
  const BlockHeaderFigures& f = result.figures;
  object.Set("compressedSize", SizeField(env, f.compressedSize));
  object.Set("uncompressedSize", SizeField(env, f.uncompressedSize));
  object.Set("memoryUsage", Napi::BigInt::New(env, f.memoryUsage));
  object.Set("filterChain", f.filterChain);
  return object;
}

}  // namespace kelvarin
