// The stream classes Xz and Unxz: stream.Transform subclasses over one coder of the engine each,
// shaped like Node's zlib streams, and their factories.
'use strict';

const stream = require('node:stream');
const { Transform, finished } = stream;
const native = require('../binding');
const options = require('../options');
const errors = require('../errors');
const { Coder, ChunkOutput, runSteps } = require('../engine/coder');
const { BlockSplitter } = require('../blocks/splitter');
const { blockMemoryNeeded } = require('../blocks/block-header');
const { BlockEncoder, threadedBlocks } = require('../blocks/encoder');

const { LZMA_RUN, LZMA_SYNC_FLUSH, LZMA_FULL_FLUSH } = native;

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

// The part shared by Xz and Unxz: jobs of the coding engine run with steps on the worker pool,
// output windows of chunkSize bytes pushed as they fill, backpressure, and closing.
class XzStream extends Transform {
  constructor(mode, settings, transformOptions) {
    // A decoder with threads cuts the input into blocks and decodes them side by side; its
    // native streams are made block by block. An encoder with threads and a block size
    // compresses its blocks side by side in the same way, so that its block headers are the
    // threaded encoder's for that block size, as xz writes them.
    const parallel = mode === native.STREAM_DECODE && settings.threads > 1;
    const blocks = mode === native.STREAM_ENCODE && threadedBlocks(settings);
    // A stream's output goes out as it is made, so its total is limited only where the caller
    // asked for a limit; the default of the option is the one-shot calls' Buffer size limit.
    const given = transformOptions !== null && typeof transformOptions === 'object' &&
      transformOptions.maxOutputLength !== undefined;
    const limit = given ? settings.maxOutputLength : Infinity;
    const coder = parallel || blocks ? null : new Coder(mode, settings.native, {
      output: new ChunkOutput(settings.chunkSize),
      maxOutputLength: limit,
      threads: settings.threads,
      blockSize: settings.blockSize,
    });
    super({
      ...withWritableMark(transformOptions, settings.chunkSize),
      readableObjectMode: false,
      writableObjectMode: false,
    });
    this._coder = coder;
    this._splitter = parallel ? new BlockSplitter(this, { ...settings, maxOutputLength: limit })
      : null;
    this._blocks = blocks ? new BlockEncoder(this, { ...settings, maxOutputLength: limit }) : null;
    this._chunkSize = settings.chunkSize;
    this._finishFlush = settings.finishFlush;
    this._memlimit = settings.native.memlimit;
    // The action of each write: an encoder made with zlib's `flush` option flushes after each,
    // so that the output so far decodes to everything written. A decoder gives out what it can
    // of each write in any case.
    this._writeFlush = mode === native.STREAM_ENCODE ? settings.flush : LZMA_RUN;
    // What to carry on with once the readable side is read again: the rest of a job's steps,
    // or the callback of a job that is done.
    this._resume = null;
    // An AbortSignal that had fired already destroyed the stream inside the constructor above,
    // before the coder was in place.
    if (this.destroyed) this._closeCoders();
  }

  // The input bytes that the native stream has consumed.
  get bytesWritten() {
    if (this._splitter !== null) return this._splitter.bytesIn;
    return this._blocks !== null ? this._blocks.bytesIn : this._coder.bytesIn;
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
    const coder = this._coder;
    if (chunk[kFlushKind] !== undefined) {
      // The block encoder knows one flush, the full one: it ends the block being filled.
      if (this._blocks !== null) this._blocks.flush(callback);
      else if (coder === null) callback();
      else this._run(coder.job(coder.flushAction(chunk[kFlushKind]), null), callback);
      return;
    }
    // Strings arrive here as they were written when the caller turned decodeStrings off.
    const bytes = typeof chunk === 'string' ? Buffer.from(chunk, encoding) : chunk;
    const flush = this._writeFlush;
    if (coder === null) {
      if (bytes.length === 0) callback();
      else if (this._blocks === null) this._splitter.write(bytes, callback);
      else if (flush === LZMA_RUN) this._blocks.write(bytes, callback);
      else this._blocks.write(bytes, (error) => (error ? callback(error) : this._blocks.flush(callback)));
      return;
    }
    if (flush !== LZMA_RUN && bytes.length === 0) {
      callback();
      return;
    }
    this._run(coder.job(flush === LZMA_RUN ? LZMA_RUN : coder.flushAction(flush), bytes), callback);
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
    const end = (error) => callback(errors.endedEarlyAllowed(error, this._finishFlush) ? undefined : error);
    if (this._splitter !== null) {
      this._splitter.end(end);
      return;
    }
    if (this._blocks !== null) {
      this._blocks.end(callback);
      return;
    }
    this._run(this._coder.finishJob(), (error) => {
      this._coder.close();
      end(error);
    });
  }

  _read(size) {
    const resume = this._resume;
    if (resume !== null) {
      this._resume = null;
      resume();
    }
    if (this._splitter !== null) this._splitter.resume();
    if (this._blocks !== null) this._blocks.resume();
    super._read(size);
  }

  _destroy(error, callback) {
    this._resume = null;
    this._closeCoders();
    // A memory limit that the parallel decoder met gets the limit's figures here; the coder's
    // own runs have given theirs already, with the block's need (see _run).
    callback(errors.withMemoryFigures(error, this._memlimit));
  }

  // Undefined when an aborted signal destroys the stream while it is being constructed.
  _closeCoders() {
    if (this._coder) this._coder.close();
    if (this._splitter) this._splitter.destroy();
    if (this._blocks) this._blocks.destroy();
  }

  // Runs `job` step by step, pushing each output view. While the readable side is full, the
  // next step (or, for a job that is done, its callback) waits for the next _read.
  _run(job, callback) {
    runSteps(job, (view) => this.push(view), (resume) => {
      this._resume = resume;
    }, (error) => callback(error && errors.withMemoryFigures(error, this._memlimit,
      () => blockMemoryNeeded(job.input && job.input.subarray(0, job.position)))));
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
