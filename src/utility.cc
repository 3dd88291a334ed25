// isXZ and the queries of the linked liblzma: version and preset memory estimates.
#include <lzma.h>
#include <napi.h>

#include "core/xz_magic.h"
#include "module.h"
#include "napi_util.h"

namespace kelvarin {

// isXZ(buffer): true when the Buffer starts with the .xz magic.
Napi::Value IsXZ(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ByteView view;
  if (!GetBufferArgument(info, &view)) return Napi::Value();
  return Napi::Boolean::New(env, HasXzMagic(view.data, view.length));
}

// versionString(): the linked liblzma's version, such as "5.4.1".
Napi::Value VersionString(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), lzma_version_string());
}

// versionNumber(): the linked liblzma's version as major * 10000000 + minor * 10000 + patch * 10
// + stability.
Napi::Value VersionNumber(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), lzma_version_number());
}

// easyEncoderMemusage(preset): liblzma's estimate, or its refusal value UINT32_MAX.
Napi::Value EasyEncoderMemusage(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsNumber()) {
    ThrowTypeError(env, "Expected a preset number argument");
    return Napi::Value();
  }
  uint32_t preset;
  if (!CoerceToUint32(env, info[0], &preset)) return Napi::Value();
  return Napi::Number::New(env, static_cast<double>(lzma_easy_encoder_memusage(preset)));
}

// easyDecoderMemusage(): the decoder memory for preset 6, whatever the arguments.
Napi::Value EasyDecoderMemusage(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(lzma_easy_decoder_memusage(6)));
}

}  // namespace kelvarin
