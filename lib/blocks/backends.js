// The backends that a coding stream drives, one interface for all three: the single coder of the
// engine, the block splitter (decoding with threads) and the block encoder (compressing blocks
// side by side). Each takes write(bytes, callback), flush(kind, callback) and end(callback),
// pushes its output to the sink given it (push(chunk) returns false when the sink wants no more
// for now, and the backend then waits for resume(); a failure that no callback is waiting for
// goes to the sink's destroy(error)), takes back with release(chunk) an output chunk that the
// sink no longer reads, and is ended early by destroy(); bytesIn counts the input it has
// consumed, and progress() gives { bytesIn, bytesHeld }, the input its coders have consumed and
// the output made and not yet pushed, for a progress display. openBackend() chooses one from the settings, so that a
// caller of any of them has one loop.
'use strict';

const native = require('../binding');
const errors = require('../errors');
const { Coder, ChunkOutput, runSteps, runStepsHere } = require('../engine/coder');
const { BlockSplitter } = require('./splitter');
const { BlockEncoder, threadedBlocks } = require('./encoder');

const { LZMA_RUN, STREAM_DECODE, STREAM_ENCODE } = native;

// One native stream of the engine, `coder`. `writeFlush` is the action of each write (zlib's
// `flush` option for an encoder, LZMA_RUN otherwise) and `inWindow` the most input a step takes.
// Its jobs' steps run on the worker pool, or, with `here` ({ yieldMs, clock, onStep } of the
// engine's runStepsHere), on this thread. With `memlimit`, a failure carries the memory figures
// of the input it was met in.
class SingleCoder {
  constructor(sink, coder, { writeFlush = LZMA_RUN, inWindow = undefined, here = null,
    memlimit = undefined } = {}) {
    this.sink = sink;
    this.coder = coder;
    this.writeFlush = writeFlush;
    this.inWindow = inWindow === undefined ? undefined : { inWindow };
    this.here = here;
    this.memlimit = memlimit;
    // The rest of a job's steps, waiting for the sink to want more.
    this.parked = null;
  }

  get bytesIn() {
    return this.coder.bytesIn;
  }

  // The input consumed, and the output made and not yet pushed: none, as it goes out as made.
  progress() {
    return { bytesIn: this.coder.bytesIn, bytesHeld: 0 };
  }

  write(bytes, callback) {
    const flush = this.writeFlush;
    if (flush !== LZMA_RUN && bytes.length === 0) {
      callback();
      return;
    }
    const coder = this.coder;
    this.run(coder.job(flush === LZMA_RUN ? LZMA_RUN : coder.flushAction(flush), bytes,
      this.inWindow), callback);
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

  // The output views are the coder's own windows, which it reuses as its output policy says.
  release() {}

  destroy() {
    this.parked = null;
    this.coder.close();
  }

  // Runs `job` step by step, pushing each output view.
  run(job, callback) {
    const park = (resume) => {
      this.parked = resume;
    };
    const done = this.memlimit === undefined ? callback
      : (error) => callback(error && errors.withMemoryFigures(error, this.memlimit,
        job.input && job.input.subarray(0, job.position)));
    if (this.here !== null) runStepsHere(job, (view) => this.sink.push(view), park, done, this.here);
    else runSteps(job, (view) => this.sink.push(view), park, done);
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
  const coder = new Coder(mode, settings.native, {
    output: new ChunkOutput(settings.chunkSize),
    maxOutputLength: settings.maxOutputLength,
    threads: settings.threads,
    blockSize: settings.blockSize,
  });
  return new SingleCoder(sink, coder, { memlimit: settings.native.memlimit,
    writeFlush: mode === STREAM_ENCODE ? settings.flush : LZMA_RUN });
}

module.exports = { openBackend, SingleCoder };
