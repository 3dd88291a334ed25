// The coding engine: the one place in the JavaScript layer that opens a native stream and runs
// its steps. It chooses each step's input and output windows, counts the bytes in and out,
// enforces the output limit and turns liblzma's verdicts into errors. The one-shot calls, the
// streams and the command line drive it, synchronously with stepSync or on the worker pool with
// step.
'use strict';

const native = require('../binding');
const errors = require('../errors');
const { kStreamMagic } = require('../format/xz');

const {
  LZMA_OK,
  LZMA_STREAM_END,
  LZMA_RUN,
  LZMA_SYNC_FLUSH,
  LZMA_FULL_FLUSH,
  LZMA_FINISH,
  LZMA_FORMAT_ERROR,
  STREAM_ENCODE,
  STREAM_DECODE,
} = native;

// The native module refuses Buffers larger than this, so no window may exceed it.
const kMaxWindow = 512 * 1024 * 1024;

// liblzma's action that ends a block without flushing as LZMA_FULL_FLUSH would; the native
// module passes actions through but exports no constant for this one.
const kFullBarrier = 4;

// Asynchronous steps read their input from a copy that the coder owns, made this many bytes at
// a time: a caller can detach, transfer or shrink its own ArrayBuffer whenever JavaScript runs,
// and a worker-pool thread must never be inside memory that can vanish under it.
const kStageSize = 1024 * 1024;

// A fresh output chunk is started when less than this share of the current one is left, so that
// no step is given a sliver of a window.
const kMinWindowShare = 4;

// markAsUntransferable, from node:worker_threads, which is loaded with the first Buffer that
// needs the mark: it brings Node's streams with it, which most runs have no other use for.
let markAsUntransferable = null;

// Output windows for streams: Buffers of `size` bytes whose written parts are handed out as
// views, each window a view of the same Buffer until less than a quarter of it is left. The
// Buffers are marked untransferable: a consumer that could transfer a view's ArrayBuffer would
// free memory that a later step still writes into. `reusable()`, when given, says that nothing
// handed out is still in use, so a spent Buffer can be written again from its start.
// `given` counts the bytes that went out before this output's first, from a decoder that came
// before it: the first window is then as much of a Buffer of `size` as is left after them, so
// that the windows end where they would if one decoder had written all of them.
class ChunkOutput {
  constructor(size, reusable, given = 0) {
    this.size = size;
    this.reusable = reusable;
    this.buffer = null;
    this.offset = 0;
    this.first = size - (given % size);
  }

  window() {
    if (this.buffer === null) {
      // The first Buffer holds the first window alone; once less than a share of `size` is
      // left of it, a Buffer of `size` follows, as it would after a whole one.
      this.buffer = this.allocate(this.first);
      this.offset = 0;
    } else if ((this.buffer.length - this.offset) * kMinWindowShare < this.size) {
      if (this.buffer.length < this.size || this.reusable === undefined || !this.reusable()) {
        this.buffer = this.allocate(this.size);
      }
      this.offset = 0;
    }
    return [this.buffer, this.offset];
  }

  // A fresh Buffer for the windows, marked untransferable (see above).
  allocate(size) {
    if (markAsUntransferable === null) {
      markAsUntransferable = require('node:worker_threads').markAsUntransferable;
    }
    const buffer = Buffer.allocUnsafe(size);
    markAsUntransferable(buffer.buffer);
    return buffer;
  }

  // Takes in `written` bytes of the last window and returns them as a view, or null.
  advance(written) {
    if (written === 0) return null;
    const view = this.buffer.subarray(this.offset, this.offset + written);
    this.offset += written;
    return view;
  }
}

// One native stream and the accounting of its run.
class Coder {
  // `options.output` is the output policy: an object with window() and advance(written), as
  // ChunkOutput and the one-shot collector have. `maxOutputLength` caps the bytes written;
  // `threads` is the encoder's thread count, which decides the flush kind it understands;
  // `blockSize` ends an encoder's block after each that many bytes of input.
  constructor(mode, nativeOptions, options) {
    this.mode = mode;
    this.output = options.output;
    this.limit = options.maxOutputLength === undefined ? Infinity : options.maxOutputLength;
    this.threads = options.threads === undefined ? 1 : options.threads;
    this.blockSize = options.blockSize === undefined ? 0 : options.blockSize;
    this.blockLeft = this.blockSize;
    this.bytesIn = 0;
    this.bytesOut = 0;
    this.inputSeen = false;
    // How many of a decoder's first input bytes have been matched against kStreamMagic.
    this.magicSeen = this.encoder ? kStreamMagic.length : 0;
    this.stage = null;
    try {
      this.native = new native.LZMA(mode, nativeOptions);
    } catch (error) {
      throw errors.fromSetupError(error);
    }
  }

  get encoder() {
    return this.mode === STREAM_ENCODE;
  }

  get closed() {
    return this.native === null;
  }

  // Ends the native stream at once; a step in flight finishes on liblzma's side and is ignored.
  close() {
    if (this.native !== null) {
      this.native.close();
      this.native = null;
    }
  }

  // The action that a flush of `kind` takes: a multi-threaded encoder knows only the full flush.
  flushAction(kind) {
    if (kind === LZMA_SYNC_FLUSH && this.threads > 1) return LZMA_FULL_FLUSH;
    return kind;
  }

  // A job that codes `input` (a Buffer, or null) with `flush`: LZMA_RUN until the input is
  // taken in, LZMA_FINISH to end the stream with it, or a flush. `inWindow` caps each step's
  // input, for drivers that want to hear back often.
  // `owned` says that the input is memory no caller can reach (a copy made for the run), which
  // asynchronous steps may then read in place.
  job(flush, input, { inWindow = kMaxWindow, owned = false } = {}) {
    return new Job(this, flush, input, inWindow, owned);
  }

  // Whether a decoder's input so far can begin an .xz stream, given `input`, the part of it that
  // follows everything earlier jobs were given. liblzma gives its verdict on a stream header only
  // once it holds all twelve bytes of it; this tells input that cannot begin with the stream
  // magic from the first byte on, so that input too short for liblzma's verdict is not taken for
  // a truncated .xz file.
  beginsStream(input) {
    for (let i = 0; i < input.length && this.magicSeen < kStreamMagic.length; i++) {
      if (input[i] !== kStreamMagic[this.magicSeen]) return false;
      this.magicSeen++;
    }
    return true;
  }

  // A job for the end of input: a decoder that never saw a byte has no .xz file to end, as
  // `xz -d` says of an empty file.
  finishJob() {
    return new Job(this, LZMA_FINISH, null, kMaxWindow, false);
  }
}

// The steps of one job. Each step is planned here, run by stepSync or step, and its result is
// taken in by `takeResult`, which moves the windows on and says whether the job is done. A
// failed step leaves its error in `error` and ends the job; the output it wrote before failing
// is still handed back, for drivers that give out every byte decoded before an error, as
// `xz -dc` does.
class Job {
  constructor(coder, flush, input, inWindow, owned) {
    this.coder = coder;
    this.flush = flush;
    this.input = input;
    this.owned = owned;
    this.length = input === null ? 0 : input.length;
    this.position = 0;
    this.inWindow = Math.min(inWindow, kMaxWindow);
    // A flush's or the finish's last input window is given with its own action and never
    // changed afterwards, as liblzma requires once a flush or the finish has begun.
    this.final = false;
    this.barrier = false;
    // The staged copy of the input that asynchronous steps read: [stageStart, stageEnd).
    this.stageStart = 0;
    this.stageEnd = 0;
    this.done = false;
    this.error = null;
    if (this.length > 0) coder.inputSeen = true;
    if (flush === LZMA_RUN && this.length === 0) {
      // A step with neither input nor pending output would make no progress, and two such steps
      // in a row are an error to liblzma.
      this.done = true;
    } else if (!coder.encoder && flush !== LZMA_RUN && flush !== LZMA_FINISH) {
      // A decoder has nothing to flush beyond what it already gives out.
      this.done = true;
    } else if (flush === LZMA_FINISH && !coder.encoder && !coder.inputSeen) {
      // An empty file is not an .xz file, as `xz -d` says.
      this.done = true;
      this.error = errors.codingError(LZMA_FORMAT_ERROR);
    } else if (input !== null && !coder.beginsStream(input)) {
      this.done = true;
      this.error = errors.codingError(LZMA_FORMAT_ERROR);
    }
  }

  get blocks() {
    return this.coder.blockSize > 0 && this.coder.encoder;
  }

  // The next step's [action, availIn] from `position` on, with windows of at most `maxWindow`:
  // the rest of the input under the job's own action once it fits in one window, else a window
  // under LZMA_RUN. With a block size, windows end where the block ends, and the next input
  // waits for a step with kFullBarrier that ends the block.
  plan(maxWindow) {
    const coder = this.coder;
    const rest = this.length - this.position;
    if (this.final) return [this.flush, rest];
    if (this.blocks && coder.blockLeft === 0 && rest > 0) this.barrier = true;
    if (this.barrier) return [kFullBarrier, 0];
    let cap = Math.min(this.inWindow, maxWindow);
    if (this.blocks) cap = Math.min(cap, coder.blockLeft);
    if (this.flush !== LZMA_RUN && rest <= cap) {
      this.final = true;
      return [this.flush, rest];
    }
    return [LZMA_RUN, Math.min(rest, cap)];
  }

  // One step on the JavaScript thread over the caller's memory, which no JavaScript can touch
  // while it runs. Returns the output view written, or null.
  stepSync() {
    const [action, availIn] = this.plan(kMaxWindow);
    const [outBuffer, outOffset] = this.coder.output.window();
    const [inBuffer, inOffset] = availIn > 0 ? this.inputWindow(availIn) : [null, 0];
    const [ret, inLeft, outLeft] = this.coder.native.codeSync(
      action, inBuffer, inOffset, availIn, outBuffer, outOffset,
    );
    return this.takeResult(action, availIn, outBuffer, outOffset, ret, inLeft, outLeft);
  }

  // One step on the worker pool. Its input is a copy that the coder owns and its output window
  // is the output policy's own memory, so nothing the caller does meanwhile can pull memory
  // from under the pool thread. callback(view) runs once with the output view written (or
  // null), unless the coder is closed before the step returns: then the result is dropped.
  step(callback) {
    const coder = this.coder;
    let [action, availIn] = this.plan(this.owned ? kMaxWindow : kStageSize);
    const [outBuffer, outOffset] = coder.output.window();
    let inBuffer = null;
    let inOffset = 0;
    if (availIn > 0 && this.owned) {
      [inBuffer, inOffset] = this.inputWindow(availIn);
    } else if (availIn > 0) {
      const staged = this.position >= this.stageStart && this.position < this.stageEnd;
      if (staged && action === LZMA_RUN) {
        // What the last window left over is still staged; offer that rather than copy it again.
        availIn = Math.min(availIn, this.stageEnd - this.position);
      } else if (!staged || this.position + availIn > this.stageEnd) {
        this.copyToStage(availIn);
      }
      inBuffer = coder.stage;
      inOffset = this.position - this.stageStart;
    }
    const stream = coder.native;
    stream.code(action, inBuffer, inOffset, availIn, outBuffer, outOffset, (ret, inLeft, outLeft) => {
      if (coder.native !== stream) return;
      callback(this.takeResult(action, availIn, outBuffer, outOffset, ret, inLeft, outLeft));
    });
  }

  // The input window [position, position + availIn) in place, as [buffer, offset]: a view when
  // the input is larger than the native step takes.
  inputWindow(availIn) {
    if (this.input.length <= kMaxWindow) return [this.input, this.position];
    return [this.input.subarray(this.position, this.position + availIn), 0];
  }

  // Copies input [position, position + length) to the start of the coder's stage. A final
  // window is staged whole once and stays there for the rest of the job.
  copyToStage(length) {
    const coder = this.coder;
    if (coder.stage === null || coder.stage.length < length) {
      coder.stage = Buffer.allocUnsafeSlow(Math.max(length, Math.min(this.length, kStageSize)));
    }
    if (this.input.length < this.length) {
      throw errors.invalidState('The input was detached or shrunk while it was being coded');
    }
    this.input.copy(coder.stage, 0, this.position, this.position + length);
    this.stageStart = this.position;
    this.stageEnd = this.position + length;
  }

  // Takes in a step's result: the input consumed, the output written (handed to the output
  // policy, which may return a view of it), the limit, and the verdict.
  takeResult(action, availIn, outBuffer, outOffset, ret, inLeft, outLeft) {
    const coder = this.coder;
    const consumed = availIn - inLeft;
    const written = outBuffer.length - outOffset - outLeft;
    this.position += consumed;
    coder.bytesIn += consumed;
    coder.bytesOut += written;
    if (this.blocks) coder.blockLeft -= consumed;
    const view = coder.output.advance(written);
    if (coder.bytesOut > coder.limit) {
      this.done = true;
      this.error = errors.bufferTooLarge(coder.limit);
      return null;
    }
    if (ret !== LZMA_OK && ret !== LZMA_STREAM_END) {
      this.done = true;
      this.error = errors.codingError(ret);
      return view;
    }
    if (action === kFullBarrier) {
      if (ret === LZMA_STREAM_END) {
        this.barrier = false;
        coder.blockLeft = coder.blockSize;
      }
    } else if (action === LZMA_RUN) {
      // The job's input is taken in and liblzma did not run out of output space, so it has
      // nothing more to give for it now.
      if (this.flush === LZMA_RUN && this.position === this.length && outLeft > 0) this.done = true;
    } else if (ret === LZMA_STREAM_END) {
      this.done = true;
    }
    return view;
  }
}

// Runs `job` to its end on the JavaScript thread, handing each output view to sink(view), and
// throws the job's error, if any, after the output written before it.
function runSync(job, sink) {
  while (!job.done) {
    const view = job.stepSync();
    if (view !== null && sink !== undefined) sink(view);
  }
  if (job.error !== null) throw job.error;
}

// Runs `job` with steps on the worker pool, handing each output view to sink(view), which
// returns false when its reader is full: the next step (or, for a job that is done, the call
// of callback) is then handed to park(continue), for the driver to run once the reader wants
// more. callback(error) runs once, with the job's error, if any, after the output written
// before it. `stop()`, when given, is asked after each step for an error that ends the job
// there (the driver's own verdict on the output so far), or null.
function runSteps(job, sink, park, callback, { stop } = {}) {
  const next = () => {
    if (job.done) {
      callback(job.error === null ? undefined : job.error);
      return;
    }
    try {
      job.step(onStep);
    } catch (error) {
      callback(error);
    }
  };
  const onStep = (view) => {
    const stopped = stop === undefined ? null : stop();
    if (stopped !== null) {
      callback(stopped);
      return;
    }
    const more = view === null ? true : sink(view);
    if (more || job.error !== null) next();
    else park(next);
  };
  next();
}

// runSteps with each step run by stepSync on the JavaScript thread, for a driver that has nothing
// else for the thread to do meanwhile (the command line): the same hand-over of views, parking
// and callback, without a trip through the worker pool per step. With `yieldMs`, the loop lets
// the event loop run (for signals, timers and the progress line) once at least that many
// milliseconds have passed since it last did; `clock` keeps that time across jobs, as
// { last }. `onStep()`, when given, hears of each step before its view is handed on.
function runStepsHere(job, sink, park, callback, { yieldMs, clock, onStep } = {}) {
  const turn = clock === undefined ? { last: Date.now() } : clock;
  // Whether the loop gives way to the event loop now; it goes on from there by itself.
  const yieldNow = () => {
    if (yieldMs === undefined || Date.now() - turn.last < yieldMs) return false;
    setImmediate(() => {
      turn.last = Date.now();
      next();
    });
    return true;
  };
  const next = () => {
    while (!job.done) {
      let view;
      try {
        view = job.stepSync();
      } catch (error) {
        callback(error);
        return;
      }
      if (onStep !== undefined) onStep();
      if (view !== null && !sink(view) && job.error === null) {
        park(resume);
        return;
      }
      if (yieldNow()) return;
    }
    callback(job.error === null ? undefined : job.error);
  };
  const resume = () => {
    if (!yieldNow()) next();
  };
  next();
}

// Whether the linked liblzma sets up a native stream of `mode` with `nativeOptions`: the load-time
// probe of what the library supports. The stream is closed at once.
function accepts(mode, nativeOptions) {
  let stream;
  try {
    stream = new native.LZMA(mode, nativeOptions);
  } catch {
    return false;
  }
  stream.close();
  return true;
}

const kNoOutput = Buffer.alloc(0);

// liblzma's return code for one LZMA_RUN step of a fresh decoder made with `nativeOptions` over
// `input`, given no room for output: how far its parser accepts the input before it would write
// a byte. The native constructor's own errors are thrown as it throws them.
function firstStepVerdict(nativeOptions, input) {
  const stream = new native.LZMA(STREAM_DECODE, nativeOptions);
  try {
    return stream.codeSync(LZMA_RUN, input, 0, input.length, kNoOutput, 0)[0];
  } finally {
    stream.close();
  }
}

module.exports = {
  kMaxWindow,
  Coder,
  ChunkOutput,
  runSync,
  runSteps,
  runStepsHere,
  accepts,
  firstStepVerdict,
};
