// The validators: every option and argument of the public API is checked here, once, and turned
// into the settings the native constructor takes; the errors they raise are built in errors.js.
// With them, the figures the checks rest on: the integrity checks and the BCJ filters that the
// linked liblzma offers, the windows, and what an encoder needs in memory.
'use strict';

const os = require('node:os');
const { isAnyArrayBuffer, isArrayBufferView, isUint8Array } = require('node:util/types');
const { kMaxLength } = require('node:buffer');
const native = require('./binding');
const format = require('./format/xz');
const { invalidArgType, outOfRange, invalidArgValue, levelPresetMismatch } = require('./errors');
const { kMaxWindow, accepts } = require('./engine/coder');
const kMinChunk = 64;
// The streams' output window. Each step is a trip through the worker pool, so fewer, larger steps
// run closer to liblzma's own speed; the benchmark's rows by window size (bench/results/) show
// it. A stream's liblzma state (9 MiB to decode preset 6, 94 MiB to encode it) dwarfs the window
// either way.
const kDefaultChunk = 1024 * 1024;

const checks = Object.freeze({
  none: native.LZMA_CHECK_NONE,
  crc32: native.LZMA_CHECK_CRC32,
  crc64: native.LZMA_CHECK_CRC64,
  sha256: native.LZMA_CHECK_SHA256,
});

// Filters that came later than liblzma 5.0, by the id the .xz format gives them. Each is offered
// only if the linked liblzma can encode with it, which an encoder made at load tells.
const kLaterBcjFilters = { arm64: format.kFilterArm64, riscv: format.kFilterRiscv };

function encoderAccepts(filterId) {
  return accepts(native.STREAM_ENCODE, { check: native.LZMA_CHECK_NONE, preset: 0,
    filters: [filterId, native.LZMA_FILTER_LZMA2], threads: 1 });
}

// The BCJ filters by name, made when first asked for: the probe opens encoders, which a run
// that only decodes has no use for.
let bcjFilterTable = null;
function bcjFilterNames() {
  if (bcjFilterTable === null) {
    bcjFilterTable = Object.freeze({
      x86: native.LZMA_FILTER_X86,
      powerpc: native.LZMA_FILTER_POWERPC,
      ia64: native.LZMA_FILTER_IA64,
      arm: native.LZMA_FILTER_ARM,
      armthumb: native.LZMA_FILTER_ARMTHUMB,
      sparc: native.LZMA_FILTER_SPARC,
      ...Object.fromEntries(Object.entries(kLaterBcjFilters).filter(([, id]) => encoderAccepts(id))),
    });
  }
  return bcjFilterTable;
}

// The native chain holds at most three filters, and LZMA2 always takes the last place.
const kMaxBcjFilters = 2;

// An integer option in [min, max], or `fallback` when absent.
function integerOption(options, key, min, max, fallback) {
  const value = options[key];
  if (value === undefined) return fallback;
  const name = `options.${key}`;
  if (typeof value !== 'number') throw invalidArgType(name, 'of type number', value);
  if (!Number.isInteger(value)) throw outOfRange(name, 'an integer', value);
  if (value < min || value > max) throw outOfRange(name, `>= ${min} and <= ${max}`, value);
  return value;
}

function booleanOption(options, key) {
  const value = options[key];
  if (value === undefined) return false;
  if (typeof value !== 'boolean') throw invalidArgType(`options.${key}`, 'of type boolean', value);
  return value;
}

// A preset as `key` gives it: 0 to 9, optionally with liblzma's LZMA_PRESET_EXTREME bit, as the
// native class and liblzma take it. `9 | LZMA_PRESET_EXTREME` is negative in JavaScript's 32-bit
// arithmetic, so the bits are read unsigned. `level`, zlib's name, also takes zlib's -1 for the
// default.
function presetValue(options, key) {
  const value = options[key];
  if (value === undefined) return undefined;
  const name = `options.${key}`;
  if (typeof value !== 'number') throw invalidArgType(name, 'of type number', value);
  if (!Number.isInteger(value)) throw outOfRange(name, 'an integer', value);
  if (key === 'level' && value === -1) return native.LZMA_PRESET_DEFAULT;
  const bits = value >>> 0;
  const level = (bits & ~native.LZMA_PRESET_EXTREME) >>> 0;
  if (value < -(2 ** 31) || value >= 2 ** 32 || level > 9) {
    throw outOfRange(name, key === 'level' ? '>= -1 and <= 9' : '>= 0 and <= 9', value);
  }
  return bits;
}

// The encoder's preset, from `preset` or `level` (both may be given when they agree) and
// `extreme`; LZMA_PRESET_DEFAULT when none is given.
function presetOption(options) {
  const preset = presetValue(options, 'preset');
  const level = presetValue(options, 'level');
  if (preset !== undefined && level !== undefined && preset !== level) {
    throw levelPresetMismatch(options.level, options.preset);
  }
  const value = preset !== undefined ? preset : level !== undefined ? level : native.LZMA_PRESET_DEFAULT;
  return booleanOption(options, 'extreme') ? (value | native.LZMA_PRESET_EXTREME) >>> 0 : value;
}

// The option `name` that chooses a coding action, as zlib's flush and finishFlush do: `fallback`
// when it is not given, or LZMA_SYNC_FLUSH or LZMA_FULL_FLUSH; `allowed` names them all for
// the error.
function actionOption(options, name, fallback, allowed) {
  const value = options[name];
  if (value === undefined || value === fallback) return fallback;
  if (value === native.LZMA_SYNC_FLUSH || value === native.LZMA_FULL_FLUSH) return value;
  if (typeof value !== 'number') throw invalidArgType(`options.${name}`, 'of type number', value);
  throw outOfRange(`options.${name}`, allowed, value);
}

// A decoder's action at the end of input, as zlib's finishFlush: LZMA_FINISH insists that the
// input ends where the data does; LZMA_SYNC_FLUSH (or LZMA_FULL_FLUSH, alike for a decoder)
// gives what the input holds when it ends early.
function finishFlushOption(options) {
  return actionOption(options, 'finishFlush', native.LZMA_FINISH,
    'LZMA_SYNC_FLUSH (1), LZMA_FULL_FLUSH (2) or LZMA_FINISH (3)');
}

// The action each write of a stream is coded with, as zlib's `flush` option: LZMA_RUN (the
// default) lets the encoder hold data back for better compression; LZMA_SYNC_FLUSH or
// LZMA_FULL_FLUSH makes the output after each write decode to everything written so far.
function flushOption(options) {
  return actionOption(options, 'flush', native.LZMA_RUN,
    'LZMA_RUN (0), LZMA_SYNC_FLUSH (1) or LZMA_FULL_FLUSH (2)');
}

// An encoder always ends its .xz stream, so its finishFlush, if given, is LZMA_FINISH: zlib's
// encoders would leave the stream unfinished with another value, which no .xz reader accepts.
function encoderFinishFlushOption(options) {
  const value = options.finishFlush;
  if (value === undefined || value === native.LZMA_FINISH) return;
  if (typeof value !== 'number') throw invalidArgType('options.finishFlush', 'of type number', value);
  throw invalidArgValue('options.finishFlush', value,
    'must be LZMA_FINISH (3) on an encoder, which always ends its .xz stream; ' +
    'the decoders take LZMA_SYNC_FLUSH to read a truncated input');
}

// zlib's one-shot calls with `info: true` give { buffer, engine }, the engine being the zlib
// stream that ran the call. The one-shot calls here run no stream, so there is no engine to give
// and the option is refused rather than answered with the Buffer alone.
function refuseInfo(options) {
  if (options === undefined || options === null || typeof options !== 'object') return;
  const value = options.info;
  if (value === undefined || value === false) return;
  throw invalidArgValue('options.info', value,
    'is not supported: the one-shot calls give the Buffer alone, and no stream runs them to ' +
    'give as the engine; use createXz() or createUnxz() for a stream and its bytesWritten');
}

function checkOption(options) {
  const value = options.check;
  if (value === undefined) return checks.crc64;
  if (typeof value === 'string') {
    if (Object.hasOwn(checks, value)) return checks[value];
  } else if (typeof value === 'number') {
    if (Object.values(checks).includes(value)) return value;
  } else {
    throw invalidArgType('options.check', 'of type string or number', value);
  }
  throw invalidArgValue(
    'options.check',
    value,
    "must be 'crc64', 'crc32', 'sha256', 'none' or an LZMA_CHECK_* constant",
  );
}

// The RAM when the runtime does not tell it: xz's own assumption when it cannot find the RAM.
const kAssumedRam = 128 * 1024 * 1024;

// The RAM, or kAssumedRam where the runtime refuses to tell it (Deno without --allow-sys), so
// that `threads: 0` works without a permission it can do without.
function totalMemory() {
  try {
    const total = os.totalmem();
    if (total > 0) return total;
  } catch {
    // Refused by the runtime's permissions.
  }
  return kAssumedRam;
}

// The memory usage limit that fits the thread count of `threads: 0` (and of xz's -T0): a
// quarter of the RAM.
function defaultThreadsMemlimit() {
  return Math.floor(totalMemory() / 4);
}

// What an encoder needs in memory, computed the way liblzma does: one filter chain for the
// single-threaded encoder; for the multi-threaded one (`multiThreaded`, which may run one
// thread), per thread a chain, an input block of `blockSize` bytes and two output buffers of the
// block's bound. The small fixed records are rounded up. `preset` includes LZMA_PRESET_EXTREME
// where chosen.
function encoderMemusage({ threads, preset, bcjCount = 0, blockSize, multiThreaded = threads > 1 }) {
  const chain = native.easyEncoderMemusage(preset) + 1024 * bcjCount;
  if (!multiThreaded) return chain;
  const perThread = 1024 + blockSize + chain + 2 * (64 + format.blockBufferBound(blockSize));
  return 32768 + 8192 + threads * perThread;
}

// The multi-threaded encoder's default block size: three dictionaries, at least 1 MiB.
function defaultBlockSize(preset) {
  const dictionaryBits = [18, 20, 21, 22, 22, 23, 23, 24, 25, 26][preset & native.LZMA_PRESET_LEVEL_MASK];
  return Math.max(3 * 2 ** dictionaryBits, 2 ** 20);
}

// A thread count, where 0 asks for one per processor core, as many as fit defaultThreadsMemlimit.
function threadsOption(options) {
  const threads = integerOption(options, 'threads', 0, 0xffffffff, 1);
  if (threads !== 0) return threads;
  const preset = presetOption(options);
  const bcjCount = filtersOption(options).length - 1;
  const limit = defaultThreadsMemlimit();
  const blockSize = defaultBlockSize(preset);
  let fitting = os.availableParallelism();
  while (fitting > 1 && encoderMemusage({ threads: fitting, preset, bcjCount, blockSize }) > limit) {
    fitting--;
  }
  return fitting;
}

// BCJ filters by name or id, in the order given; LZMA2 is appended.
function filtersOption(options) {
  let value = options.filters;
  if (value === undefined) return [native.LZMA_FILTER_LZMA2];
  if (typeof value === 'string' || typeof value === 'number') value = [value];
  if (!Array.isArray(value)) {
    throw invalidArgType('options.filters', 'of type string, number or an Array', value);
  }
  if (value.length > kMaxBcjFilters) {
    throw outOfRange('options.filters.length', `<= ${kMaxBcjFilters}`, value.length);
  }
  const bcjFilters = bcjFilterNames();
  const ids = Object.values(bcjFilters);
  const chain = value.map((filter, i) => {
    if (typeof filter === 'string' && Object.hasOwn(bcjFilters, filter)) return bcjFilters[filter];
    if (typeof filter === 'number' && ids.includes(filter)) return filter;
    throw invalidArgValue(
      `options.filters[${i}]`,
      filter,
      `must be one of ${Object.keys(bcjFilters).map((n) => `'${n}'`).join(', ')} or the id of one`,
    );
  });
  chain.push(native.LZMA_FILTER_LZMA2);
  return chain;
}

// A Number or BigInt memory limit; undefined means no limit.
function memlimitOption(options) {
  const value = options.memlimit;
  if (value === undefined) return undefined;
  if (typeof value === 'bigint') {
    if (value < 0n || value > 0xffffffffffffffffn) {
      throw outOfRange('options.memlimit', '>= 0 and <= 2 ** 64 - 1', value);
    }
    return value;
  }
  if (typeof value !== 'number') {
    throw invalidArgType('options.memlimit', 'of type number or bigint', value);
  }
  if (!Number.isSafeInteger(value) || value < 0) {
    const range = `an integer >= 0 and <= ${Number.MAX_SAFE_INTEGER}`;
    throw outOfRange('options.memlimit', range, value);
  }
  return value;
}

function signalOption(options) {
  const signal = options.signal;
  if (signal === undefined) return undefined;
  if (signal === null || typeof signal !== 'object' || !('aborted' in signal)) {
    throw invalidArgType('options.signal', 'an instance of AbortSignal', signal);
  }
  return signal;
}

function optionsObject(options) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') throw invalidArgType('options', 'of type object', options);
  return options;
}

// The settings of an encoder: the native constructor's options plus the JavaScript layer's own.
function encoderOptions(options) {
  options = optionsObject(options);
  const preset = presetOption(options);
  const threads = threadsOption(options);
  return {
    native: {
      check: checkOption(options),
      preset,
      filters: filtersOption(options),
      threads,
    },
    threads,
    blockSize: integerOption(options, 'blockSize', 0, Number.MAX_SAFE_INTEGER, 0),
    flush: flushOption(options),
    finishFlush: encoderFinishFlushOption(options),
    ...commonOptions(options),
  };
}

// A decoder's threads: how many blocks are decoded at once (0: one per core). Decoding does
// not depend on it; input that cannot be split into blocks is decoded by one.
function decoderThreadsOption(options) {
  const threads = integerOption(options, 'threads', 0, 1024, 1);
  return threads === 0 ? os.availableParallelism() : threads;
}

function decoderOptions(options) {
  options = optionsObject(options);
  return {
    native: {
      check: native.LZMA_CHECK_NONE,
      preset: native.LZMA_PRESET_DEFAULT,
      filters: [native.LZMA_FILTER_LZMA2],
      memlimit: memlimitOption(options),
    },
    threads: decoderThreadsOption(options),
    // A decoder gives out all it can decode of each write whatever the action, so `flush` is
    // only checked.
    flush: flushOption(options),
    finishFlush: finishFlushOption(options),
    ...commonOptions(options),
  };
}

function commonOptions(options) {
  return {
    chunkSize: integerOption(options, 'chunkSize', kMinChunk, kMaxWindow, kDefaultChunk),
    maxOutputLength: integerOption(options, 'maxOutputLength', 1, kMaxLength, kMaxLength),
    signal: signalOption(options),
  };
}

// The data argument of the one-shot calls as a Buffer; views share the caller's memory.
function inputBuffer(value, name = 'buffer') {
  if (Buffer.isBuffer(value)) return value;
  if (typeof value === 'string') return Buffer.from(value, 'utf8');
  if (ArrayBuffer.isView(value)) {
    return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
  }
  if (isAnyArrayBuffer(value)) return Buffer.from(value);
  throw invalidArgType(
    name,
    'of type string or an instance of Buffer, TypedArray, DataView, or ArrayBuffer',
    value,
  );
}

// A chunk written to a web stream, as a Buffer over the same memory.
function webChunk(chunk) {
  if (ArrayBuffer.isView(chunk)) return Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength);
  if (chunk instanceof ArrayBuffer) return Buffer.from(chunk);
  const expected = 'an instance of ArrayBuffer, Buffer, TypedArray, or DataView';
  throw invalidArgType('chunk', expected, chunk);
}

function callbackArgument(callback) {
  if (typeof callback !== 'function') {
    throw invalidArgType('callback', 'of type function', callback);
  }
  return callback;
}

// An integer argument in [min, max]: a number, or a BigInt where `big` allows one.
function integerArgument(name, value, min, max, big = false) {
  const range = `>= ${min} and <= ${max}`;
  if (typeof value === 'bigint' && big) {
    if (value < BigInt(min) || value > max) throw outOfRange(name, range, value);
    return value;
  }
  if (typeof value !== 'number') {
    throw invalidArgType(name, big ? 'of type number or bigint' : 'of type number', value);
  }
  if (!Number.isInteger(value)) throw outOfRange(name, 'an integer', value);
  if (value < min || value > max) throw outOfRange(name, range, value);
  return value;
}

function objectArgument(name, value) {
  if (value === undefined || value === null) return {};
  if (typeof value !== 'object') throw invalidArgType(name, 'of type object', value);
  return value;
}

// What FileHandle.read allocates when it is given no buffer.
const kDefaultReadSize = 16384;
const kMaxPosition = 2n ** 63n - 1n;
const kBufferTypes = 'an instance of Buffer, TypedArray, or DataView';

// read()'s arguments in FileHandle.read's three forms: (buffer, offset, length, position),
// (buffer, { offset, length, position }) and ({ buffer, offset, length, position }). Returns
// the bytes of the buffer as a Uint8Array with the offset, length and position checked; a
// position of null or -1 means the current position.
function readArguments(first, second, length, position) {
  let buffer = first;
  let offset = second;
  if (!isArrayBufferView(buffer)) {
    if (first !== undefined && first !== null && typeof first !== 'object') {
      throw invalidArgType('buffer', kBufferTypes, first);
    }
    ({ buffer = Buffer.alloc(kDefaultReadSize), offset, length, position } =
      objectArgument('options', first));
    if (!isArrayBufferView(buffer)) throw invalidArgType('options.buffer', kBufferTypes, buffer);
  } else if (offset !== null && typeof offset === 'object') {
    ({ offset, length, position } = offset);
  }
  const bytes = new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
  offset = offset == null ? 0 : integerArgument('offset', offset, 0, bytes.length);
  length = length == null
    ? bytes.length - offset
    : integerArgument('length', length, 0, bytes.length - offset);
  if (position == null) position = -1;
  else position = integerArgument('position', position, -1, kMaxPosition, true);
  return { buffer, bytes, offset, length, position };
}

// createReadStream()'s range, as fs.createReadStream takes it: `end` is inclusive.
function streamRange(opts) {
  const { start = 0, end = Infinity } = objectArgument('options', opts);
  integerArgument('options.start', start, 0, Number.MAX_SAFE_INTEGER);
  if (end !== Infinity) {
    integerArgument('options.end', end, 0, Number.MAX_SAFE_INTEGER);
    if (start > end) throw outOfRange('options.start', `<= "options.end" (here: ${end})`, start);
  }
  return [start, end === Infinity ? Infinity : end + 1];
}

// open()'s `file`: true for a FileHandle (anything with read and stat), false for a path that
// fs.open takes.
function fileArgument(file) {
  if (file !== null && typeof file === 'object' && typeof file.read === 'function' &&
    typeof file.stat === 'function') {
    return true;
  }
  if (typeof file === 'string' || Buffer.isBuffer(file) || file instanceof URL) return false;
  const expected = 'of type string or an instance of Buffer, URL, or FileHandle';
  throw invalidArgType('file', expected, file);
}

// The bytes argument `name` of the index readers, which take a Buffer or a Uint8Array.
function bytesArgument(name, value) {
  if (!isUint8Array(value)) throw invalidArgType(name, 'an instance of Buffer or Uint8Array', value);
  return value;
}

// readIndexFile()'s handle: anything with a read() method, as a FileHandle has.
function fileHandleArgument(handle) {
  if (handle === null || typeof handle !== 'object' || typeof handle.read !== 'function') {
    throw invalidArgType('fileHandle', 'an instance of FileHandle', handle);
  }
  return handle;
}

// The kind of a stream's flush(): LZMA_SYNC_FLUSH or LZMA_FULL_FLUSH.
function flushKind(kind) {
  if (kind === native.LZMA_SYNC_FLUSH || kind === native.LZMA_FULL_FLUSH) return kind;
  if (typeof kind !== 'number') throw invalidArgType('kind', 'of type number', kind);
  throw invalidArgValue('kind', kind, 'must be LZMA_SYNC_FLUSH or LZMA_FULL_FLUSH');
}

module.exports = {
  kMaxWindow,
  kDefaultChunk,
  checks,
  get bcjFilters() {
    return bcjFilterNames();
  },
  maxBcjFilters: kMaxBcjFilters,
  encoderMemusage,
  defaultBlockSize,
  defaultThreadsMemlimit,
  encoderOptions,
  decoderOptions,
  refuseInfo,
  inputBuffer,
  callbackArgument,
  webChunk,
  flushKind,
  readArguments,
  streamRange,
  fileArgument,
  bytesArgument,
  fileHandleArgument,
};
