// Compressing blocks side by side, byte for byte as liblzma's multi-threaded encoder writes
// them. The input is cut into blocks of `blockSize` bytes; each block is compressed on the
// worker pool by a single-threaded encoder of the engine, one per slot and kept across blocks,
// which ends each block with a full flush and so gives the same block data as the threaded
// encoder. The threaded encoder writes each block header at the size that the largest block of
// `blockSize` bytes would need, with both size fields filled in; the header is rewritten here in
// that form, and the stream header, the blocks in order, the index and the footer are written
// around them.
'use strict';

const native = require('../binding');
const errors = require('../errors');
const format = require('../format/xz');
const { Coder, runSteps, runSync } = require('../engine/coder');
const { BlockScheduler } = require('./scheduler');

const { LZMA_FULL_FLUSH, LZMA_DATA_ERROR, STREAM_ENCODE } = native;

// A block is coded in steps of this much input, so that the counts of what was coded move on
// within a block, as the progress display wants, at the cost of one trip to the pool per step.
const kStepInput = 256 * 1024;
// Each block's output starts this far into its Buffer, so that its header can be rewritten
// longer in place, in front of the data, without moving the data.
const kHeaderRoom = format.kBlockHeaderSizeMax;

// The output policy of a slot's encoder for one block: one Buffer large enough for the largest
// output the block can have, written from kHeaderRoom on. `progress(written)` hears of each step.
class BlockOutput {
  constructor(size, progress) {
    this.buffer = Buffer.allocUnsafeSlow(kHeaderRoom + format.kStreamHeaderSize +
      format.blockBufferBound(size));
    this.offset = kHeaderRoom;
    this.progress = progress;
  }

  window() {
    return [this.buffer, this.offset];
  }

  advance(written) {
    this.offset += written;
    this.progress(written);
    return null;
  }
}

// The output policy a slot's encoder has between blocks; it writes nothing there.
const kNoBlock = {
  window() {
    throw errors.invalidState('A block encoder was stepped without a block');
  },
  advance() {
    return null;
  },
};

// One single-threaded encoder and the block it codes. Its first block's output begins with the
// stream header that the encoder writes, which is skipped: the block encoder writes its own.
class Slot {
  constructor(nativeOptions) {
    this.output = kNoBlock;
    const policy = {
      window: () => this.output.window(),
      advance: (written) => this.output.advance(written),
    };
    this.coder = new Coder(STREAM_ENCODE, { ...nativeOptions, threads: 1 }, { output: policy });
    this.skip = format.kStreamHeaderSize;
    // The coder's input count when the block encoder last counted it.
    this.lastIn = 0;
  }

  // The job that codes `input` as one block into `output`.
  job(input, output, { owned }) {
    this.output = output;
    return this.coder.job(LZMA_FULL_FLUSH, input, { inWindow: kStepInput, owned });
  }

  // The block just coded, from the output written: its header rewritten in the threaded
  // encoder's form, as { view, unpaddedSize, uncompressedSize, grown }. `layout` holds what
  // every block of the run shares: the filter chain, read from the first block's header, the
  // header size that blockSize gives, and the check's size.
  takeBlock(uncompressedSize, layout) {
    const { buffer, offset: end } = this.output;
    this.output = kNoBlock;
    const at = kHeaderRoom + this.skip;
    this.skip = 0;
    const plainHeaderSize = format.blockHeaderSize(buffer[at]);
    if (layout.filters === null) {
      layout.filters = format.parseBlockHeader(buffer.subarray(at, end)).filters;
      layout.headerSize = format.reservedBlockHeaderSize(layout.filters, layout.blockSize);
    }
    const dataAt = at + plainHeaderSize;
    const compressedSize = format.lzma2DataSize(buffer, dataAt, end);
    // The encoder's own output always holds whole LZMA2 data; anything else is a fault here.
    if (compressedSize === -1) throw errors.codingError(LZMA_DATA_ERROR);
    const header = format.writeSizedBlockHeader(layout.filters, compressedSize, uncompressedSize,
      layout.headerSize);
    const start = dataAt - header.length;
    header.copy(buffer, start);
    return {
      view: buffer.subarray(start, end),
      unpaddedSize: header.length + compressedSize + layout.checkSize,
      uncompressedSize,
      // What the rewritten header adds to the output counted while the block was coded.
      grown: header.length - plainHeaderSize - (at - kHeaderRoom),
    };
  }

  close() {
    this.coder.close();
  }
}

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
// coded. `settings` are an encoder's: `native` (its filters, preset and check), `threads` and
// `blockSize` (the threaded encoder's block size, above zero). bytesIn and bytesOut count what
// was coded so far, blocks still in flight included; once the stream has ended they are its
// input's and output's sizes.
class BlockEncoder {
  constructor(stream, settings) {
    this.stream = stream;
    this.nativeOptions = settings.native;
    this.threads = Math.max(1, settings.threads);
    this.blockSize = settings.blockSize;
    this.limit = settings.maxOutputLength === undefined ? Infinity : settings.maxOutputLength;
    this.run = runStart(this.nativeOptions, this.blockSize);
    this.bytesIn = 0;
    this.bytesOut = 0;
    this.started = false;
    this.failed = false;
    this.freeSlots = [];
    this.slots = [];
    // Input Buffers of blockSize bytes: at most one per thread and the one being filled.
    this.freeInputs = [];
    this.inputs = 0;
    this.current = null;
    this.filled = 0;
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

  // Takes in `chunk`; callback() runs once it is copied into blocks.
  write(chunk, callback) {
    this.begin();
    this.pendingWrite = { chunk, position: 0, callback };
    this.takeInput();
  }

  // Ends the block being filled and calls back once every block so far has gone out, as the
  // threaded encoder's full flush does.
  flush(callback) {
    this.begin();
    this.submit();
    this.waiting = { callback, end: false };
    this.checkWaiting();
  }

  // Ends the stream: the last block, the index and the footer.
  end(callback) {
    this.begin();
    this.submit();
    this.waiting = { callback, end: true };
    this.scheduler.end();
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
    return this.stream.push(bytes);
  }

  // Copies the pending write into blocks while Buffers for them are free, handing each full
  // block to the scheduler, and calls the write's callback once the chunk is taken in.
  takeInput() {
    const write = this.pendingWrite;
    if (write === null || this.failed) return;
    const { chunk } = write;
    while (write.position < chunk.length) {
      if (this.current === null) {
        this.current = this.takeInputBuffer();
        if (this.current === null) return;
        this.filled = 0;
      }
      const count = Math.min(chunk.length - write.position, this.blockSize - this.filled);
      chunk.copy(this.current, this.filled, write.position, write.position + count);
      write.position += count;
      this.filled += count;
      if (this.filled === this.blockSize) this.submit();
    }
    this.pendingWrite = null;
    write.callback();
  }

  // A free input Buffer, or null when every one allowed is in use.
  takeInputBuffer() {
    if (this.freeInputs.length > 0) return this.freeInputs.pop();
    if (this.inputs > this.threads) return null;
    this.inputs++;
    return Buffer.allocUnsafeSlow(this.blockSize);
  }

  // Hands the block being filled, if it holds anything, to the scheduler.
  submit() {
    if (this.current === null || this.filled === 0 || this.failed) return;
    const block = { input: this.current, length: this.filled };
    this.current = null;
    this.filled = 0;
    this.scheduler.add(block);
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
    const output = new BlockOutput(block.length, progress);
    const input = block.input.subarray(0, block.length);
    const job = slot.job(input, output, { owned: true });
    let cancelled = false;
    runSteps(job, () => true, null, (error) => {
      if (cancelled) return;
      let result = null;
      if (error === undefined) {
        try {
          result = slot.takeBlock(block.length, this.run.layout);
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
      this.freeInputs.push(block.input);
      block.input = null;
      done(error, result);
      // A Buffer for more input is free now.
      this.takeInput();
    });
    return {
      cancel() {
        cancelled = true;
      },
    };
  }

  newSlot() {
    const slot = new Slot(this.nativeOptions);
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
    const more = this.stream.push(result.view);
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
  const slot = new Slot(settings.native);
  try {
    for (let at = 0; at < input.length; at += settings.blockSize) {
      const length = Math.min(settings.blockSize, input.length - at);
      const output = new BlockOutput(length, () => {});
      runSync(slot.job(input.subarray(at, at + length), output, { owned: false }));
      const block = slot.takeBlock(length, run.layout);
      run.records.push({ unpaddedSize: block.unpaddedSize, uncompressedSize: length });
      put(block.view);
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
