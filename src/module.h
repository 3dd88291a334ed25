// The module's stand-alone functions, installed on the export object by InitModule.
#pragma once

#include <napi.h>

namespace kelvarin {

Napi::Value IsXZ(const Napi::CallbackInfo& info);
Napi::Value VersionString(const Napi::CallbackInfo& info);
Napi::Value VersionNumber(const Napi::CallbackInfo& info);
Napi::Value EasyEncoderMemusage(const Napi::CallbackInfo& info);
Napi::Value EasyDecoderMemusage(const Napi::CallbackInfo& info);
Napi::Value ParseFileIndex(const Napi::CallbackInfo& info);

}  // namespace kelvarin
