// The stream classes Xz and Unxz: stream.Transform subclasses over one coder of the engine each,
// shaped like Node's zlib streams, and their factories.
'use strict';

const stream = require('node:stream');
const { Transform, finished } = stream;
const native = require('../binding');
const options = require('../options');
const errors = require('../errors');
const { openBackend } = require('../blocks/backends');

const { LZMA_SYNC_FLUSH, LZMA_FULL_FLUSH } = native;

// flush() writes one of these empty Buffers; _transform knows it by the flush kind it carries.
const kFlushKind = Symbol('kFlushKind');
const flushBuffers = {
  [LZMA_SYNC_FLUSH]: Object.assign(Buffer.alloc(0), { [kFlushKind]: LZMA_SYNC_FLUSH }),
  [LZMA_FULL_FLUSH]: Object.assign(Buffer.alloc(0), { [kFlushKind]: LZMA_FULL_FLUSH }),
};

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

// The part shared by Xz and Unxz: the writes, flushes and end of a backend (the single coder,
// or with threads the block splitter or the block encoder; see openBackend), output pushed as
// it comes, backpressure, and closing.
class XzStream extends Transform {
  constructor(mode, settings, transformOptions) {
    // A stream's output goes out as it is made, so its total is limited only where the caller
    // asked for a limit; the default of the option is the one-shot calls' Buffer size limit.
    const given = transformOptions !== null && typeof transformOptions === 'object' &&
      transformOptions.maxOutputLength !== undefined;
    const limit = given ? settings.maxOutputLength : Infinity;
    super({
      ...withWritableMark(transformOptions, settings.chunkSize),
      readableObjectMode: false,
      writableObjectMode: false,
    });
    this._chunkSize = settings.chunkSize;
    this._finishFlush = settings.finishFlush;
    this._memlimit = settings.native.memlimit;
    this._backend = openBackend(mode, this, { ...settings, maxOutputLength: limit });
    // An AbortSignal that had fired already destroyed the stream inside the constructor above,
    // before the backend was in place.
    if (this.destroyed) this._backend.destroy();
  }

  // The input bytes that the backend has consumed.
  get bytesWritten() {
    return this._backend ? this._backend.bytesIn : 0;
  }

  // Writes everything buffered so far and calls back when the output holds it. `kind` is
  // LZMA_SYNC_FLUSH by default (a multi-threaded encoder, which knows no other, makes it
  // LZMA_FULL_FLUSH); a decoder has nothing to flush beyond what it already gives out.
  flush(kind, callback) {
    if (typeof kind === 'function' || (kind === undefined && callback === undefined)) {
      callback = kind;
      kind = undefined;
    }
    kind = kind === undefined ? LZMA_SYNC_FLUSH : options.flushKind(kind);
    if (this.writableFinished) {
      if (callback) process.nextTick(callback);
    } else if (this.writableEnded) {
      if (callback) this.once('end', callback);
    } else {
      this.write(flushBuffers[kind], '', callback);
    }
  }

  // zlib's params(level, strategy, callback) changes an encoder's level mid-stream. liblzma's
  // stream encoder keeps the preset it was made with until the stream ends, so the call is
  // refused, with the way to get the same output in its message.
  params() {
    throw errors.paramsUnsupported(this instanceof Xz);
  }

  // Ends the stream at once and frees liblzma's state; callback runs when it has closed.
  close(callback) {
    if (callback) finished(this, callback);
    this.destroy();
  }

  _transform(chunk, encoding, callback) {
    if (chunk[kFlushKind] !== undefined) {
      this._backend.flush(chunk[kFlushKind], callback);
      return;
    }
    // Strings arrive here as they were written when the caller turned decodeStrings off.
    this._backend.write(typeof chunk === 'string' ? Buffer.from(chunk, encoding) : chunk, callback);
  }

  // Queued writes, in order: the data between flush markers is joined into inputs of about
  // chunkSize bytes (so that a writer who ignores backpressure does not have its whole queue
  // copied at once), and each part is coded as its own job. The writes' callbacks run when the
  // last part is done.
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
        const bytes = typeof chunk === 'string' ? Buffer.from(chunk, encoding) : chunk;
        if (runLength > 0 && runLength + bytes.length > this._chunkSize) endRun();
        run.push(bytes);
        runLength += bytes.length;
      }
    }
    endRun();
    let next = 0;
    const codeNext = (error) => {
      if (error || next === parts.length) callback(error);
      else this._transform(parts[next++], 'buffer', codeNext);
    };
    codeNext();
  }

  _flush(callback) {
    // A decoder whose finishFlush allows input that ends early ends without an error then,
    // having pushed everything it decoded.
    this._backend.end((error) => callback(errors.endedEarlyAllowed(error, this._finishFlush)
      ? undefined : error));
  }

  _read(size) {
    if (this._backend) this._backend.resume();
    super._read(size);
  }

  // An aborted signal destroys the stream while it is being constructed, before it has a
  // backend.
  _destroy(error, callback) {
    if (this._backend) this._backend.destroy();
    // A memory limit that the parallel decoder met gets the limit's figures here; the single
    // coder's own runs have given theirs already, with the block's need.
    callback(errors.withMemoryFigures(error, this._memlimit));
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
