// Small Node-API helpers shared by the binding's files: throwing fixed messages and the
// conversions that may run JavaScript.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>

namespace kelvarin {

// Each helper makes an error with a fixed message and no code, and throws it. Callers return
// right after.
inline void ThrowError(Napi::Env env, const char* message) {
  Napi::Error::New(env, message).ThrowAsJavaScriptException();
}
inline void ThrowTypeError(Napi::Env env, const char* message) {
  Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
}
inline void ThrowRangeError(Napi::Env env, const char* message) {
  Napi::RangeError::New(env, message).ThrowAsJavaScriptException();
}

// Throws the error of the Node-API call that just failed, or rethrows the exception that it
// left pending unchanged.
inline void ThrowLastError(Napi::Env env) { Napi::Error::New(env).ThrowAsJavaScriptException(); }

// ToUint32(ToNumber(value)): may run valueOf and throw. False with the exception pending.
inline bool CoerceToUint32(Napi::Env env, napi_value value, uint32_t* out) {
  napi_value number;
  if (napi_coerce_to_number(env, value, &number) != napi_ok ||
      napi_get_value_uint32(env, number, out) != napi_ok) {
    ThrowLastError(env);
    return false;
  }
  return true;
}

// The data address and byte length of a typed array, read in place. A view that is not a
// typed array (a DataView) makes the host's query fail, and that failure is thrown.
struct ByteView {
  uint8_t* data = nullptr;
  size_t length = 0;
};

inline bool GetByteView(Napi::Env env, napi_value value, ByteView* view) {
  napi_typedarray_type type;
  size_t count;
  void* data;
  if (napi_get_typedarray_info(env, value, &type, &count, &data, nullptr, nullptr) != napi_ok) {
    ThrowLastError(env);
    return false;
  }
  size_t elementSize = 1;
  switch (type) {
    case napi_int16_array:
    case napi_uint16_array:
      elementSize = 2;
      break;
    case napi_int32_array:
    case napi_uint32_array:
    case napi_float32_array:
      elementSize = 4;
      break;
    case napi_float64_array:
    case napi_bigint64_array:
    case napi_biguint64_array:
      elementSize = 8;
      break;
    default:
      break;
  }
  view->data = static_cast<uint8_t*>(data);
  view->length = count * elementSize;
  return true;
}

// The first argument of a stand-alone function, which must be a Buffer: TypeError "Expected a
// Buffer argument" otherwise. False with an exception pending.
inline bool GetBufferArgument(const Napi::CallbackInfo& info, ByteView* view) {
  if (info.Length() < 1 || !info[0].IsBuffer()) {
    ThrowTypeError(info.Env(), "Expected a Buffer argument");
    return false;
  }
  return GetByteView(info.Env(), info[0], view);
}

}  // namespace kelvarin
