// Every error the package raises is built here: Node's argument errors for the option checks,
// the one table of liblzma's return codes and the coding errors made from it, the package's own
// ERR_ codes (a closed or changed resource, a missing native module, an output past its limit,
// an abort), and the command line's usage, set-up and read errors. Other modules decide when to
// raise an error; its class, code and message come from here.
'use strict';

const { inspect } = require('node:util');
const { notBuilt, brokenBuild, loaderMessage } = require('./loader-errors');

// The native module is read when the first coding error is built, not when this module loads,
// so that requiring the errors loads no native module. The loader's own errors live in
// lib/loader-errors.js, which needs no native module, and are given out from here too.
let lazyNative = null;
function native() {
  if (lazyNative === null) lazyNative = require('./binding');
  return lazyNative;
}

// Argument errors, shaped and worded as Node's own.

// Describes a received value the way Node's own argument errors do.
function received(value) {
  if (value == null) return ` Received ${value}`;
  if (typeof value === 'function') return ` Received function ${value.name || '<anonymous>'}`;
  if (typeof value === 'object') {
    if (value.constructor && value.constructor.name) {
      return ` Received an instance of ${value.constructor.name}`;
    }
    return ` Received ${inspect(value, { depth: -1 })}`;
  }
  let shown = inspect(value, { colors: false });
  if (shown.length > 28) shown = `${shown.slice(0, 25)}...`;
  return ` Received type ${typeof value} (${shown})`;
}

// Node's wording: "argument" for a plain name, "property" for a dotted one.
function kind(name) {
  return name.includes('.') ? 'property' : 'argument';
}

// TypeError ERR_INVALID_ARG_TYPE: `name` must be `expected` ("of type number", ...).
function invalidArgType(name, expected, value) {
  const error = new TypeError(`The "${name}" ${kind(name)} must be ${expected}.${received(value)}`);
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

// RangeError ERR_OUT_OF_RANGE: `name` must be `range` (">= 0 and <= 9", ...).
function outOfRange(name, range, value) {
  const shown = typeof value === 'bigint' ? `${value}n` : inspect(value);
  const error = new RangeError(
    `The value of "${name}" is out of range. It must be ${range}. Received ${shown}`,
  );
  error.code = 'ERR_OUT_OF_RANGE';
  return error;
}

// TypeError ERR_INVALID_ARG_VALUE: `name` has the right type, but `reason` ("must be ...").
function invalidArgValue(name, value, reason) {
  const error = new TypeError(
    `The ${kind(name)} '${name}' ${reason}. Received ${inspect(value)}`,
  );
  error.code = 'ERR_INVALID_ARG_VALUE';
  return error;
}

// TypeError ERR_INCOMPATIBLE_OPTION_PAIR for `level` and `preset` given with different values.
function levelPresetMismatch(level, preset) {
  const error = new TypeError(
    'Option "level" cannot be used in combination with option "preset" unless both are ' +
      `the same. Received level ${inspect(level)} and preset ${inspect(preset)}`,
  );
  error.code = 'ERR_INCOMPATIBLE_OPTION_PAIR';
  return error;
}

// Error ERR_METHOD_NOT_IMPLEMENTED for zlib's params() on a stream: an encoder's preset is fixed
// for the whole .xz stream, and a decoder has none. The message gives the exact alternative.
function paramsUnsupported(encoder) {
  const error = new Error(encoder
    ? 'params() cannot change the preset of an .xz stream being written: liblzma\'s encoder ' +
      'keeps its preset until the stream ends. Give the preset (or level) to createXz(), or end ' +
      'this stream and write the rest through a new createXz({ preset }) into the same output: ' +
      'concatenated .xz streams decode as one, with xz and with createUnxz()'
    : 'params() has nothing to change on a decoder: the .xz data says how it is decoded');
  error.code = 'ERR_METHOD_NOT_IMPLEMENTED';
  return error;
}

// liblzma's verdicts other than LZMA_OK and LZMA_STREAM_END, with the wording of the xz tool
// where it has one.
const kCodeMessages = [
  ['LZMA_NO_CHECK', 'No integrity check in the input'],
  ['LZMA_UNSUPPORTED_CHECK', 'Unsupported integrity check'],
  ['LZMA_GET_CHECK', 'Integrity check type is now known'],
  ['LZMA_MEM_ERROR', 'Memory allocation failed'],
  ['LZMA_MEMLIMIT_ERROR', 'Memory usage limit reached'],
  ['LZMA_FORMAT_ERROR', 'File format not recognized'],
  ['LZMA_OPTIONS_ERROR', 'Unsupported options'],
  ['LZMA_DATA_ERROR', 'Compressed data is corrupt'],
  ['LZMA_BUF_ERROR', 'Unexpected end of input'],
  ['LZMA_PROG_ERROR', 'Internal error'],
];

// The table of kCodeMessages by the return code's number, which the native module gives.
let lazyTable = null;
function codeTable() {
  if (lazyTable === null) {
    lazyTable = Object.freeze(Object.fromEntries(kCodeMessages.map(([code, message]) => {
      const errno = native()[code];
      return [errno, Object.freeze({ code, errno, message })];
    })));
  }
  return lazyTable;
}

// What to do about an input that ends before its .xz data does: the message stays xz's, which
// callers and the command line match on, and this goes beside it.
const kTruncatedHint = 'The input ended before the .xz data did. To get what it holds, decode ' +
  'with finishFlush: LZMA_SYNC_FLUSH, which gives what was decoded without an error, as ' +
  "zlib's Z_SYNC_FLUSH does.";

// An Error for liblzma's return code `ret`, with `code` and `errno` from the table, and `cause`
// when one is given. LZMA_BUF_ERROR, which a decoder gives at the end of truncated input, also
// carries a `hint` that points at finishFlush.
function codingError(ret, cause) {
  const entry = codeTable()[ret] || {
    code: 'LZMA_UNKNOWN_ERROR',
    errno: ret,
    message: `Unknown error ${ret}`,
  };
  const error = new Error(entry.message);
  error.code = entry.code;
  error.errno = entry.errno;
  if (entry.code === 'LZMA_BUF_ERROR') error.hint = kTruncatedHint;
  if (cause !== undefined) error.cause = cause;
  return error;
}

// A size in MiB, rounded up, as xz shows memory figures.
function mebibytes(bytes) {
  return Math.ceil(bytes / 2 ** 20);
}

// Gives an LZMA_MEMLIMIT_ERROR of a decoder its figures: `memoryLimit`, the limit that
// options.memlimit set, and `memoryRequired`, what the refused block needs, as `required()`
// finds it (blockMemoryNeeded in lib/blocks/block-header.js; called only for such an error,
// and undefined when it cannot tell); with them a `hint` in xz's words ("9 MiB of memory is
// required. The limit is 1 MiB.") that names the option. Other errors pass unchanged.
function withMemoryFigures(error, memlimit, required = () => undefined) {
  if (!(error instanceof Error) || error.code !== 'LZMA_MEMLIMIT_ERROR' || memlimit === undefined ||
    error.memoryLimit !== undefined) {
    return error;
  }
  const limit = Number(memlimit);
  const needed = required();
  error.memoryLimit = limit;
  if (needed !== undefined) error.memoryRequired = needed;
  const shown = limit < 2 ** 20 ? `${limit} B` : `${mebibytes(limit)} MiB`;
  error.hint = needed === undefined
    ? `The limit is ${shown}, set by options.memlimit: raise it, or leave it out for no limit.`
    : `${mebibytes(needed)} MiB of memory is required. The limit is ${shown}, set by ` +
      `options.memlimit: give at least ${needed}, or leave it out for no limit.`;
  return error;
}

// LZMA_FORMAT_ERROR in xz's words for what it found ("File is empty", ...), with the stack of
// its caller.
function formatError(message) {
  const error = codingError(native().LZMA_FORMAT_ERROR);
  error.message = message;
  Error.captureStackTrace(error, formatError);
  return error;
}

// The native constructor reports a failed liblzma set-up as "LZMA encoder failure, returned N".
// That becomes the table's error for N; any other exception passes through unchanged.
function fromSetupError(error) {
  const match = /^LZMA (?:en|de)coder failure, returned (\d+)$/.exec(error && error.message);
  return match ? codingError(Number(match[1])) : error;
}

// Whether a decoder's coding `error` is only that its input ended before the data did, which a
// decoder whose finishFlush is not LZMA_FINISH does not count as an error: it gives what it
// decoded, as zlib's decoders do with Z_SYNC_FLUSH.
function endedEarlyAllowed(error, finishFlush) {
  return finishFlush !== undefined && finishFlush !== native().LZMA_FINISH &&
    error instanceof Error && error.code === 'LZMA_BUF_ERROR';
}

// The package's own codes.

// Error ERR_INVALID_STATE: the resource an operation needs is gone or changed (`message` says
// which: a closed file, an input detached while it was coded).
function invalidState(message) {
  const error = new Error(message);
  error.code = 'ERR_INVALID_STATE';
  return error;
}

// RangeError ERR_BUFFER_TOO_LARGE, worded as Node's zlib words it.
function bufferTooLarge(limit) {
  const error = new RangeError(`Cannot create a Buffer larger than ${limit} bytes`);
  error.code = 'ERR_BUFFER_TOO_LARGE';
  return error;
}

// The error that an AbortSignal's abort produces, shaped like Node's own AbortError.
function abortError(signal) {
  const error = new Error('The operation was aborted', { cause: signal.reason });
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

// The command line's errors, which it prints in xz's words.

// A bad option or option value. `lines` are printed one per line after "kelvarin: "; `tryHelp`
// adds the pointer to --help.
class UsageError extends Error {
  constructor(lines, { tryHelp = false } = {}) {
    super(lines[0]);
    this.lines = lines;
    this.tryHelp = tryHelp;
  }
}

// An error that ends the run before any file is read, as xz's fatal messages do.
class SetupError extends Error {
  constructor(lines) {
    super(lines[0]);
    this.lines = lines;
  }
}

// A file that ends before the bytes its index promises, in the words of xz's positioned read.
function unexpectedEndOfFile() {
  return new Error('Unexpected end of file');
}

// An option that the parser accepts but does not apply: a fault in the parser, not in the
// user's command line.
function unhandledOption(key) {
  return new Error(`Unhandled option ${key}`);
}

// Stacks of asynchronous calls.

// Records where an asynchronous call was made, so that an error found later in a worker-pool
// completion can point at the caller rather than at the event loop.
function captureCallSite(callee) {
  const site = {};
  Error.captureStackTrace(site, callee);
  return site;
}

// Gives `error` the stack recorded by captureCallSite, below its own first line.
function withCallSite(error, site) {
  if (site !== undefined) {
    const frames = site.stack;
    const firstBreak = frames.indexOf('\n');
    const header = `${error.name}: ${error.message}`;
    error.stack = firstBreak === -1 ? header : header + frames.slice(firstBreak);
  }
  return error;
}

module.exports = {
  invalidArgType,
  outOfRange,
  invalidArgValue,
  levelPresetMismatch,
  paramsUnsupported,
  codingError,
  withMemoryFigures,
  formatError,
  fromSetupError,
  endedEarlyAllowed,
  invalidState,
  notBuilt,
  brokenBuild,
  loaderMessage,
  bufferTooLarge,
  abortError,
  UsageError,
  SetupError,
  unexpectedEndOfFile,
  unhandledOption,
  captureCallSite,
  withCallSite,
};
