// The stream classes Xz and Unxz: stream.Transform subclasses over one native stream each,
// shaped like Node's zlib streams, and their factories.
'use strict';

const stream = require('node:stream');
const { Transform, finished } = stream;
const native = require('./binding');
const options = require('./options');
const errors = require('./errors');

const {
  LZMA_OK,
  LZMA_STREAM_END,
  LZMA_RUN,
  LZMA_SYNC_FLUSH,
  LZMA_FULL_FLUSH,
  LZMA_FINISH,
  LZMA_FORMAT_ERROR,
} = native;

// flush() writes one of these empty Buffers; _transform knows it by the flush kind it carries.
const kFlushKind = Symbol('kFlushKind');
const flushBuffers = {
  [LZMA_SYNC_FLUSH]: Object.assign(Buffer.alloc(0), { [kFlushKind]: LZMA_SYNC_FLUSH }),
  [LZMA_FULL_FLUSH]: Object.assign(Buffer.alloc(0), { [kFlushKind]: LZMA_FULL_FLUSH }),
};

// A fresh output chunk is started when less than this share of the current one is left, so
// that no step is given a sliver of a window.
const kMinWindowShare = 4;

// The writable side queues up to chunkSize bytes unless the caller chose its own high-water
// mark: writes that arrive while a step runs then reach _writev together and are coded as one
// input, in as few steps as the output windows allow, where each would otherwise have had steps
// of its own (a file read stream delivers 64 KiB at a time). A lone write is still coded at
// once, so nothing waits for more.
function withWritableMark(transformOptions, chunkSize) {
  const given = transformOptions || {};
  if (given.highWaterMark !== undefined || given.writableHighWaterMark !== undefined) return given;
  const floor = stream.getDefaultHighWaterMark ? stream.getDefaultHighWaterMark(false) : 16384;
  return { ...given, writableHighWaterMark: Math.max(chunkSize, floor) };
}

// The part shared by Xz and Unxz: the coding loop over one native stream, output windows of
// chunkSize bytes, backpressure, the output cap, and closing.
class XzStream extends Transform {
  constructor(mode, settings, transformOptions) {
    super({
      ...withWritableMark(transformOptions, settings.chunkSize),
      readableObjectMode: false,
      writableObjectMode: false,
    });
    this._mode = mode;
    this._chunkSize = settings.chunkSize;
    this._maxOutputLength = settings.maxOutputLength;
    this._threads = settings.threads;
    this._outBuffer = null;
    this._outOffset = 0;
    this._bytesWritten = 0;
    this._inputSeen = 0;
    this._outputTotal = 0;
    // The rest of a step loop that stopped because the readable side was full.
    this._resume = null;
    try {
      this._native = new native.LZMA(mode, settings.native);
    } catch (error) {
      throw errors.fromSetupError(error);
    }
  }

  // The input bytes that the native stream has consumed.
  get bytesWritten() {
    return this._bytesWritten;
  }

  // Writes everything buffered so far and calls back when the output holds it. `kind` is
  // LZMA_SYNC_FLUSH by default, LZMA_FULL_FLUSH for a multi-threaded encoder, which knows no
  // other; a decoder has nothing to flush beyond what it already gives out.
  flush(kind, callback) {
    if (typeof kind === 'function' || (kind === undefined && callback === undefined)) {
      callback = kind;
      kind = undefined;
    }
    if (kind === undefined) kind = this._threads > 1 ? LZMA_FULL_FLUSH : LZMA_SYNC_FLUSH;
    else kind = options.flushKind(kind);
    if (this.writableFinished) {
      if (callback) process.nextTick(callback);
    } else if (this.writableEnded) {
      if (callback) this.once('end', callback);
    } else {
      this.write(flushBuffers[kind], '', callback);
    }
  }

  // Ends the stream at once and frees liblzma's state; callback runs when it has closed.
  close(callback) {
    if (callback) finished(this, callback);
    this.destroy();
  }

  _transform(chunk, encoding, callback) {
    let flush = LZMA_RUN;
    if (chunk[kFlushKind] !== undefined) {
      if (this._mode === native.STREAM_DECODE) {
        callback();
        return;
      }
      flush = this._threads > 1 ? LZMA_FULL_FLUSH : chunk[kFlushKind];
    } else if (chunk.length === 0) {
      // A step with neither input nor pending output would make no progress, and two such
      // steps in a row are an error to liblzma.
      callback();
      return;
    }
    this._inputSeen += chunk.length;
    this._code(flush, chunk, callback);
  }

  // Queued writes, in order: the data between flush markers is joined into inputs of about
  // chunkSize bytes (so that a writer who ignores backpressure does not have its whole queue
  // copied at once), and each part goes through Transform's own write path, which keeps its
  // backpressure on the readable side. The writes' callbacks run when the last part is done.
  _writev(entries, callback) {
    const parts = [];
    let run = [];
    let runLength = 0;
    const endRun = () => {
      if (run.length === 1) parts.push(run[0]);
      else if (run.length > 1) parts.push(Buffer.concat(run, runLength));
      run = [];
      runLength = 0;
    };
    for (const { chunk, encoding } of entries) {
      if (chunk[kFlushKind] !== undefined) {
        endRun();
        parts.push(chunk);
      } else if (chunk.length > 0) {
        if (runLength > 0 && runLength + chunk.length > this._chunkSize) endRun();
        run.push(typeof chunk === 'string' ? Buffer.from(chunk, encoding) : chunk);
        runLength += run[run.length - 1].length;
      }
    }
    endRun();
    let next = 0;
    const writeNext = (error) => {
      if (error || next === parts.length) callback(error);
      else Transform.prototype._write.call(this, parts[next++], 'buffer', writeNext);
    };
    writeNext();
  }

  _flush(callback) {
    if (this._mode === native.STREAM_DECODE && this._inputSeen === 0) {
      // An empty file is not an .xz file, as `xz -d` says.
      callback(errors.codingError(LZMA_FORMAT_ERROR));
      return;
    }
    this._code(LZMA_FINISH, null, (error) => {
      if (!error) this._closeNative();
      callback(error);
    });
  }

  _read(size) {
    const resume = this._resume;
    if (resume !== null) {
      this._resume = null;
      resume();
    }
    super._read(size);
  }

  _destroy(error, callback) {
    this._resume = null;
    this._closeNative();
    callback(error);
  }

  _closeNative() {
    if (this._native !== null) {
      this._native.close();
      this._native = null;
    }
  }

  // Runs steps with `flush` over `input` (or none) until it is consumed and the output window
  // was not filled, or, for LZMA_FINISH and the flushes, until liblzma reports their end.
  _code(flush, input, callback) {
    let inOffset = 0;
    let availIn = input === null ? 0 : input.length;
    const step = () => {
      if (this._native === null) return;
      if (
        this._outBuffer === null ||
        (this._outBuffer.length - this._outOffset) * kMinWindowShare < this._chunkSize
      ) {
        this._outBuffer = Buffer.allocUnsafe(this._chunkSize);
        this._outOffset = 0;
      }
      const outBuffer = this._outBuffer;
      const outOffset = this._outOffset;
      const onStep = (ret, inLeft, outLeft) => {
        // A stream destroyed during the step ignores its result.
        if (this._native === null) return;
        const consumed = availIn - inLeft;
        this._bytesWritten += consumed;
        inOffset += consumed;
        availIn = inLeft;
        const written = outBuffer.length - outOffset - outLeft;
        let more = true;
        if (written > 0) {
          this._outOffset += written;
          this._outputTotal += written;
          if (this._outputTotal > this._maxOutputLength) {
            callback(errors.bufferTooLarge(this._maxOutputLength));
            return;
          }
          more = this.push(outBuffer.subarray(outOffset, outOffset + written));
        }
        if (ret !== LZMA_OK && ret !== LZMA_STREAM_END) {
          callback(errors.codingError(ret));
          return;
        }
        const done = flush === LZMA_RUN ? availIn === 0 && outLeft > 0 : ret === LZMA_STREAM_END;
        if (done) callback();
        else if (more) step();
        else this._resume = step;
      };
      try {
        const inBuffer = availIn > 0 ? input : null;
        this._native.code(flush, inBuffer, inOffset, availIn, outBuffer, outOffset, onStep);
      } catch (error) {
        callback(error);
      }
    };
    step();
  }
}

// Compresses what is written to it into one .xz stream.
class Xz extends XzStream {
  constructor(opts) {
    super(native.STREAM_ENCODE, options.encoderOptions(opts), opts);
  }
}

// Decompresses .xz data written to it: concatenated streams and stream padding included.
class Unxz extends XzStream {
  constructor(opts) {
    super(native.STREAM_DECODE, options.decoderOptions(opts), opts);
  }
}

function createXz(opts) {
  return new Xz(opts);
}

function createUnxz(opts) {
  return new Unxz(opts);
}

module.exports = { Xz, Unxz, createXz, createUnxz };
