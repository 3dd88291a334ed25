// Compressing blocks side by side, byte for byte as liblzma's multi-threaded encoder writes
// them. The input is cut into blocks of `blockSize` bytes; each block is compressed on the
// worker pool by a single-threaded encoder of the engine (a BlockCoder, block-coder.js), one per
// slot and kept across blocks, which ends each block with a full flush and so gives the same
// block data as the threaded encoder. The threaded encoder writes each block header at the size that the largest block of
// `blockSize` bytes would need, with both size fields filled in; the header is rewritten here in
// that form, and the stream header, the blocks in order, the index and the footer are written
// around them. A block whose output would not fit in the threaded encoder's output buffer, which
// holds the most that a block of `blockSize` bytes can take, is stored in uncompressed chunks
// instead, as the threaded encoder stores it.
'use strict';

const native = require('../binding');
const errors = require('../errors');
const format = require('../format/xz');
const { runSteps, runSync } = require('../engine/coder');
const { BlockScheduler } = require('./scheduler');
const { Pieces } = require('./pieces');
const { BlockCoder, BlockOutput } = require('./block-coder');

// A block's input is held in Buffers of this size (or of the block size, when smaller), taken
// as the input arrives, so that a large block size costs only the memory its data needs. A
// multiple of LZMA2's chunk size, so that a stored block's chunks each come from one piece.
const kInputPiece = 4 * 1024 * 1024;

// What every block encoder of a run starts from: the stream header of the check, and the
// layout its blocks share.
function runStart(nativeOptions, blockSize) {
  return {
    header: format.writeStreamHeader(nativeOptions.check),
    layout: { blockSize, filters: null, headerSize: 0,
      checkSize: format.checkSize(nativeOptions.check) },
    records: [],
  };
}

// The index and footer after the blocks of `run`.
function runTail(run) {
  return format.streamTail(format.headerFlags(run.header), run.records);
}

// The block encoder of a stream or of the command line. `stream` receives the output in order
// through push(chunk), which returns false when its reader is full (delivery then waits for
// resume()), failures through destroy(error), and, when it has progress(), hears of each step
// coded; the encoder's own progress() tells how far the blocks in flight have got. `settings` are an encoder's: `native` (its filters, preset and check), `threads` and
// `blockSize` (the threaded encoder's block size, above zero). bytesIn and bytesOut count what
// was coded so far, blocks still in flight included; once the stream has ended they are its
// input's and output's sizes.
class BlockEncoder {
  // `flushEach` flushes each write, as a stream made with zlib's `flush` option does.
  constructor(stream, settings, { flushEach = false } = {}) {
    this.stream = stream;
    this.nativeOptions = settings.native;
    this.threads = Math.max(1, settings.threads);
    this.blockSize = settings.blockSize;
    this.flushEach = flushEach;
    this.limit = settings.maxOutputLength === undefined ? Infinity : settings.maxOutputLength;
    this.run = runStart(this.nativeOptions, this.blockSize);
    this.bytesIn = 0;
    this.bytesOut = 0;
    // The output pushed, of bytesOut.
    this.bytesPushed = 0;
    this.started = false;
    this.failed = false;
    this.freeSlots = [];
    this.slots = [];
    // The blocks that hold input, at most one per thread and the one being filled, and the
    // input Buffers of pieceSize bytes that they give back once they are coded.
    this.pieceSize = Math.min(this.blockSize, kInputPiece);
    this.freeInputs = [];
    this.inputBlocks = 0;
    // The block being filled: { buffers, length }, its last Buffer filled up to length.
    this.current = null;
    // A write whose input is not yet all taken in: { chunk, position, callback }.
    this.pendingWrite = null;
    // A flush or the end waiting for every block before it to go out.
    this.waiting = null;
    this.scheduler = new BlockScheduler({
      start: (job, done) => this.startBlock(job, done),
      deliver: (job, result) => this.deliverBlock(result),
      end: (error) => this.schedulerEnded(error),
      threads: this.threads,
      // Blocks coded wait for their turn to go out while the one at the head is still being
      // coded: as many again less one, which keeps the output Buffers within the threaded
      // encoder's own.
      window: 2 * this.threads - 1,
    });
    this.scheduler.resume();
  }

  // Takes in `chunk`; callback() runs once it is copied into blocks, or, for a stream made with
  // zlib's `flush` option, once they have gone out as a flush sends them. A failure, here and in
  // flush() and end(), goes to the stream's destroy(error), never to the caller.
  write(chunk, callback) {
    if (chunk.length === 0) {
      callback();
      return;
    }
    if (this.flushEach) {
      this.flushEach = false;
      this.write(chunk, (error) => {
        this.flushEach = true;
        if (error) callback(error);
        else this.flush(undefined, callback);
      });
      return;
    }
    this.guard(() => {
      this.begin();
      this.pendingWrite = { chunk, position: 0, callback };
      this.takeInput();
    });
  }

  // Ends the block being filled and calls back once every block so far has gone out, as the
  // threaded encoder's full flush does: the one flush it knows, whatever the `kind` asked.
  flush(kind, callback) {
    this.guard(() => {
      this.begin();
      this.submit();
      this.waiting = { callback, end: false };
      this.checkWaiting();
    });
  }

  // Ends the stream: the last block, the index and the footer.
  end(callback) {
    this.guard(() => {
      this.begin();
      this.submit();
      this.waiting = { callback, end: true };
      this.scheduler.end();
    });
  }

  // Runs `work`, turning what it throws (a Buffer that cannot be had, say) into the stream's
  // failure.
  guard(work) {
    try {
      work();
    } catch (error) {
      this.fail(error);
    }
  }

  resume() {
    if (!this.failed) this.scheduler.resume();
  }

  destroy() {
    if (this.failed) return;
    this.failed = true;
    this.scheduler.cancel();
    for (const slot of this.slots) slot.close();
    this.current = null;
    this.freeInputs = [];
  }

  fail(error) {
    if (this.failed) return;
    this.destroy();
    this.stream.destroy(error);
  }

  begin() {
    if (this.started) return;
    this.started = true;
    this.emit(this.run.header);
  }

  // Pushes bytes that are not a block's: the stream header, the index and footer.
  emit(bytes) {
    this.bytesOut += bytes.length;
    if (this.bytesOut > this.limit) {
      this.fail(errors.bufferTooLarge(this.limit));
      return false;
    }
    return this.push(bytes);
  }

  push(bytes) {
    this.bytesPushed += bytes.length;
    return this.stream.push(bytes);
  }

  // The input taken into the blocks' coders, and their output that has not gone out yet.
  progress() {
    return { bytesIn: this.bytesIn, bytesHeld: this.bytesOut - this.bytesPushed };
  }

  // The output views are the blocks' own, not taken back.
  release() {}

  // Copies the pending write into blocks while blocks may hold input, handing each full block
  // to the scheduler, and calls the write's callback once the chunk is taken in.
  takeInput() {
    const write = this.pendingWrite;
    if (write === null || this.failed) return;
    const { chunk } = write;
    while (write.position < chunk.length) {
      if (this.current === null) {
        if (this.inputBlocks > this.threads) return;
        this.inputBlocks++;
        this.current = { buffers: [], length: 0 };
      }
      const block = this.current;
      const at = block.length - (block.buffers.length - 1) * this.pieceSize;
      if (block.buffers.length === 0 || at === this.pieceSize) {
        block.buffers.push(this.freeInputs.length > 0 ? this.freeInputs.pop()
          : Buffer.allocUnsafeSlow(this.pieceSize));
        continue;
      }
      const count = Math.min(chunk.length - write.position, this.blockSize - block.length,
        this.pieceSize - at);
      chunk.copy(block.buffers[block.buffers.length - 1], at, write.position,
        write.position + count);
      write.position += count;
      block.length += count;
      if (block.length === this.blockSize) this.submit();
    }
    this.pendingWrite = null;
    write.callback();
  }

  // Hands the block being filled, if it holds anything, to the scheduler.
  submit() {
    const block = this.current;
    if (block === null || block.length === 0 || this.failed) return;
    this.current = null;
    this.scheduler.add(block);
  }

  // The input that `block` holds, as Pieces.
  blockInput(block) {
    const views = block.buffers.slice();
    const last = block.length - (views.length - 1) * this.pieceSize;
    views[views.length - 1] = views[views.length - 1].subarray(0, last);
    return new Pieces(views);
  }

  // Starts coding `block` on a free slot; done(error, result) runs once it is coded.
  startBlock(block, done) {
    let slot;
    try {
      slot = this.freeSlots.length > 0 ? this.freeSlots.pop() : this.newSlot();
    } catch (error) {
      process.nextTick(done, error);
      return { cancel() {} };
    }
    const progress = (written) => this.counted(slot, written);
    const input = this.blockInput(block);
    let cancelled = false;
    const finish = (error) => {
      if (cancelled) return;
      let result = null;
      if (error === undefined) {
        try {
          result = slot.takeBlock(input, block.length, this.run.layout);
          this.bytesOut += result.grown;
        } catch (failure) {
          error = failure;
        }
      }
      if (error === undefined) {
        this.freeSlots.push(slot);
      } else {
        slot.close();
        this.slots.splice(this.slots.indexOf(slot), 1);
      }
      this.freeInputs.push(...block.buffers);
      block.buffers = null;
      this.inputBlocks--;
      done(error, result);
      // A block may take in more input now.
      this.guard(() => this.takeInput());
    };
    // The pieces one job after another, each in steps on the worker pool.
    const next = (index) => {
      if (cancelled) return;
      if (index === input.buffers.length) {
        finish(undefined);
        return;
      }
      const job = slot.job(input.buffers[index], index, input.buffers.length, { owned: true });
      runSteps(job, () => true, null, (error) => {
        if (error === undefined) next(index + 1);
        else finish(error);
      });
    };
    try {
      slot.begin(new BlockOutput(block.length, progress));
      next(0);
    } catch (error) {
      process.nextTick(finish, error);
    }
    return {
      cancel() {
        cancelled = true;
      },
    };
  }

  newSlot() {
    const slot = new BlockCoder(this.nativeOptions);
    this.slots.push(slot);
    return slot;
  }

  // A step of `slot` wrote `written` bytes: the counts move on by what it took in and gave out.
  // The stream header that a slot's first output begins with, and the longer header that a
  // block gets, are set right when the block is taken.
  counted(slot, written) {
    const coder = slot.coder;
    this.bytesIn += coder.bytesIn - slot.lastIn;
    slot.lastIn = coder.bytesIn;
    this.bytesOut += written;
    if (this.stream.progress !== undefined) this.stream.progress();
  }

  deliverBlock(result) {
    this.run.records.push({ unpaddedSize: result.unpaddedSize,
      uncompressedSize: result.uncompressedSize });
    if (this.bytesOut > this.limit) {
      this.fail(errors.bufferTooLarge(this.limit));
      return false;
    }
    let more = true;
    for (const view of result.views) more = this.push(view);
    this.checkWaiting();
    return more;
  }

  // Calls back a flush once every block before it has gone out.
  checkWaiting() {
    const waiting = this.waiting;
    if (waiting === null || waiting.end || this.scheduler.size > 0) return;
    this.waiting = null;
    process.nextTick(waiting.callback);
  }

  schedulerEnded(error) {
    if (this.failed) return;
    if (error) {
      this.fail(error);
      return;
    }
    this.emit(runTail(this.run));
    for (const slot of this.slots) slot.close();
    this.slots = [];
    this.freeSlots = [];
    this.freeInputs = [];
    const waiting = this.waiting;
    this.waiting = null;
    if (waiting !== null && !this.failed) waiting.callback();
  }
}

// Compresses `input` (a Buffer) whole on this thread, block after block with one encoder, into
// the bytes that the block encoder gives: the threaded encoder's form without its threads, for
// a synchronous call, which cannot use the worker pool, and gives the same bytes as the call
// that can. `settings` as for BlockEncoder; `collect(bytes)` takes each piece of the output in
// order.
function encodeBlocksSync(input, settings, collect) {
  const run = runStart(settings.native, settings.blockSize);
  const limit = settings.maxOutputLength === undefined ? Infinity : settings.maxOutputLength;
  let total = 0;
  const put = (bytes) => {
    total += bytes.length;
    if (total > limit) throw errors.bufferTooLarge(limit);
    collect(bytes);
  };
  put(run.header);
  const slot = new BlockCoder(settings.native);
  try {
    for (let at = 0; at < input.length; at += settings.blockSize) {
      const length = Math.min(settings.blockSize, input.length - at);
      const pieces = new Pieces([input.subarray(at, at + length)]);
      slot.begin(new BlockOutput(length, () => {}));
      runSync(slot.job(pieces.buffers[0], 0, 1, { owned: false }));
      const block = slot.takeBlock(pieces, length, run.layout);
      run.records.push({ unpaddedSize: block.unpaddedSize, uncompressedSize: length });
      for (const view of block.views) put(view);
    }
  } finally {
    slot.close();
  }
  put(runTail(run));
}

// Compresses `input` (memory that no caller can reach) with the block encoder, for the one-shot
// call: callback(error, result) runs once with the whole output as one Buffer, unless the
// returned handle's cancel() is called first.
function encodeBlocks(input, settings, callback) {
  const views = [];
  let ended = false;
  const end = (error, result) => {
    if (ended) return;
    ended = true;
    callback(error, result);
  };
  const encoder = new BlockEncoder({
    push(view) {
      views.push(view);
      return true;
    },
    destroy: end,
  }, settings);
  encoder.write(input, () => encoder.end(() => end(null, Buffer.concat(views))));
  return {
    cancel() {
      ended = true;
      encoder.destroy();
    },
  };
}

// Whether the API's encoder settings ask for the threaded form with a block size of their own,
// which the block encoder writes: the native threaded encoder sizes its block headers for its
// default block size, which gives other bytes than xz's for any other.
function threadedBlocks(settings) {
  return settings.threads > 1 && settings.blockSize > 0;
}

module.exports = { BlockEncoder, encodeBlocks, encodeBlocksSync, threadedBlocks };
