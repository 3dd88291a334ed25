// The LZMA class: registration, new LZMA(mode, opts), and encoder and decoder set-up.
#include "lzma_stream.h"

#include <cmath>
#include <string>

#include "napi_util.h"

namespace kelvarin {

namespace {

// These two values are the same numbers that module.cc exports as STREAM_ENCODE and STREAM_DECODE.
// It writes them there as literals, so a change here must be made in both places.
constexpr uint32_t kStreamEncode = 0;
constexpr uint32_t kStreamDecode = 1;

// Reads opts[name], which must be of type number, as ToUint32. False with an exception pending.
bool ReadUint32Option(Napi::Env env, Napi::Object opts, const char* name, const char* typeMessage,
                      bool typeErrorKind, uint32_t* out) {
  // The lookup can run a JavaScript getter, which may throw. An empty value means that has
  // happened, so the function returns without throwing a second error.
  Napi::Value value = opts.Get(name);
  if (value.IsEmpty()) return false;
  if (!value.IsNumber()) {
    // The flag only picks the error class for a wrong type: check and preset raise a TypeError,
    // threads a plain Error.
    if (typeErrorKind) {
      ThrowTypeError(env, typeMessage);
    } else {
      ThrowError(env, typeMessage);
    }
    return false;
  }
  return CoerceToUint32(env, value, out);
}

}  // namespace

void LZMA::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(env, "LZMA",
                                           {
                                               InstanceMethod("code", &LZMA::Code),
                                               InstanceMethod("codeSync", &LZMA::CodeSync),
                                               InstanceMethod("close", &LZMA::Close),
                                           });
  // The environment owns the data from here on and deletes it at teardown, which keeps the
  // class alive exactly as long as the environment.
  auto* data = new ModuleData();
  // The constructor is empty when defining the class failed. The instance data is still installed
  // in that case, just without a class reference.
  if (!constructor.IsEmpty()) data->constructor = Napi::Persistent(constructor);
  data->runs = InFlightRuns::Watch(env);
  env.SetInstanceData<ModuleData>(data);
  exports.Set("LZMA", constructor);
}

// new LZMA(mode, opts): every check in order; the first failure throws and ends construction,
// after which the construct wrapper destroys this object.
LZMA::LZMA(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<LZMA>(info), coder(std::make_unique<Coder>()) {
  Napi::Env env = info.Env();
  if (info.Length() != 2) {
    ThrowTypeError(env, "Wrong number of arguments, expected mode(int) and opts(object)");
    return;
  }
  if (!info[0].IsNumber()) {
    ThrowTypeError(env, "Expected mode to be an integer");
    return;
  }
  uint32_t mode;
  if (!CoerceToUint32(env, info[0], &mode)) return;

  // The type is tested first because ToObject would also wrap primitives such as 5 or "x". Null
  // has its own type, so it is refused here, while a function passes as an object.
  napi_valuetype optsType = info[1].Type();
  if (optsType != napi_object && optsType != napi_function) {
    ThrowTypeError(env, "Expected object as second argument");
    return;
  }
  Napi::Object opts = info[1].ToObject();
  if (opts.IsEmpty()) return;

  uint32_t check;
  uint32_t preset;
  // The short circuit keeps the order: if check fails, preset is never read and its getter never
  // runs.
  if (!ReadUint32Option(env, opts, "check", "Expected 'check' to be an integer", true, &check) ||
      !ReadUint32Option(env, opts, "preset", "Expected 'preset' to be an integer", true, &preset)) {
    return;
  }
  // The chain is built and checked for decoders too, although they never use it.
  if (!InitFilterChain(opts, preset)) return;

  // The mode is judged only after the options and the filter chain, so mode 2 with a bad filters
  // value reports the filters, not the mode.
  bool ready;
  if (mode == kStreamEncode) {
    ready = InitEncoder(opts, preset, check);
  } else if (mode == kStreamDecode) {
    ready = InitDecoder(opts);
  } else {
    ThrowError(env, "Invalid stream mode");
    return;
  }
  // Reported only once set-up has succeeded, so a failed construction adds nothing that would have
  // to be given back.
  if (ready) Napi::MemoryManagement::AdjustExternalMemory(env, kStreamExternalMemory);
}

bool LZMA::InitFilterChain(Napi::Object opts, uint32_t preset) {
  Napi::Env env = opts.Env();
  Napi::Value value = opts.Get("filters");
  if (value.IsEmpty()) return false;
  if (!value.IsArray()) {
    ThrowTypeError(env, "Expected 'filters' to be an array");
    return false;
  }
  Napi::Array array = value.As<Napi::Array>();
  uint32_t count = array.Length();
  if (env.IsExceptionPending()) return false;
  // This bound must come before the loop, which writes into an array of kMaxFilters entries: three
  // filters fill ids[0] to ids[2], and a fourth would land past its end. An empty array passes and
  // yields a chain holding just the terminator.
  if (count > kMaxFilters) {
    ThrowRangeError(env, "More filters than allowed maximum");
    return false;
  }
  if (!coder->LoadPreset(preset)) {
    ThrowError(env, "Unsupported preset, possibly a bug");
    return false;
  }
  uint32_t ids[kMaxFilters] = {};
  for (uint32_t i = 0; i < count; ++i) {
    Napi::Value element = array.Get(i);
    if (element.IsEmpty()) return false;
    if (!element.IsNumber()) {
      ThrowError(env, "Filter must be an integer");
      return false;
    }
    if (!CoerceToUint32(env, element, &ids[i])) return false;
  }
  // Reached only when every element has converted, so a failure midway leaves no partly built
  // chain. An LZMA2 entry points into the Coder itself, which lives on the heap, so the pointer
  // survives a transfer of the Coder to another owner.
  coder->SetFilterChain(ids, count);
  return true;
}

bool LZMA::InitEncoder(Napi::Object opts, uint32_t preset, uint32_t check) {
  Napi::Env env = opts.Env();
  uint32_t threads;
  if (!ReadUint32Option(env, opts, "threads", "Threads must be an integer", false, &threads)) {
    return false;
  }
  lzma_ret ret = coder->InitEncoder(threads, preset, check);
  // The number in the message is the raw lzma_ret. With several threads and a filter liblzma
  // cannot encode, Coder returns LZMA_OPTIONS_ERROR and the text ends in "returned 8".
  if (ret != LZMA_OK) {
    ThrowError(env, ("LZMA encoder failure, returned " + std::to_string(ret)).c_str());
    return false;
  }
  return true;
}

bool LZMA::InitDecoder(Napi::Object opts) {
  Napi::Env env = opts.Env();
  Napi::Value value = opts.Get("memlimit");
  if (value.IsEmpty()) return false;
  constexpr const char* kRange = "memlimit out of range or precision lost";
  // Stays in force when memlimit is undefined or null, which in effect means no limit.
  uint64_t memlimit = UINT64_MAX;
  switch (value.Type()) {
    case napi_undefined:
    case napi_null:
      break;
    case napi_bigint: {
      bool lossless;
      memlimit = value.As<Napi::BigInt>().Uint64Value(&lossless);
      if (env.IsExceptionPending()) return false;
      // The conversion is lossy for a negative BigInt or one of 2^64 and above, so -1n is refused
      // rather than wrapped to a huge limit.
      if (!lossless) {
        ThrowTypeError(env, kRange);
        return false;
      }
      break;
    }
    case napi_number: {
      Napi::Number number = value.ToNumber();
      if (number.IsEmpty()) return false;
      double d = number.DoubleValue();
      // NaN passes the sign test but is stopped by isfinite; 1.5 is stopped by the floor
      // comparison. The last bound is 2^64.
      if (d < 0 || !std::isfinite(d) || d != std::floor(d) || d > 18446744073709551616.0) {
        ThrowTypeError(env, kRange);
        return false;
      }
      // From 2^53 on, neighbouring integers share a double: 2^53 + 1 arrives as 2^53. Such values
      // are refused with a hint to use a BigInt, and whatever gets past this point converts to
      // uint64_t exactly.
      if (d > 9007199254740991.0) {
        ThrowTypeError(env,
                       "memlimit number exceeds MAX_SAFE_INTEGER (use bigint for values >= 2^53)");
        return false;
      }
      memlimit = static_cast<uint64_t>(d);
      break;
    }
    default:
      ThrowTypeError(env, "memlimit must be a Number or BigInt");
      return false;
  }
  lzma_ret ret = coder->InitDecoder(memlimit);
  if (ret != LZMA_OK) {
    ThrowError(env, ("LZMA decoder failure, returned " + std::to_string(ret)).c_str());
    return false;
  }
  return true;
}

}  // namespace kelvarin
