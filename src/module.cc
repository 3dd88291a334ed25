// The module entry: registration and the export table (the class, 62 constants, 6 functions).
#include "module.h"

#include <lzma.h>
#include <napi.h>

#include "lzma_stream.h"

namespace kelvarin {

namespace {

struct NumberConstant {
  const char* name;
  double value;
};

// In export order. Values come from the liblzma header the module is compiled against;
// LZMA_FILTER_LZMA1 and LZMA_VLI_UNKNOWN round to the nearest double.
const NumberConstant kNumberConstants[] = {
    {"LZMA_OK", LZMA_OK},
    {"LZMA_STREAM_END", LZMA_STREAM_END},
    {"LZMA_NO_CHECK", LZMA_NO_CHECK},
    {"LZMA_UNSUPPORTED_CHECK", LZMA_UNSUPPORTED_CHECK},
    {"LZMA_GET_CHECK", LZMA_GET_CHECK},
    {"LZMA_MEM_ERROR", LZMA_MEM_ERROR},
    {"LZMA_MEMLIMIT_ERROR", LZMA_MEMLIMIT_ERROR},
    {"LZMA_FORMAT_ERROR", LZMA_FORMAT_ERROR},
    {"LZMA_OPTIONS_ERROR", LZMA_OPTIONS_ERROR},
    {"LZMA_DATA_ERROR", LZMA_DATA_ERROR},
    {"LZMA_BUF_ERROR", LZMA_BUF_ERROR},
    {"LZMA_PROG_ERROR", LZMA_PROG_ERROR},
    {"LZMA_RUN", LZMA_RUN},
    {"LZMA_SYNC_FLUSH", LZMA_SYNC_FLUSH},
    {"LZMA_FULL_FLUSH", LZMA_FULL_FLUSH},
    {"LZMA_FINISH", LZMA_FINISH},
    {"LZMA_CHECK_NONE", LZMA_CHECK_NONE},
    {"LZMA_CHECK_CRC32", LZMA_CHECK_CRC32},
    {"LZMA_CHECK_CRC64", LZMA_CHECK_CRC64},
    {"LZMA_CHECK_SHA256", LZMA_CHECK_SHA256},
    {"MF_HC3", LZMA_MF_HC3},
    {"MF_HC4", LZMA_MF_HC4},
    {"MF_BT2", LZMA_MF_BT2},
    {"MF_BT3", LZMA_MF_BT3},
    {"MF_BT4", LZMA_MF_BT4},
    {"LZMA_MODE_FAST", LZMA_MODE_FAST},
    {"LZMA_MODE_NORMAL", LZMA_MODE_NORMAL},
    {"LZMA_FILTER_X86", static_cast<double>(LZMA_FILTER_X86)},
    {"LZMA_FILTER_POWERPC", static_cast<double>(LZMA_FILTER_POWERPC)},
    {"LZMA_FILTER_IA64", static_cast<double>(LZMA_FILTER_IA64)},
    {"LZMA_FILTER_ARM", static_cast<double>(LZMA_FILTER_ARM)},
    {"LZMA_FILTER_ARMTHUMB", static_cast<double>(LZMA_FILTER_ARMTHUMB)},
    {"LZMA_FILTER_SPARC", static_cast<double>(LZMA_FILTER_SPARC)},
    {"LZMA_FILTER_DELTA", static_cast<double>(LZMA_FILTER_DELTA)},
    {"LZMA_FILTERS_MAX", LZMA_FILTERS_MAX},
    {"LZMA_FILTER_LZMA1", static_cast<double>(LZMA_FILTER_LZMA1)},
    {"LZMA_FILTER_LZMA2", static_cast<double>(LZMA_FILTER_LZMA2)},
    {"LZMA_VLI_UNKNOWN", static_cast<double>(LZMA_VLI_UNKNOWN)},
    {"LZMA_VLI_BYTES_MAX", LZMA_VLI_BYTES_MAX},
    {"LZMA_CHECK_ID_MAX", LZMA_CHECK_ID_MAX},
    {"LZMA_CHECK_SIZE_MAX", LZMA_CHECK_SIZE_MAX},
    {"LZMA_PRESET_DEFAULT", LZMA_PRESET_DEFAULT},
    {"LZMA_PRESET_LEVEL_MASK", LZMA_PRESET_LEVEL_MASK},
    {"LZMA_PRESET_EXTREME", static_cast<double>(LZMA_PRESET_EXTREME)},
    {"LZMA_TELL_NO_CHECK", LZMA_TELL_NO_CHECK},
    {"LZMA_TELL_UNSUPPORTED_CHECK", LZMA_TELL_UNSUPPORTED_CHECK},
    {"LZMA_TELL_ANY_CHECK", LZMA_TELL_ANY_CHECK},
    {"LZMA_CONCATENATED", LZMA_CONCATENATED},
    {"LZMA_STREAM_HEADER_SIZE", LZMA_STREAM_HEADER_SIZE},
    {"LZMA_VERSION_MAJOR", LZMA_VERSION_MAJOR},
    {"LZMA_VERSION_MINOR", LZMA_VERSION_MINOR},
    {"LZMA_VERSION_PATCH", LZMA_VERSION_PATCH},
    {"LZMA_VERSION_STABILITY", LZMA_VERSION_STABILITY},
    {"LZMA_VERSION_STABILITY_ALPHA", LZMA_VERSION_STABILITY_ALPHA},
    {"LZMA_VERSION_STABILITY_BETA", LZMA_VERSION_STABILITY_BETA},
    {"LZMA_VERSION_STABILITY_STABLE", LZMA_VERSION_STABILITY_STABLE},
    {"LZMA_VERSION", LZMA_VERSION},
};

// Published for JavaScript callers and never used by the module: 512 on every platform, not the
// C library's BUFSIZ.
constexpr double kBufsiz = 512;

struct FunctionExport {
  const char* name;
  Napi::Function::Callback callback;
};

const FunctionExport kFunctions[] = {
    {"isXZ", IsXZ},
    {"versionString", VersionString},
    {"versionNumber", VersionNumber},
    {"easyEncoderMemusage", EasyEncoderMemusage},
    {"easyDecoderMemusage", EasyDecoderMemusage},
    {"parseFileIndex", ParseFileIndex},
};

void SetConstant(Napi::Env env, Napi::Object exports, const char* name, napi_value value) {
  exports.Set(Napi::String::New(env, name), value);
}

}  // namespace

// Fills the export object in table order. A failed step leaves its exception pending and the
// later steps still run; the host throws that first exception to the loading code.
Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  LZMA::Init(env, exports);
  for (const NumberConstant& constant : kNumberConstants) {
    SetConstant(env, exports, constant.name, Napi::Number::New(env, constant.value));
  }
  SetConstant(env, exports, "LZMA_VERSION_STRING", Napi::String::New(env, LZMA_VERSION_STRING));
  SetConstant(env, exports, "STREAM_ENCODE", Napi::Number::New(env, 0));
  SetConstant(env, exports, "STREAM_DECODE", Napi::Number::New(env, 1));
  SetConstant(env, exports, "BUFSIZ", Napi::Number::New(env, kBufsiz));
  SetConstant(env, exports, "HAS_THREADS_SUPPORT", Napi::Boolean::New(env, true));
  for (const FunctionExport& function : kFunctions) {
    // No name: each function's `name` is the empty string.
    SetConstant(env, exports, function.name, Napi::Function::New(env, function.callback));
  }
  return exports;
}

}  // namespace kelvarin

using kelvarin::InitModule;
NODE_API_MODULE(kelvarin, InitModule)
