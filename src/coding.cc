// The coding calls codeSync and code, their shared argument check, the worker that runs a step
// on the host's worker pool, closing, and the destructor.
#include <napi.h>

#include <condition_variable>
#include <mutex>

#include "core/coding_window.h"
#include "lzma_stream.h"
#include "napi_util.h"

namespace kelvarin {

// The windows of one coding step, checked and ready to load into the liblzma stream.
struct CodeArgs {
  const uint8_t* nextIn = nullptr;
  size_t availIn = 0;
  uint8_t* nextOut = nullptr;
  size_t availOut = 0;
};

// Runs one lzma_code step of a `code` call on the host's worker pool and reports back on the
// JavaScript thread. It deletes itself after its completion.
class LZMAWorker : public Napi::AsyncWorker {
 public:
  LZMAWorker(const Napi::Function& callback, LZMA* owner, InFlightRuns* runs)
      : Napi::AsyncWorker(callback, "LZMAWorker"),
        owner_(owner),
        coder_(owner->coder.get()),
        runs_(runs) {}

  // Called by the owner's destructor when the environment is torn down while this run is in
  // flight. The worker thread may still be inside lzma_code, so the coder must outlive the
  // owner: the worker takes it over, ends it when the run completes, and never touches the
  // owner again.
  void Orphan(std::unique_ptr<Coder> coder) {
    owner_ = nullptr;
    orphan_ = std::move(coder);
  }

  // Called once the run is queued. It stays listed until its completion, or until the
  // environment's teardown has waited for it.
  void Listed() {
    if (runs_ != nullptr) runs_->Add(this);
  }

  // The environment's cleanup hook, on the thread that tears it down. A step that has not
  // started will not start; a running one is waited for, since the Buffers it codes between
  // may be freed as soon as this returns. The completion, if the host still delivers one, then
  // finds the list gone.
  void AwaitStep() {
    std::unique_lock<std::mutex> lock(stepMutex_);
    if (step_ == StepState::kQueued) step_ = StepState::kSkipped;
    stepEnded_.wait(lock, [this] { return step_ != StepState::kRunning; });
    runs_ = nullptr;
  }

 protected:
  // Worker-pool thread: touches only the coder (its stream, flushAction and lastReturn) and
  // the step's state.
  void Execute() override {
    {
      std::lock_guard<std::mutex> lock(stepMutex_);
      if (step_ == StepState::kSkipped) {
        // The environment is gone and so are the windows; the step reports a coding failure
        // to a callback that nobody can hear.
        coder_->lastReturn = LZMA_PROG_ERROR;
        return;
      }
      step_ = StepState::kRunning;
    }
    coder_->Step();
    {
      std::lock_guard<std::mutex> lock(stepMutex_);
      step_ = StepState::kEnded;
    }
    stepEnded_.notify_all();
  }

  // JavaScript thread.
  void OnOK() override {
    if (owner_ != nullptr) owner_->DeliverResult(Env(), Callback().Value());
  }

  // JavaScript thread. Nothing records an error for these runs, but if the host ever does, the
  // callback still gets a coding result rather than an Error.
  void OnError(const Napi::Error&) override {
    coder_->lastReturn = LZMA_PROG_ERROR;
    OnOK();
  }

  // JavaScript thread. A cancelled run gets no callback, but it must still end, or the owner
  // would stay busy and held forever.
  void OnWorkComplete(Napi::Env env, napi_status status) override {
    if (runs_ != nullptr) runs_->Remove(this);
    if (status == napi_cancelled && owner_ != nullptr) owner_->AbandonRun();
    Napi::AsyncWorker::OnWorkComplete(env, status);
  }

 private:
  enum class StepState { kQueued, kRunning, kEnded, kSkipped };

  LZMA* owner_;
  Coder* coder_;
  std::unique_ptr<Coder> orphan_;
  InFlightRuns* runs_;
  std::mutex stepMutex_;
  std::condition_variable stepEnded_;
  StepState step_ = StepState::kQueued;
};

InFlightRuns* InFlightRuns::Watch(Napi::Env env) {
  auto* runs = new InFlightRuns();
  if (napi_add_env_cleanup_hook(env, AtTeardown, runs) != napi_ok) {
    delete runs;
    return nullptr;
  }
  return runs;
}

// The environment's cleanup hook. Node runs it only after every run's completion, so it finds
// none; a host that tears down first finds the runs still in flight and waits for their steps.
void InFlightRuns::AtTeardown(void* arg) {
  auto* runs = static_cast<InFlightRuns*>(arg);
  for (LZMAWorker* worker : runs->workers_) worker->AwaitStep();
  delete runs;
}

// Checks the arguments of codeSync (six) or code (seven) in their fixed order. Conversions of
// later arguments happen only once earlier tests passed. False with one exception pending.
bool LZMA::ParseCodeArgs(const Napi::CallbackInfo& info, bool async, CodeArgs* args) {
  Napi::Env env = info.Env();
  if (info.Length() != (async ? 7u : 6u)) {
    ThrowError(env, async ? "Invalid arguments: LZMA::Code requires 7 arguments (flushFlag, "
                            "input_buffer, input_offset, availInBefore, output_buffer, "
                            "output_offset, callback)"
                          : "Invalid arguments: LZMA::Code requires 6 arguments (flushFlag, "
                            "input_buffer, input_offset, availInBefore, output_buffer, "
                            "output_offset)");
    return false;
  }
  if (!info[0].IsNumber()) {
    ThrowError(env, "flushFlag must be an integer");
    return false;
  }
  if (!CoerceToUint32(env, info[0], &coder->flushAction)) return false;

  // A conversion of an object may run its valueOf, which can detach or shrink either Buffer
  // after its figures were taken. Such calls take both views again after the last conversion
  // and test those fresh figures before anything points into them.
  bool mayRunScript = false;
  const bool hasInput = !info[1].IsNull();
  uint32_t inputOffset = 0;
  uint32_t availIn = 0;
  ByteView input;
  if (hasInput) {
    if (!info[1].IsBuffer()) {
      ThrowTypeError(env, "Invalid argument: 'input_buffer' must be a Buffer");
      return false;
    }
    if (!GetByteView(env, info[1], &input)) return false;
    mayRunScript = info[2].IsObject() || info[3].IsObject();
    if (!CoerceToUint32(env, info[2], &inputOffset) || !CoerceToUint32(env, info[3], &availIn)) {
      return false;
    }
    if (mayRunScript && !GetByteView(env, info[1], &input)) return false;
    switch (CheckInputWindow(input.length, inputOffset, availIn)) {
      case WindowCheck::kBufferTooLarge:
        ThrowRangeError(env, "Input buffer exceeds maximum size of 512MB");
        return false;
      case WindowCheck::kOutOfBounds:
        ThrowError(env, "Input offset out of bounds!");
        return false;
      case WindowCheck::kOk:
        break;
    }
  }

  if (!info[4].IsBuffer()) {
    ThrowTypeError(env, "Invalid argument: 'output_buffer' must be a Buffer");
    return false;
  }
  ByteView output;
  if (!GetByteView(env, info[4], &output)) return false;
  if (output.length > kMaxCodingBufferBytes) {
    ThrowRangeError(env, "Output buffer exceeds maximum size of 512MB");
    return false;
  }
  uint32_t outputOffset;
  const bool outputMayRunScript = info[5].IsObject();
  if (!CoerceToUint32(env, info[5], &outputOffset)) return false;
  if (outputMayRunScript) {
    if (!GetByteView(env, info[4], &output)) return false;
    if (output.length > kMaxCodingBufferBytes) {
      ThrowRangeError(env, "Output buffer exceeds maximum size of 512MB");
      return false;
    }
  }
  if (CheckOutputWindow(output.length, outputOffset) != WindowCheck::kOk) {
    ThrowRangeError(env, "Output offset exceeds buffer length");
    return false;
  }
  // The output offset's valueOf may have detached or shrunk the input as well.
  if (hasInput && outputMayRunScript) {
    if (!GetByteView(env, info[1], &input)) return false;
    if (CheckInputWindow(input.length, inputOffset, availIn) != WindowCheck::kOk) {
      ThrowError(env, "Input offset out of bounds!");
      return false;
    }
  }

  if (async && !info[6].IsFunction()) {
    ThrowTypeError(env, "Invalid argument: 'callback' must be a Function");
    return false;
  }
  args->nextIn = hasInput ? input.data + inputOffset : nullptr;
  args->availIn = availIn;
  args->nextOut = output.data + outputOffset;
  args->availOut = output.length - outputOffset;
  return true;
}

// Starts a run of codeSync or code: refuses a busy stream, marks it busy, takes the hold, checks
// the arguments and loads the windows. On failure the stream is left idle with one exception
// pending.
bool LZMA::BeginRun(const Napi::CallbackInfo& info, bool async) {
  if (busy) {
    ThrowError(info.Env(), "Stream is busy - concurrent operations not allowed");
    return false;
  }
  busy = true;
  Ref();
  CodeArgs args;
  if (!ParseCodeArgs(info, async, &args)) {
    // An argument's valueOf may have called close(), which found the stream busy and deferred
    // its lzma_end. This run ends here, so it must carry that close out as any other run does.
    FinishRun();
    Unref();
    return false;
  }
  coder->LoadWindows(args.nextIn, args.availIn, args.nextOut, args.availOut);
  return true;
}

// codeSync(flushFlag, input_buffer, input_offset, availInBefore, output_buffer, output_offset):
// one lzma_code step on the JavaScript thread; returns [return code, input left, output left].
Napi::Value LZMA::CodeSync(const Napi::CallbackInfo& info) {
  if (!BeginRun(info, false)) return info.Env().Undefined();
  coder->Step();
  return BuildResultArray(info.Env());
}

// Built in the caller's handle scope, so the array outlives this function.
Napi::Value LZMA::BuildResultArray(Napi::Env env) {
  Napi::Number ret = Napi::Number::New(env, coder->lastReturn);
  Napi::Number availIn = Napi::Number::New(env, static_cast<double>(coder->AvailIn()));
  Napi::Number availOut = Napi::Number::New(env, static_cast<double>(coder->AvailOut()));
  Napi::Array result = Napi::Array::New(env, 3);
  result.Set(0u, ret);
  result.Set(1u, availIn);
  result.Set(2u, availOut);
  FinishRun();
  Unref();
  return result;
}

// code(flushFlag, input_buffer, input_offset, availInBefore, output_buffer, output_offset,
// callback): queues one lzma_code step on the host's worker pool; returns undefined.
Napi::Value LZMA::Code(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!BeginRun(info, true)) return env.Undefined();
  // The references keep both Buffers alive while the worker thread codes between them.
  if (!info[1].IsNull()) inputBufferRef = Napi::Persistent(info[1].As<Napi::Object>());
  outputBufferRef = Napi::Persistent(info[4].As<Napi::Object>());

  ModuleData* data = env.GetInstanceData<ModuleData>();
  auto* worker =
      new LZMAWorker(info[6].As<Napi::Function>(), this, data != nullptr ? data->runs : nullptr);
  if (!env.IsExceptionPending()) worker->Queue();
  if (env.IsExceptionPending()) {
    // The worker was not made or not queued, so the run will never complete: undo it here.
    delete worker;
    AbandonRun();
    return env.Undefined();
  }
  worker->Listed();
  activeWorker = worker;
  return env.Undefined();
}

// Clears busy, drops the Buffer references of the run and carries out a close requested during
// it. The run's hold is released by the caller, after the callback for an asynchronous run.
void LZMA::FinishRun() {
  busy = false;
  inputBufferRef.Reset();
  outputBufferRef.Reset();
  if (closePending) {
    closePending = false;
    coder->End();
  }
}

// Ends a run that will deliver no result.
void LZMA::AbandonRun() {
  activeWorker = nullptr;
  FinishRun();
  Unref();
}

// JavaScript thread, at the completion of a `code` run.
//
// The finished run is ended completely before the callback is called: busy is cleared, the
// Buffer references are dropped and a pending close is carried out. A run that the callback
// starts on the same stream therefore owns every mark it sets, and nothing done after the
// callback can end a stream that such a run is using; after a pending close, that run finds the
// stream ended and reports LZMA_PROG_ERROR. Only the finished run's hold is released after the
// callback, so that the object stays alive while its completion runs.
void LZMA::DeliverResult(Napi::Env env, napi_value callback) {
  napi_value argv[3] = {
      Napi::Number::New(env, coder->lastReturn),
      Napi::Number::New(env, static_cast<double>(coder->AvailIn())),
      Napi::Number::New(env, static_cast<double>(coder->AvailOut())),
  };
  activeWorker = nullptr;
  FinishRun();
  // A callback that throws leaves its exception pending for the host to report as uncaught.
  napi_value result;
  napi_call_function(env, env.Undefined(), callback, 3, argv, &result);
  Unref();
}

// close(): gives the external memory back once and ends the stream, at once or when the run in
// flight completes.
Napi::Value LZMA::Close(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (closed) return env.Undefined();
  closed = true;
  Napi::MemoryManagement::AdjustExternalMemory(env, -kStreamExternalMemory);
  if (busy) {
    closePending = true;
  } else {
    closePending = false;
    coder->End();
  }
  return env.Undefined();
}

// Runs when the JavaScript object has been collected, when its environment is torn down, or
// when construction failed. A run holds the object, so a run can still be in flight here only
// if the environment is being torn down; the worker then takes the coder over (Orphan).
LZMA::~LZMA() {
  inputBufferRef.Reset();
  outputBufferRef.Reset();
  if (activeWorker != nullptr) {
    activeWorker->Orphan(std::move(coder));
    activeWorker = nullptr;
  }
}

}  // namespace kelvarin
