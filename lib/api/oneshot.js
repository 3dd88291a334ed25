// The one-shot calls xz, unxz, xzSync and unxzSync: each codes its whole input as one job of the
// coding engine, run with synchronous steps or with steps on the worker pool.
'use strict';

const native = require('../binding');
const options = require('../options');
const errors = require('../errors');
const { Coder, runSync, runSteps } = require('../engine/coder');
const { Output, encoderFirstChunk, decoderFirstChunk } = require('../engine/output');
const { indexedSize } = require('./list-streams');
const { readIndex } = require('../blocks/block-index');
const { blockMemoryNeeded } = require('../blocks/block-header');
const format = require('../format/xz');
const { decodeBlocks, planRuns } = require('../blocks/runs');
const { encodeBlocks, encodeBlocksSync, threadedBlocks } = require('../blocks/encoder');

const { LZMA_FINISH } = native;
const { kMaxWindow } = options;

// With an AbortSignal, output windows stay short enough for an abort to take effect soon.
const kAbortableOutput = 4 * 1024 * 1024;

// The collector of a run's output. Input whose streams' indexes give its decoded size, one
// stream or several with padding, is decoded into a Buffer of exactly that size, refused up
// front when the size is over the limit. Should the data not end where the indexes said, the
// same run goes on collecting chunks, or copies out the part it filled, so the result is
// whatever liblzma decodes and verifies, never a short or overlong Buffer (in practice liblzma
// rejects a stream that disagrees with its own index). Other input is decoded in growing chunks.
// `exact`, when given, is a Buffer of the indexed size to decode into, in place of a new one.
function outputFor(mode, input, settings, index = null, exact = null) {
  const limit = settings.maxOutputLength;
  const cap = settings.signal !== undefined ? kAbortableOutput : kMaxWindow;
  if (mode === native.STREAM_ENCODE) {
    return new Output(limit, encoderFirstChunk(input.length), undefined, cap);
  }
  // An index read already gives the size that indexedSize would read again.
  const size = index !== null ? index.uncompressedSize : indexedSize(input);
  if (size === -1) return new Output(limit, decoderFirstChunk(input.length), undefined, cap);
  if (size > limit) throw errors.bufferTooLarge(limit);
  // The size is only what the indexes claim before liblzma has looked at the data: a forged
  // index can ask for more memory than the process may have. Then the run decodes in growing
  // chunks instead, and liblzma's verdict on the data decides.
  if (exact === null) {
    try {
      exact = Buffer.allocUnsafe(size);
    } catch {
      return new Output(limit, decoderFirstChunk(input.length), undefined, cap);
    }
  }
  return new Output(limit, decoderFirstChunk(input.length), exact, cap);
}

function openCoder(mode, settings, output) {
  return new Coder(mode, settings.native, {
    output,
    maxOutputLength: settings.maxOutputLength,
    threads: settings.threads,
    blockSize: settings.blockSize,
  });
}

// Codes the whole input with codeSync steps over the caller's memory. The native stream is
// closed however the run ends.
function codeWholeSync(mode, input, settings) {
  if (settings.signal !== undefined && settings.signal.aborted) {
    throw errors.abortError(settings.signal);
  }
  if (mode === native.STREAM_ENCODE && threadedBlocks(settings)) {
    // The pool is not there for a synchronous call: the blocks are compressed one after another
    // on this thread, into the same bytes as the asynchronous call gives.
    const pieces = [];
    encodeBlocksSync(input, settings, (bytes) => pieces.push(bytes));
    return Buffer.concat(pieces);
  }
  const output = outputFor(mode, input, settings);
  const coder = openCoder(mode, settings, output);
  try {
    try {
      runSync(coder.job(LZMA_FINISH, input));
    } catch (error) {
      if (!errors.endedEarlyAllowed(error, settings.finishFlush)) {
        throw errors.withMemoryFigures(error, settings.native.memlimit,
          () => blockMemoryNeeded(input.subarray(0, coder.bytesIn)));
      }
    }
    return output.result();
  } finally {
    coder.close();
  }
}

// Codes the whole input with steps on the worker pool and calls callback(error, result) once.
// The steps read a copy of the input made at the call, so the caller may do what it likes with
// its Buffer meanwhile. An abort ends the run at once: the native stream is
// closed (liblzma's state goes when the step in flight completes) and that step's result is
// ignored.
// A decoder with threads decodes the blocks of a file with a valid index side by side. Should
// that fail in any way, the whole input is decoded again by one decoder, as with one thread,
// and that run's verdict is the call's: the blocks decoded alone cannot tell every fault as
// sequential decoding tells it (a check that the stream flags do not announce, a record that
// disagrees with its block), and the call must answer as it does with one thread.
function runAsync(mode, input, settings, site, callback) {
  const { signal } = settings;
  let coder = null;
  let output = null;
  let job = null;
  let parallel = null;
  let finished = false;
  let starting = true;

  const finish = (error, result) => {
    if (finished) return;
    finished = true;
    if (coder !== null) coder.close();
    if (parallel !== null && error) parallel.handle.cancel();
    parallel = null;
    if (signal !== undefined) signal.removeEventListener('abort', onAbort);
    if (error) errors.withCallSite(error, site);
    // The recorded stack holds the functions of the calls that led here, and with them their
    // closures: dropping it keeps a chain of calls, each started from the previous one's
    // callback, from holding every earlier run alive.
    site = undefined;
    job = null;
    output = null;
    // A run that ends before its first step reports on a later tick, never within the call.
    if (starting) process.nextTick(callback, error, result);
    else callback(error, result);
  };
  const onAbort = () => finish(errors.abortError(signal));
  const startSequential = (copy, index, exact = null) => {
    output = outputFor(mode, input, settings, index, exact);
    coder = openCoder(mode, settings, output);
    job = coder.job(LZMA_FINISH, copy, { owned: true });
  };
  // The engine's driver takes the job's steps; an abort closes the coder, whose step in flight
  // then reports to nobody.
  const advance = () => {
    runSteps(job, () => true, null, (error) => {
      if (finished) return;
      if (error !== undefined && !errors.endedEarlyAllowed(error, settings.finishFlush)) {
        finish(errors.withMemoryFigures(error, settings.native.memlimit,
          () => blockMemoryNeeded(job.input.subarray(0, job.position))));
      } else {
        finish(null, output.result());
      }
    });
  };

  if (signal !== undefined) {
    if (signal.aborted) {
      finish(errors.abortError(signal));
      return;
    }
    signal.addEventListener('abort', onAbort, { once: true });
  }
  try {
    // The run works on its own copy: the caller may detach, transfer or resize the input's
    // memory at any time, and copying it costs far less than coding it.
    const copy = Buffer.allocUnsafeSlow(input.length);
    input.copy(copy);
    let index = null;
    if (mode === native.STREAM_ENCODE && threadedBlocks(settings)) {
      // Blocks of blockSize bytes compressed side by side, in the threaded encoder's form.
      parallel = { handle: encodeBlocks(copy, settings, (error, result) => {
        parallel = null;
        finish(error, result);
      }) };
      starting = false;
      return;
    }
    if (mode === native.STREAM_DECODE && settings.threads > 1) {
      // A file whose first stream has an index right after its header fails at once decoded
      // in one run (or holds no block there to split), whatever number of blocks its index lists.
      const first = format.kStreamHeaderSize;
      if (copy.length <= first || copy[first] !== format.kIndexIndicator) index = indexOf(copy);
      const blocks = index === null ? null : blocksOf(index, settings);
      if (blocks !== null) {
        parallel = blocks;
        parallel.handle = decodeBlocks(
          { ...blocks, bytes: copy, threads: settings.threads, nativeOptions: settings.native },
          (error) => {
            if (finished) return;
            parallel = null;
            if (!error) {
              finish(null, blocks.target);
              return;
            }
            try {
              startSequential(copy, index, blocks.target);
            } catch (failure) {
              finish(failure);
              return;
            }
            advance();
          },
        );
        starting = false;
        return;
      }
    }
    startSequential(copy, index);
  } catch (error) {
    finish(error);
    return;
  }
  advance();
  starting = false;
}

// The block index of `input`, or null when it is not a file whose every index liblzma accepts.
function indexOf(input) {
  try {
    return readIndex(input);
  } catch {
    return null;
  }
}

// The blocks of a file that can be decoded side by side, with the Buffer of exactly the decoded
// size they go into and the runs they are decoded in; null when they make fewer than two runs
// (few blocks, or small ones), or when the index claims more than the output limit or the
// memory allows: such input is decoded in one run, whose verdict is the one-thread verdict. A
// forged index that passes fails its blocks' checks.
function blocksOf(index, settings) {
  if (index.blockCount < 2 || index.uncompressedSize > settings.maxOutputLength) return null;
  const runs = planRuns(index.blocks, settings.threads);
  if (runs.length < 2) return null;
  let target;
  try {
    target = Buffer.allocUnsafe(index.uncompressedSize);
  } catch {
    return null;
  }
  return { index, blocks: index.blocks, runs, target };
}

// The settings of a one-shot call in either direction; `info`, which only the one-shot calls
// of zlib know, is refused here.
function settingsFor(mode, opts) {
  options.refuseInfo(opts);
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
  return codeWholeSync(native.STREAM_ENCODE, buffer, settingsFor(native.STREAM_ENCODE, opts));
}

function unxzSync(input, opts) {
  const buffer = options.inputBuffer(input);
  return codeWholeSync(native.STREAM_DECODE, buffer, settingsFor(native.STREAM_DECODE, opts));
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
