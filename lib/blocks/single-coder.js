// The single coder backend (see backends.js): one native stream of the engine behind the
// interface that the block splitter and the block encoder have too. A file of its own, so that
// the command line, which codes with it on one thread, loads nothing of the block layer.
'use strict';

const native = require('../binding');
const errors = require('../errors');
const { runSteps, runStepsHere } = require('../engine/coder');
const { blockMemoryNeeded } = require('./block-header');

const { LZMA_RUN } = native;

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
        () => blockMemoryNeeded(job.input && job.input.subarray(0, job.position))));
    if (this.here !== null) runStepsHere(job, (view) => this.sink.push(view), park, done, this.here);
    else runSteps(job, (view) => this.sink.push(view), park, done);
  }
}

module.exports = { SingleCoder };
