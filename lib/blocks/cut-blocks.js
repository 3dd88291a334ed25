// The blocks that the block splitter cuts out of its input, decoded on the worker pool: one
// block by itself, into its own output, or a batch of small consecutive blocks of one stream
// as one run. Their output Buffers come from the splitter's pool.
'use strict';

const { kMaxLength } = require('node:buffer');
const { Output } = require('../engine/output');
const { RunPlanner, smallBlock, runInput, decodeRun, kOverflowRoom } = require('./runs');
const { kBlockBound } = require('./stream-parser');
const { kStreamHeaderSize } = require('../format/xz');
const { rangeBytes } = require('./pending-input');

// One block cut out of the input, decoded on the worker pool into its own output. Its index
// record is known once it is decoded: the header need not give the uncompressed size.
function decodeCutBlock(stream, bytes, unpaddedSize, uncompressedSize, settings, limit, spares,
  callback) {
  // A header that gives the decoded size lets the block decode into a Buffer of that size, when
  // the limit allows it; a wrong size is then the decoder's to refuse. liblzma holds the block
  // to that size, so the window past it only has to let the decoder read on to the stream's
  // end, and stays small.
  let first = Math.min(Math.max(bytes.length * 4, 65536), 8 << 20);
  let exact;
  if (uncompressedSize !== null && uncompressedSize <= limit) {
    exact = spares.take(uncompressedSize);
    if (exact !== undefined) first = kOverflowRoom;
  }
  const output = new Output(limit, first, exact);
  const block = { totalSize: bytes.length, unpaddedSize, uncompressedSize: null };
  return decodeRun({ bytes, stream, records: [block], output, nativeOptions: settings.native,
    limit }, (error) => callback(error, output.result()));
}

// Several consecutive blocks of one stream, cut out together and decoded on the worker pool as
// one stream of those blocks: the stream header, their bytes as they are, and an index of their
// records, each block's sizes as its header gives them. liblzma checks each block against its
// header and its record as in the whole file. callback(error, output) runs once unless the
// returned handle's cancel() is called first.
function decodeBatch(stream, bytes, records, settings, limit, spares, callback) {
  const size = records.reduce((sum, record) => sum + record.uncompressedSize, 0);
  const output = new Output(limit, 65536, size <= limit ? spares.take(size) : undefined);
  return decodeRun({ input: runInput(stream, records, bytes), stream, records, output,
    nativeOptions: settings.native, limit }, (error) => callback(error, output.result()));
}

// Starts decoding the block `bytes` of `stream`, cut out of the input, whose index record is
// `record` ({ unpaddedSize, uncompressedSize }, filled in once it is decoded), into a Buffer of
// its own, at most `limit` bytes. `fromIndex` says that the size came from the file's index
// rather than the block header: the block's bytes are then right (the index's sizes add up to
// the file), but the index could misstate where in its last four bytes the block's padding
// starts. liblzma would check that only at the stream's end, after decoding every block, so a
// block that fails under the index's figure is tried under the other three before its error
// stands. callback(error, output) runs once, with the first error, unless the returned handle's
// cancel() comes first; the handle's `coder` is the decoder of the try being decoded.
function startCutBlock({ stream, bytes, record, uncompressedSize, fromIndex, settings, limit,
  pool }, callback) {
  const length = bytes.length;
  const { unpaddedSize } = record;
  const candidates = fromIndex
    ? [0, 1, 2, 3].map((k) => length - k).filter((n) => n !== unpaddedSize && n > 0) : [];
  let firstError = null;
  const handle = {
    current: null,
    cancelled: false,
    get coder() {
      return this.current.coder;
    },
    cancel() {
      this.cancelled = true;
      this.current.cancel();
    },
  };
  const attempt = (size) => {
    handle.current = decodeCutBlock(stream, bytes, size, uncompressedSize, settings, limit, pool,
      (error, result) => {
        if (handle.cancelled) return;
        if (error && firstError === null) firstError = { error, result };
        if (error && candidates.length > 0) {
          attempt(candidates.shift());
          return;
        }
        if (!error) {
          record.unpaddedSize = size;
          record.uncompressedSize = result.length;
        }
        callback(error ? firstError.error : null, error ? firstError.result : result);
      });
  };
  attempt(unpaddedSize);
  return handle;
}

// The scheduler's job of a block cut out of the input, `bytes` of `stream`, whose sizes are as
// its header (or the file's index, with `fromIndex`) gives them, and whose output may reach
// `whole` bytes: { bytes, stream, records, bounded, start }. The bytes stay with the job until
// it is delivered: a block that fails is decoded again from them by a sequential decoder.
// ended(done) hears what the scheduler's done() returned once the block is decoded.
function cutJob({ stream, bytes, unpaddedSize, uncompressedSize, fromIndex, settings, whole,
  pool }, ended) {
  // The index record, in file order; its size is known once the block is decoded.
  const record = { unpaddedSize, uncompressedSize: -1 };
  stream.records.push(record);
  // A block whose decoded size is not known beforehand may not grow past the bound; one that
  // does fails here and is decoded again as the input arrives. A block may not grow past the
  // size the file's index gives it either, since its memory was reckoned from that size: one
  // that does fails, and the sequential decoder that takes over finds the index wrong at the
  // stream's end, as sequential decoding does. (liblzma holds a block to a size its header
  // gives.)
  let cap = kMaxLength;
  if (uncompressedSize === null) cap = kBlockBound;
  else if (fromIndex) cap = uncompressedSize;
  const limit = Math.min(whole, cap);
  return {
    bytes,
    stream,
    records: 1,
    bounded: limit < whole,
    start: (done) => startCutBlock({ stream, bytes, record, uncompressedSize, fromIndex,
      settings, limit, pool }, (error, result) => ended(done(error, result))),
  };
}

// Small consecutive blocks of one stream taken from the input and not yet started, which are
// decoded as one run: blocks join it as the run planner says.
class Batch {
  // Whether `block` (as the stream parser describes it) is one to batch: small, with both its
  // sizes in its header.
  static takes(block) {
    return block.uncompressedSize !== null && !block.fromIndex &&
      smallBlock(block.totalSize, block.uncompressedSize);
  }

  constructor() {
    // The blocks' bytes as [chunk, start, end] ranges of the pending input's chunks, joined once
    // when the batch starts: a view of its own for each tiny block would cost more than it.
    this.parts = [];
    this.size = 0;
    this.records = [];
    // What the blocks take while they are decoded: their input and output, and the dictionary
    // of the one decoder they share, counted once.
    this.memory = 0;
    this.dictionary = 0;
    this.planner = new RunPlanner();
  }

  fits(block) {
    return this.planner.fits(block.totalSize, block.uncompressedSize);
  }

  // Whether the batch has reached the run size and takes no more blocks.
  get full() {
    return !this.planner.fits(1, 1);
  }

  // Adds `block`, whose bytes takeTo(parts) adds to the ranges.
  add(block, takeTo) {
    takeTo(this.parts);
    this.size += block.totalSize;
    this.records.push({ unpaddedSize: block.unpaddedSize,
      uncompressedSize: block.uncompressedSize });
    this.planner.add(block.totalSize, block.uncompressedSize);
    this.memory += block.totalSize + block.uncompressedSize +
      Math.max(block.dictionary - this.dictionary, 0);
    this.dictionary = Math.max(this.dictionary, block.dictionary);
  }

  // The blocks' bytes, as views of the chunks that hold them, in order.
  get bytes() {
    return this.parts.map(([chunk, start, end]) => chunk.subarray(start, end));
  }

  // The scheduler's job of the batch, as cutJob's, its records now those of `stream`, its
  // output at most `whole` bytes.
  job(stream, settings, whole, pool, ended) {
    const bytes = rangeBytes(this.parts);
    stream.records.push(...this.records);
    const limit = Math.min(whole, kMaxLength);
    const { records } = this;
    return {
      bytes,
      stream,
      records: records.length,
      bounded: false,
      start: (done) => decodeBatch(stream, bytes, records, settings, limit, pool,
        (error, result) => ended(done(error || null, result))),
    };
  }
}

// The output of the jobs of `scheduler` that are decoded and wait for their turn to go out.
function heldOutput(scheduler) {
  let total = 0;
  for (const result of scheduler.held()) total += result.length;
  return total;
}

// What the blocks taken and not yet delivered (the jobs of `scheduler`, and `batch`, or null)
// hold back from the counts of a progress display: the input taken for them that their decoders
// have not consumed, and the output they have made.
function heldBack(scheduler, batch) {
  let input = 0;
  let output = heldOutput(scheduler);
  if (batch !== null) input += batch.size;
  for (const { job, handle } of scheduler.undone()) {
    input += job.bytes.length;
    const coder = handle === null ? undefined : handle.coder;
    if (coder !== undefined) {
      // The decoder's input starts with the stream header, which was counted before.
      input -= Math.min(Math.max(coder.bytesIn - kStreamHeaderSize, 0), job.bytes.length);
      output += coder.bytesOut;
    }
  }
  return { input, output };
}

module.exports = { cutJob, Batch, heldBack, heldOutput };
