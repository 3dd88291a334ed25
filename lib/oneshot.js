// The one-shot calls xz, unxz, xzSync and unxzSync. One generator of coding steps serves the
// synchronous and the asynchronous forms; only the runner that carries out each step differs.
'use strict';

const native = require('./binding');
const options = require('./options');
const errors = require('./errors');
const { Output, encoderFirstChunk, decoderFirstChunk, indexedSize } = require('./buffers');

const { LZMA_OK, LZMA_STREAM_END, LZMA_RUN, LZMA_FINISH, LZMA_FORMAT_ERROR } = native;
const { kMaxWindow } = options;

// With an AbortSignal, steps stay short enough for an abort to take effect soon.
const kAbortableInput = 1024 * 1024;
const kAbortableOutput = 4 * 1024 * 1024;

// Opens the native stream of a job; a liblzma set-up failure becomes the table's error.
function openStream(mode, settings) {
  try {
    return new native.LZMA(mode, settings.native);
  } catch (error) {
    throw errors.fromSetupError(error);
  }
}

function makeJob(mode, input, settings) {
  const abortable = settings.signal !== undefined;
  return {
    mode,
    input,
    limit: settings.maxOutputLength,
    signal: settings.signal,
    inWindow: abortable ? kAbortableInput : kMaxWindow,
    outWindow: abortable ? kAbortableOutput : kMaxWindow,
    stream: null,
  };
}

// Feeds `job.input` from `position` on and collects into `output` until liblzma reports the
// end of the stream. Input goes in windows under LZMA_RUN until the rest fits in one window,
// which is given with LZMA_FINISH and never changed again, as liblzma requires.
function* codeSteps(job, output, position) {
  const { input } = job;
  for (;;) {
    const rest = input.length - position;
    const availIn = Math.min(rest, job.inWindow);
    const flush = rest === availIn ? LZMA_FINISH : LZMA_RUN;
    let inBuffer = null;
    let inOffset = 0;
    if (availIn > 0) {
      if (input.length <= kMaxWindow) {
        inBuffer = input;
        inOffset = position;
      } else {
        inBuffer = input.subarray(position, position + availIn);
      }
    }
    const [outBuffer, outOffset] = output.window(job.outWindow);
    const [ret, inLeft, outLeft] = yield [flush, inBuffer, inOffset, availIn, outBuffer, outOffset];
    position += availIn - inLeft;
    output.advance(outBuffer.length - outOffset - outLeft);
    if (ret === LZMA_STREAM_END) return output.result();
    if (ret !== LZMA_OK) throw errors.codingError(ret);
  }
}

function* encodeSteps(job) {
  return yield* codeSteps(job, new Output(job.limit, encoderFirstChunk(job.input.length)), 0);
}

// Input whose streams' indexes give its decoded size, one stream or several with padding, is
// decoded into a Buffer of exactly that size, refused up front when the size is over the limit.
// Should the data not end where the indexes said, the same run goes on collecting chunks, or
// copies out the part it filled, so the result is whatever liblzma decodes and verifies, never
// a short or overlong Buffer (in practice liblzma rejects a stream that disagrees with its own
// index). Other input is decoded in growing chunks.
function* decodeSteps(job) {
  const { input } = job;
  // An empty file is not an .xz file, as `xz -d` says.
  if (input.length === 0) throw errors.codingError(LZMA_FORMAT_ERROR);
  const size = indexedSize(input);
  if (size === -1) {
    return yield* codeSteps(job, new Output(job.limit, decoderFirstChunk(input.length)), 0);
  }
  if (size > job.limit) throw errors.bufferTooLarge(job.limit);
  // The size is only what the indexes claim before liblzma has looked at the data: a forged
  // index can ask for more memory than the process may have. Then the run decodes in growing
  // chunks instead, and liblzma's verdict on the data decides.
  let exact;
  try {
    exact = Buffer.allocUnsafe(size);
  } catch {
    return yield* codeSteps(job, new Output(job.limit, decoderFirstChunk(input.length)), 0);
  }
  return yield* codeSteps(job, new Output(job.limit, decoderFirstChunk(input.length), exact), 0);
}

function stepsOf(job) {
  return job.mode === native.STREAM_ENCODE ? encodeSteps(job) : decodeSteps(job);
}

// Carries the steps out with codeSync. The native stream is closed however the run ends.
function runSync(mode, input, settings) {
  const job = makeJob(mode, input, settings);
  const steps = stepsOf(job);
  job.stream = openStream(mode, settings);
  try {
    let request = steps.next();
    while (!request.done) {
      const [flush, inBuffer, inOffset, availIn, outBuffer, outOffset] = request.value;
      request = steps.next(
        job.stream.codeSync(flush, inBuffer, inOffset, availIn, outBuffer, outOffset),
      );
    }
    return request.value;
  } finally {
    job.stream.close();
  }
}

// Carries the steps out with code on the worker pool and calls callback(error, result) once.
// An abort ends the run at once: the native stream is closed (liblzma's state goes when the
// step in flight completes) and that step's result is ignored.
function runAsync(mode, input, settings, site, callback) {
  const job = makeJob(mode, input, settings);
  const { signal } = job;
  let steps;
  let settled = false;
  let starting = true;

  const settle = (error, result) => {
    if (settled) return;
    settled = true;
    if (job.stream !== null) job.stream.close();
    if (signal !== undefined) signal.removeEventListener('abort', onAbort);
    if (error) errors.withCallSite(error, site);
    // The recorded stack holds the functions of the calls that led here, and with them their
    // closures: dropping it keeps a chain of calls, each started from the previous one's
    // callback, from holding every earlier run alive.
    site = undefined;
    steps = null;
    // A run that ends before its first step reports on a later tick, never within the call.
    if (starting) process.nextTick(callback, error, result);
    else callback(error, result);
  };
  const onAbort = () => settle(errors.abortError(signal));
  const advance = (reply) => {
    if (settled) return;
    let request;
    try {
      request = steps.next(reply);
      if (request.done) {
        settle(null, request.value);
        return;
      }
      const [flush, inBuffer, inOffset, availIn, outBuffer, outOffset] = request.value;
      job.stream.code(flush, inBuffer, inOffset, availIn, outBuffer, outOffset, onStep);
    } catch (error) {
      settle(error);
    }
  };
  const onStep = (ret, inLeft, outLeft) => advance([ret, inLeft, outLeft]);

  if (signal !== undefined) {
    if (signal.aborted) {
      settle(errors.abortError(signal));
      return;
    }
    signal.addEventListener('abort', onAbort, { once: true });
  }
  try {
    steps = stepsOf(job);
    job.stream = openStream(mode, settings);
  } catch (error) {
    settle(error);
    return;
  }
  advance(undefined);
  starting = false;
}

function settingsFor(mode, opts) {
  return mode === native.STREAM_ENCODE
    ? options.encoderOptions(opts)
    : options.decoderOptions(opts);
}

// The callback form of both directions: the options may be left out, the callback comes last,
// and asynchronous errors carry the stack of the call that `callee` names.
function startAsync(mode, callee, input, opts, callback) {
  if (typeof opts === 'function') {
    callback = opts;
    opts = undefined;
  }
  options.callbackArgument(callback);
  const settings = settingsFor(mode, opts);
  const site = errors.captureCallSite(callee);
  runAsync(mode, options.inputBuffer(input), settings, site, callback);
}

// xz(input[, options], callback): compresses input to one .xz stream.
function xz(input, opts, callback) {
  startAsync(native.STREAM_ENCODE, xz, input, opts, callback);
}

// unxz(input[, options], callback): decompresses .xz data (concatenated streams and padding
// included).
function unxz(input, opts, callback) {
  startAsync(native.STREAM_DECODE, unxz, input, opts, callback);
}

function xzSync(input, opts) {
  const buffer = options.inputBuffer(input);
  return runSync(native.STREAM_ENCODE, buffer, options.encoderOptions(opts));
}

function unxzSync(input, opts) {
  const buffer = options.inputBuffer(input);
  return runSync(native.STREAM_DECODE, buffer, options.decoderOptions(opts));
}

// The promise form: validation failures reject too, and errors carry the stack of the call.
function promiseForm(mode, callee, input, opts) {
  return new Promise((resolve, reject) => {
    const buffer = options.inputBuffer(input);
    const settings = settingsFor(mode, opts);
    const site = errors.captureCallSite(callee);
    runAsync(mode, buffer, settings, site, (error, result) =>
      error ? reject(error) : resolve(result),
    );
  });
}

module.exports = { xz, unxz, xzSync, unxzSync, promiseForm };
