// The parallel decoder of the Unxz stream. It reads the .xz structure as the input arrives:
// stream headers, block headers, indexes, footers and stream padding. A block whose header
// records its compressed size can be cut out of the input without decoding it, and is decoded
// by itself on the worker pool, several at a time (runs of small blocks together); the output
// goes out in file order. Each stream's index and footer are checked against the blocks that
// were decoded. Input that does not have that shape (a single-threaded encoder's blocks,
// damaged or truncated structure, a block that fails) goes to one sequential decoder from the
// last point where its state can be recreated, so its verdict is the one sequential decoding
// gives; a block too large to hold is decoded by one decoder by itself as its input arrives.
// The parts are files of their own: the parser of the structure (stream-parser.js), the input
// not yet parsed (pending-input.js), the pool of output Buffers (buffer-pool.js), the blocks cut
// out (cut-blocks.js), the block decoded as it arrives (streamed-block.js) and the sequential
// decoder (sequential-decoder.js); this class composes them.
'use strict';

const errors = require('../errors');
const { runSteps, runStepsHere } = require('../engine/coder');
const { StreamParser } = require('./stream-parser');
const { BufferPool } = require('./buffer-pool');
const { decodingScheduler, runsMemoryLimit } = require('./runs');
const { Batch, cutJob, heldBack, heldOutput } = require('./cut-blocks');
const { StreamedBlock, streamedPlan } = require('./streamed-block');
const { SequentialDecoder, restartInput } = require('./sequential-decoder');

// Input taken in ahead of the blocks being decoded, beyond the block that is being waited for.
const kReadAhead = 8 * 1024 * 1024;

// The switches that only the command line sets, checked, with their defaults: `stepsHere` runs
// the sequential decoder's steps on the JavaScript thread; `index` is the block index of the
// whole input, read beforehand from a file, or null; `memoryLimit` bounds the blocks in flight
// (by default as runsMemoryLimit() bounds them on every path);
// `inputOwned` says that the written chunks are the splitter's to keep as they are, since no one
// else holds them, so that they need no copy.
function internalSwitches(internal) {
  const { stepsHere = false, index = null, memoryLimit = runsMemoryLimit(), inputOwned = false,
    ...rest } = internal;
  // Plain checks, not node:assert: loading that module opens standard error as a stream, which
  // the command line must never do.
  const valid = typeof stepsHere === 'boolean' &&
    (index === null || (Array.isArray(index.streams) && typeof index.table === 'object')) &&
    (typeof memoryLimit === 'number' || typeof memoryLimit === 'bigint') && memoryLimit >= 0 &&
    typeof inputOwned === 'boolean' && Object.keys(rest).length === 0;
  if (!valid) throw new Error('Invalid internal switches of the block splitter');
  return { stepsHere, index, memoryLimit, inputOwned };
}

class BlockSplitter {
  // `stream` is the Unxz stream: its push() takes the output and its destroy() the error.
  // `settings` are the decoder's checked settings; `internal` has the command line's switches
  // (see internalSwitches).
  constructor(stream, settings, internal = {}) {
    const { stepsHere, index, memoryLimit, inputOwned } = internalSwitches(internal);
    this.stream = stream;
    this.inputOwned = inputOwned;
    this.settings = settings;
    this.threads = settings.threads;
    this.stepsHere = stepsHere;
    // Blocks in flight, compressed, decoded and with their decoders' dictionaries, stay under this
    // many bytes, though one block always may be.
    this.memoryLimit = memoryLimit;
    this.limit = settings.maxOutputLength;
    // The structure of the input, read as it arrives; `index` is the block index of the whole
    // input, when the caller could read it (a file).
    this.parser = new StreamParser(this, index, memoryLimit);
    // As many Buffers as there can be blocks in flight are kept for reuse.
    this.spares = new BufferPool(2 * this.threads);
    this.bytesOut = 0;
    // The blocks cut out, decoded several at a time and delivered in file order.
    this.scheduler = this.newScheduler();
    this.writeCallback = null;
    this.endCallback = null;
    this.parked = null;
    this.failed = false;
    // The sequential decoder that takes over, with its own output.
    this.sequential = null;
    this.sequentialStarting = null;
    // The block decoded as its input arrives, and the one about to be.
    this.streamed = null;
    this.streamedStarting = null;
    // Small blocks taken from the input and not yet started, a Batch.
    this.batch = null;
    // The last job of the streamed block's or the sequential decoder.
    this.ownJob = null;
  }

  // A scheduler for the blocks cut out from here on. Its jobs are { bytes, stream, records,
  // bounded, start }, each added with the memory it takes; a failed one and those after it
  // come back to the splitter, which then starts a new scheduler.
  newScheduler() {
    const scheduler = decodingScheduler({
      start: (job, done) => job.start(done),
      deliver: (job, result) => this.deliverBlock(result),
      end: (error, job) => {
        if (error) this.blockFailed(job, error, scheduler.takeBack());
      },
      threads: this.threads,
      // So that a slow block at the head does not hold every thread idle, up to as many again
      // are decoded and wait for their turn to go out.
      window: 2 * this.threads,
      memoryLimit: this.memoryLimit,
      keepJobs: true,
    });
    return scheduler;
  }

  write(chunk, callback) {
    if (chunk.length === 0) {
      callback();
      return;
    }
    this.parser.push(this.inputOwned ? chunk : Buffer.from(chunk));
    this.writeCallback = callback;
    this.advance();
  }

  // A decoder gives out all it can of each write, so a flush has nothing more to send.
  flush(kind, callback) {
    callback();
  }

  end(callback) {
    this.endCallback = callback;
    this.advance();
  }

  // Takes back `chunk`, a Buffer that push() gave out and that its consumer no longer reads,
  // for a later block to decode into.
  release(chunk) {
    this.spares.give(chunk);
  }

  resume() {
    const parked = this.parked;
    if (parked !== null) {
      this.parked = null;
      parked();
    }
  }

  destroy() {
    this.failed = true;
    this.scheduler.cancel();
    if (this.sequential !== null) this.sequential.close();
    if (this.streamed !== null) this.streamed.coder.close();
  }

  fail(error) {
    if (this.failed) return;
    this.destroy();
    this.stream.destroy(error);
  }

  // Parses what it can, cuts out and starts blocks while there is room, delivers what is done in
  // order, and calls the waiting callback once the input is taken in.
  advance() {
    if (this.failed || this.handedOver()) return;
    // While the output is full (parked), blocks go on being cut and decoded up to the window,
    // so that the threads do not wait for the consumer; only their delivery waits.
    while (!this.failed && this.sequentialStarting === null && this.streamedStarting === null &&
      this.hasRoom()) {
      if (!this.parser.parseOne()) break;
    }
    if (this.failed) return;
    // A batch that is not full yet waits for more blocks while any is being decoded; with
    // nothing else to do, it starts at once.
    if (this.scheduler.busy === 0) this.startBatch();
    if (this.handedOver()) return;
    // Input is read ahead while there is little of it, even with every thread busy, so that
    // the next block is there when one is free; a block whose bytes are still coming gets them
    // once there is room to decode it.
    if (this.writeCallback !== null && this.endCallback === null &&
      (this.parser.pending.length < kReadAhead ||
        (this.hasRoom() && this.parser.wantsInput(kReadAhead)))) {
      const callback = this.writeCallback;
      this.writeCallback = null;
      callback();
    }
    if (this.endCallback !== null && this.scheduler.size === 0 && this.parked === null) {
      this.finish();
    }
  }

  // Steps the sequential decoder or the streamed block on, when either has the input from here
  // on (or is to have it once the blocks before are delivered); false when neither has.
  handedOver() {
    if (this.sequential !== null || this.sequentialStarting !== null) this.feedSequential();
    else if (this.streamed !== null || this.streamedStarting !== null) this.feedStreamed();
    else return false;
    return true;
  }

  // The end of the input: it must end after a whole stream and its padding. Anywhere else, the
  // sequential decoder says what sequential decoding says of it.
  finish() {
    const callback = this.endCallback;
    const verdict = this.parser.endOfInput();
    if (verdict === null || verdict.error !== undefined) this.endCallback = null;
    if (verdict === null) callback();
    else if (verdict.error !== undefined) this.fail(verdict.error);
    else {
      this.startSequential(verdict.prefix);
      this.feedSequential();
    }
  }

  // Room for another block: fewer than `threads` being decoded, and, so that a slow block at the
  // head does not hold every thread idle, up to as many again decoded and waiting
  // for their turn to go out.
  hasRoom() {
    return this.scheduler.busy < this.threads && this.scheduler.size < 2 * this.threads;
  }

  // The input taken in: parsed, or handed to a decoder.
  get bytesIn() {
    return this.parser.bytesIn;
  }

  // The parser's host (see StreamParser): the blocks taken and not yet decoded and delivered,
  // and those taken into the batch that has not started yet.
  blocksInFlight() {
    return this.scheduler.size;
  }

  blocksBatched() {
    return this.batch === null ? 0 : this.batch.records.length;
  }

  // Takes the block at the head of the input, all of it there: into the batch of small blocks,
  // or cut out as a run of its own. Past the memory limit, the block waits for those before it
  // to be delivered (false).
  takeBlock(block) {
    const batchMemory = this.batch === null ? 0 : this.batch.memory;
    if (!this.scheduler.fits(batchMemory + block.memory)) return false;
    if (Batch.takes(block)) {
      if (this.batch !== null && !this.batch.fits(block)) this.startBatch();
      if (this.batch === null) this.batch = new Batch();
      this.batch.add(block, (parts) => this.parser.takeTo(parts, block.totalSize));
      if (this.batch.full) this.startBatch();
    } else {
      this.startBatch();
      this.cutBlock(block.totalSize, block.unpaddedSize, block.uncompressedSize, block.memory,
        block.fromIndex);
    }
    return true;
  }

  // Starts decoding the batch, if there is one, as one job of the scheduler.
  startBatch() {
    const batch = this.batch;
    if (batch === null) return;
    this.batch = null;
    const job = batch.job(this.parser.current, this.settings, this.outputLeft(), this.spares,
      (done) => {
        if (done) this.advance();
      });
    this.scheduler.add(job, batch.memory);
  }

  // Cuts the next `length` bytes out as a block and starts decoding it if there is room.
  // `fromIndex` says that the size came from the file's index rather than the block header.
  cutBlock(length, unpaddedSize, uncompressedSize = null, memory = 0, fromIndex = false) {
    const job = cutJob({ stream: this.parser.current, bytes: this.parser.take(length),
      unpaddedSize, uncompressedSize, fromIndex, settings: this.settings,
      whole: this.outputLeft(), pool: this.spares }, (done) => {
      if (done) this.advance();
    });
    this.scheduler.add(job, memory);
  }

  // How far the decoding has got, as xz's decoder counts it for its progress display: the input
  // that the decoders have consumed, with the structure read between blocks, and not what waits
  // taken in for a block still to be decoded; and the decoded output that has not gone out yet,
  // held for its turn or still in a running decoder. Returns { bytesIn, bytesHeld }.
  progress() {
    const { input, output } = heldBack(this.scheduler, this.batch);
    let bytesIn = this.parser.bytesIn - input;
    const own = this.ownJob;
    if (own !== null && !own.done) bytesIn -= own.length - own.position;
    return { bytesIn: Math.max(bytesIn, 0), bytesHeld: output };
  }

  // The output that the blocks cut out now may reach.
  outputLeft() {
    return Math.max(this.limit - this.bytesOut - heldOutput(this.scheduler), 0);
  }

  // Pushes a decoded block's output, the blocks before it having gone out; false when the
  // stream wants no more for now, or the output grew past the limit.
  deliverBlock(result) {
    this.bytesOut += result.length;
    if (this.bytesOut > this.limit) {
      this.fail(errors.bufferTooLarge(this.limit));
      return false;
    }
    if (result.length > 0 && !this.stream.push(result)) {
      this.parked = () => {
        this.scheduler.resume();
        this.advance();
      };
      return false;
    }
    return true;
  }

  // Block `job` failed with `error` once the blocks before it were delivered; `later` are the
  // blocks cut after it, stopped and taken back from the scheduler. The sequential decoder
  // takes over from the failed block (see restartInput).
  blockFailed(job, error, later) {
    this.scheduler = this.newScheduler();
    if (job.bounded && error.code === 'ERR_BUFFER_TOO_LARGE') {
      // Grown past the bound: the block and those cut after it go back to the input, and
      // the block is decoded as it is read again.
      this.rewind([job, ...later]);
      return;
    }
    // The small blocks taken and not yet started go to the sequential decoder too.
    const input = restartInput(job, later, this.batch);
    this.batch = null;
    this.streamedStarting = null;
    this.startSequential(input);
  }

  // Puts the blocks of `jobs` (the first of them failed, the rest were cut after it) back in
  // front of the input, so that parsing starts again at the first one's header, which is then
  // decoded as the input arrives.
  rewind(jobs) {
    const bytes = jobs.map((e) => e.bytes);
    // Blocks taken into a batch that has not started yet follow them, and are parsed again.
    if (this.batch !== null) bytes.push(...this.batch.bytes);
    this.batch = null;
    this.parser.rewind(bytes, jobs[0].stream, jobs.reduce((sum, e) => sum + e.records, 0));
    this.streamedStarting = null;
  }

  // The block at the head of the input is decoded by one decoder as its input arrives, once
  // the blocks before it are delivered: a block too large to hold, or one whose header does
  // not give its size after blocks that were cut out. The decoder starts in the state the
  // stream header gives it, so its verdict on the block is sequential decoding's; where the
  // block ends is known from its header, or else from its LZMA2 chunk headers, walked as the
  // bytes arrive (an LZMA2 chunk header gives the chunk's size, and the data ends with a zero
  // byte). At its end the decoder is given the index of this one block, the record that the
  // stream's own index must hold for it.
  startStreamed(header, headerSize) {
    this.startBatch();
    this.streamedStarting = streamedPlan(header, headerSize, this.parser.current.check);
  }

  // Steps the streamed block on: starts its decoder, walks the chunk headers that have arrived,
  // gives the decoder what belongs to the block, and ends the block when all of it is in.
  feedStreamed() {
    if (this.failed) return;
    let block = this.streamed;
    if (block === null) {
      if (this.failed || this.scheduler.size > 0 || this.parked !== null) return;
      // A block before it failed: a sequential decoder takes over from that block instead, or
      // the input is parsed again from that block.
      if (this.sequentialStarting !== null) {
        this.feedSequential();
        return;
      }
      if (this.streamedStarting === null) {
        this.advance();
        return;
      }
      const plan = this.streamedStarting;
      this.streamedStarting = null;
      try {
        block = StreamedBlock.open(this.settings, this.bytesOut, this.parser, plan,
          this.ownHooks());
      } catch (error) {
        this.fail(error);
        return;
      }
      if (!block.walkable) {
        // No LZMA2 chunks to walk: the decoder takes all that follows, as sequential decoding.
        this.continueSequentially(block.coder, block.input);
        return;
      }
      this.streamed = block;
    }
    if (block.busy) return;
    const job = block.next(this.parser);
    if (job === null) {
      // Not LZMA2 data as its chunk headers go: the decoder goes on with all that follows, and
      // fails within this block as sequential decoding does.
      this.streamed = null;
      this.continueSequentially(block.coder, block.input);
      return;
    }
    if (job !== undefined) {
      block.run(job, (error) => {
        if (this.failed) return;
        if (error) {
          this.fail(error);
          return;
        }
        if (!block.ended) {
          this.feedStreamed();
          return;
        }
        block.coder.close();
        this.streamed = null;
        this.parser.streamedBlockEnded(block.record());
        this.advance();
      });
      return;
    }
    if (this.endCallback !== null) {
      // The input ends within the block: the decoder says what sequential decoding says.
      this.streamed = null;
      this.continueSequentially(block.coder, []);
      return;
    }
    if (this.writeCallback !== null) {
      const callback = this.writeCallback;
      this.writeCallback = null;
      callback();
    }
  }

  // The hooks of the streamed block's and the sequential decoder: their output goes out as it
  // is made, and its steps wait while the stream is full.
  ownHooks() {
    return {
      push: (view) => {
        this.bytesOut += view.length;
        this.stream.push(view);
      },
      park: (resume) => {
        this.parked = resume;
      },
      run: (job, sink, park, callback) => this.runJob(job, sink, park, callback),
    };
  }

  // The decoder `coder` takes all the input from here on, after `input`, as a sequential
  // decoder.
  continueSequentially(coder, input) {
    this.sequential = new SequentialDecoder(coder, input, this.ownHooks());
    this.feedSequential();
  }

  // From here on a sequential decoder takes the input, starting with `prefix` (what recreates
  // its state: nothing, the stream header, or a primed empty stream and padding), once the
  // blocks before it are delivered.
  startSequential(prefix) {
    this.startBatch();
    this.sequentialStarting = prefix;
  }

  feedSequential() {
    if (this.failed) return;
    if (this.sequential === null) {
      if (this.scheduler.size > 0 || this.parked !== null) return;
      const prefix = this.sequentialStarting;
      this.sequentialStarting = null;
      // The stream header, if given, was counted as taken in already.
      try {
        this.sequential = SequentialDecoder.open(this.settings, this.bytesOut,
          prefix.length > 0 ? [Buffer.concat(prefix)] : [], this.ownHooks());
      } catch (error) {
        this.fail(error);
        return;
      }
    }
    const decoder = this.sequential;
    if (decoder.busy) return;
    if (this.parser.pending.length > 0) decoder.give(this.parser.takeAll());
    if (decoder.queued) {
      decoder.decode((error) => (error ? this.fail(error) : this.feedSequential()));
      return;
    }
    if (this.endCallback !== null) {
      const callback = this.endCallback;
      this.endCallback = null;
      decoder.finish(callback);
      return;
    }
    if (this.writeCallback !== null) {
      const callback = this.writeCallback;
      this.writeCallback = null;
      callback();
    }
  }

  // Runs a job of the streamed block's or the sequential decoder: on the worker pool, or on
  // this thread when the caller said that it has nothing else for it to do.
  runJob(job, sink, park, callback) {
    this.ownJob = job;
    (this.stepsHere ? runStepsHere : runSteps)(job, sink, park, callback);
  }
}

module.exports = { BlockSplitter };
