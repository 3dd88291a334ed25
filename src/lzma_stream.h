// The LZMA stream class: one liblzma .xz encoder or decoder per JavaScript object.
#pragma once

#include <napi.h>

#include <memory>

#include "core/coder.h"

namespace kelvarin {

class LZMAWorker;
struct CodeArgs;

// External memory reported to the host for each stream object, given back by close().
inline constexpr int64_t kStreamExternalMemory = 368;

class LZMA : public Napi::ObjectWrap<LZMA> {
 public:
  // Defines the class, keeps its constructor as the environment's instance data and sets
  // exports.LZMA.
  static void Init(Napi::Env env, Napi::Object exports);

  // new LZMA(mode, opts) (lzma_stream.cc).
  explicit LZMA(const Napi::CallbackInfo& info);
  ~LZMA() override;

 private:
  friend class LZMAWorker;

  // Construction steps (lzma_stream.cc). Each returns false with an exception pending.
  bool InitFilterChain(Napi::Object opts, uint32_t preset);
  bool InitEncoder(Napi::Object opts, uint32_t preset, uint32_t check);
  bool InitDecoder(Napi::Object opts);

  // Coding and closing (coding.cc).
  Napi::Value Code(const Napi::CallbackInfo& info);
  Napi::Value CodeSync(const Napi::CallbackInfo& info);
  Napi::Value Close(const Napi::CallbackInfo& info);
  bool ParseCodeArgs(const Napi::CallbackInfo& info, bool async, CodeArgs* args);
  bool BeginRun(const Napi::CallbackInfo& info, bool async);
  Napi::Value BuildResultArray(Napi::Env env);
  void FinishRun();
  void DeliverResult(Napi::Env env, napi_value callback);
  void AbandonRun();

  // The liblzma stream, its filter chain, flushAction and lastReturn. Held apart from the
  // object so that an environment torn down during a run can hand it to the worker that is
  // still using it (see ~LZMA).
  std::unique_ptr<Coder> coder;
  bool busy = false;
  bool closePending = false;
  bool closed = false;
  Napi::ObjectReference inputBufferRef;
  Napi::ObjectReference outputBufferRef;
  // The worker of the run in flight, or null.
  LZMAWorker* activeWorker = nullptr;
};

}  // namespace kelvarin
