// The one table of liblzma's return codes, and the errors that the JavaScript layer raises
// while coding. Every coding error a caller sees is built here.
'use strict';

const native = require('./binding');

// liblzma's verdicts other than LZMA_OK and LZMA_STREAM_END, with the wording of the xz tool
// where it has one.
const table = Object.freeze(
  Object.fromEntries(
    [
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
    ].map(([code, message]) => {
      const errno = native[code];
      return [errno, Object.freeze({ code, errno, message })];
    }),
  ),
);

// An Error for liblzma's return code `ret`, with `code` and `errno` from the table.
function codingError(ret) {
  const entry = table[ret] || {
    code: 'LZMA_UNKNOWN_ERROR',
    errno: ret,
    message: `Unknown error ${ret}`,
  };
  const error = new Error(entry.message);
  error.code = entry.code;
  error.errno = entry.errno;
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
  return finishFlush !== undefined && finishFlush !== native.LZMA_FINISH &&
    error instanceof Error && error.code === 'LZMA_BUF_ERROR';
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
  table,
  codingError,
  fromSetupError,
  endedEarlyAllowed,
  bufferTooLarge,
  abortError,
  captureCallSite,
  withCallSite,
};
