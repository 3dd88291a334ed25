// The sequential decoder of the block splitter: one decoder that takes the input from some
// point on, as threads:1 decodes it, where the blocks cannot be cut out and decoded side by side
// (a single-threaded encoder's blocks, damaged or truncated structure, a block that failed). It
// starts with what recreates the state that sequential decoding has there (nothing, a stream
// header, or a primed empty stream and padding), so its output and verdict from there on are
// sequential decoding's.
'use strict';

const native = require('../binding');
const { Coder, ChunkOutput } = require('../engine/coder');

const { LZMA_RUN, STREAM_DECODE } = native;

// A decoder of the splitter's own (`settings` are the splitter's) that takes the input from a
// point where `given` bytes have gone out before it: its output may reach the rest of the limit,
// and its windows end where those of one decoder of the whole input would, at each multiple of
// the chunk size of the whole output. liblzma gives out what it decoded up to the end of the
// window in which it finds an error (data cut short inside an LZMA2 chunk is found only when
// the chunk's input runs out, and what was decoded from the bytes after it is given out), so
// the bytes before an error are sequential decoding's only where the windows end as its do.
function ownCoder(settings, given) {
  return new Coder(STREAM_DECODE, settings.native, {
    output: new ChunkOutput(settings.chunkSize, undefined, given),
    maxOutputLength: settings.maxOutputLength - given,
  });
}

class SequentialDecoder {
  // A decoder of its own (see ownCoder) that takes `input` (a list of Buffers) first, then
  // what it is given. Its output goes to `push(view)`; `park(resume)` holds its next step while
  // the output is full; `run(job, sink, park, callback)` runs its jobs, as the engine's drivers
  // do.
  static open(settings, given, input, hooks) {
    return new SequentialDecoder(ownCoder(settings, given), input, hooks);
  }

  // The same, over `coder`, a decoder that has gone through part of the input already.
  constructor(coder, input, { push, park, run }) {
    this.coder = coder;
    this.queue = input;
    this.push = push;
    this.park = park;
    this.run = run;
    this.busy = false;
  }

  // Adds `input` after what it was given.
  give(input) {
    this.queue.push(input);
  }

  get queued() {
    return this.queue.length > 0;
  }

  // Decodes what it was given; callback(error) once it is taken.
  decode(callback) {
    const input = this.queue.length === 1 ? this.queue[0] : Buffer.concat(this.queue);
    this.queue = [];
    this.runJob(this.coder.job(LZMA_RUN, input, { owned: true }), callback);
  }

  // Ends the input: callback(error) has the verdict, once the output is all out.
  finish(callback) {
    this.runJob(this.coder.finishJob(), (error) => {
      this.coder.close();
      callback(error);
    });
  }

  runJob(job, callback) {
    this.busy = true;
    this.run(job, this.push, this.park, (error) => {
      this.busy = false;
      callback(error);
    });
  }

  close() {
    this.coder.close();
  }
}

// The input of the sequential decoder that takes over from `job`, a block cut out that failed
// once the blocks before it were delivered; `later` are the blocks cut after it, and `batch` the
// small blocks taken and not yet started. A block decoded by itself can fail where sequential
// decoding fails otherwise, or not at all (a size misstated where the block was cut). The
// verdict is the sequential decoder's instead: it starts at this block, in the state the stream
// header gives it, and takes this block's bytes, those of the blocks taken after it and all that
// follows. Everything before this block is delivered, so its output and verdict are what
// sequential decoding gives from here; only the index hash of the blocks before it is not
// recreated, and it is judged at the stream's index, after every block (a decoder that passes
// this block has been cut by a misstated size, and sequential decoding fails at that index too).
function restartInput(job, later, batch) {
  const bytes = [job.stream.header, job.bytes];
  for (const next of later) bytes.push(next.bytes);
  if (batch !== null) bytes.push(...batch.bytes);
  return bytes;
}

module.exports = { SequentialDecoder, ownCoder, restartInput };
