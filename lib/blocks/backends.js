// The backends that a coding stream drives, one interface for all three: the single coder of the
// engine, the block splitter (decoding with threads) and the block encoder (compressing blocks
// side by side). Each takes write(bytes, callback), flush(kind, callback) and end(callback),
// pushes its output to the sink given it (push(chunk) returns false when the sink wants no more
// for now, and the backend then waits for resume()), and is ended early by destroy(); bytesIn
// counts the input it has consumed. openBackend() chooses one from the settings, so that a
// caller of any of them has one loop.
'use strict';

const native = require('../binding');
const errors = require('../errors');
const { Coder, ChunkOutput, runSteps } = require('../engine/coder');
const { BlockSplitter } = require('./splitter');
const { BlockEncoder, threadedBlocks } = require('./encoder');

const { LZMA_RUN, STREAM_DECODE, STREAM_ENCODE } = native;

// One native stream of the engine, its jobs' steps run on the worker pool. `writeFlush` is the
// action of each write (zlib's `flush` option for an encoder, LZMA_RUN otherwise).
class SingleCoder {
  constructor(sink, mode, settings, writeFlush) {
    this.sink = sink;
    this.coder = new Coder(mode, settings.native, {
      output: new ChunkOutput(settings.chunkSize),
      maxOutputLength: settings.maxOutputLength,
      threads: settings.threads,
      blockSize: settings.blockSize,
    });
    this.writeFlush = writeFlush;
    this.memlimit = settings.native.memlimit;
    // The rest of a job's steps, waiting for the sink to want more.
    this.parked = null;
  }

  get bytesIn() {
    return this.coder.bytesIn;
  }

  write(bytes, callback) {
    const flush = this.writeFlush;
    if (flush !== LZMA_RUN && bytes.length === 0) {
      callback();
      return;
    }
    const coder = this.coder;
    this.run(coder.job(flush === LZMA_RUN ? LZMA_RUN : coder.flushAction(flush), bytes), callback);
  }

  flush(kind, callback) {
    this.run(this.coder.job(this.coder.flushAction(kind), null), callback);
  }

  end(callback) {
    this.run(this.coder.finishJob(), (error) => {
      this.coder.close();
      callback(error);
    });
  }

  resume() {
    const parked = this.parked;
    if (parked !== null) {
      this.parked = null;
      parked();
    }
  }

  destroy() {
    this.parked = null;
    this.coder.close();
  }

  // Runs `job` step by step, pushing each output view; a failure carries the memory figures of
  // the input it was met in.
  run(job, callback) {
    runSteps(job, (view) => this.sink.push(view), (resume) => {
      this.parked = resume;
    }, (error) => callback(error && errors.withMemoryFigures(error, this.memlimit,
      job.input && job.input.subarray(0, job.position))));
  }
}

// The backend for coding in `mode` with `settings` (checked options, with the maxOutputLength
// that the output may reach) into `sink`: a decoder with threads cuts the input into blocks and
// decodes them side by side; an encoder with threads and a block size compresses its blocks
// side by side, so that its block headers are the threaded encoder's for that block size, as xz
// writes them; anything else is one native stream. `internal` has the command line's switches
// of the block splitter.
function openBackend(mode, sink, settings, internal = undefined) {
  if (mode === STREAM_DECODE && settings.threads > 1) {
    return new BlockSplitter(sink, settings, internal);
  }
  if (mode === STREAM_ENCODE && threadedBlocks(settings)) {
    return new BlockEncoder(sink, settings, { flushEach: settings.flush !== LZMA_RUN });
  }
  return new SingleCoder(sink, mode, settings, mode === STREAM_ENCODE ? settings.flush : LZMA_RUN);
}

module.exports = { openBackend, SingleCoder };
