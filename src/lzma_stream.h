// The LZMA stream class: one liblzma .xz encoder or decoder per JavaScript object.
#pragma once

#include <napi.h>

#include <memory>
#include <unordered_set>

#include "core/coder.h"

namespace kelvarin {

class LZMAWorker;
struct CodeArgs;

// The runs of one environment whose step is queued or running on the worker pool (coding.cc).
// Node and Bun let such steps end before they free the environment's memory, but Deno frees a
// terminated worker's Buffers while the pool may still be coding in them. The environment's
// cleanup hook therefore waits for every running step to leave liblzma before teardown goes
// on, and keeps steps still queued out of liblzma. Only the environment's own thread adds and
// removes runs.
class InFlightRuns {
 public:
  // Registers a cleanup hook on `env` that owns the returned set and deletes it once it has
  // run; null when the host refused the hook.
  static InFlightRuns* Watch(Napi::Env env);

  void Add(LZMAWorker* worker) { workers_.insert(worker); }
  void Remove(LZMAWorker* worker) { workers_.erase(worker); }

 private:
  static void AtTeardown(void* arg);

  std::unordered_set<LZMAWorker*> workers_;
};

// The environment's instance data: the class, kept alive as long as the environment, and the
// runs in flight, which belong to the cleanup hook and are used only while JavaScript can run.
struct ModuleData {
  Napi::FunctionReference constructor;
  InFlightRuns* runs = nullptr;
};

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
