// Decoding runs of blocks on their own, several at a time. A block of an .xz stream, or a run of
// consecutive blocks of one stream, can be decoded by itself inside a stream formed around it:
// the original stream header, the blocks' bytes as they are, and an index of their records with
// its footer, written here. liblzma then checks each block's own check and the block against its
// record, as it would in the whole file. The one-shot calls, the block splitter of the streams
// and the command line, and open()'s reads are built on this module: its planner says which
// blocks make a run, runInput() puts a run's input together, decodeRun() decodes one, and
// decodingScheduler() runs several side by side with the results taken in file order.
'use strict';

const native = require('../binding');
const errors = require('../errors');
const { Coder, runSteps } = require('../engine/coder');
const { defaultThreadsMemlimit } = require('../options');
const { BlockScheduler } = require('./scheduler');
const { streamTail, kStreamHeaderSize } = require('../format/xz');

const { LZMA_RUN, LZMA_FINISH, LZMA_DATA_ERROR, LZMA_PROG_ERROR, STREAM_DECODE } = native;

// A run takes consecutive blocks while its compressed bytes and its decoded bytes each stay
// within this size: a decoder and its pool steps cost about as much for a block of 64 bytes as
// for one of a megabyte, so small blocks decoded one by one would be slower on many threads
// than one decoder going through them all, while runs of this size still leave several to
// decode side by side. A block larger than this is a run of its own.
const kRunBytes = 1024 * 1024;
// The output window offered past a run's decoded size, where liblzma reads on to the run's end
// and the index after it; output that a corrupt block writes past its record lands here and
// fails the run.
const kOverflowRoom = 4096;
// A step on the pool takes at most this much of a run's input, so that the decoder's counts,
// which a progress display reads, move within a large block too.
const kStepInput = 1024 * 1024;

// The planner of runs: blocks are offered one at a time, in file order, and a block joins the
// run being planned while the run stays within `goal` bytes, compressed and decoded; the first
// block of a run always joins. The caller says where a run must end besides (another stream,
// bytes that do not follow).
class RunPlanner {
  constructor(goal = kRunBytes) {
    this.goal = goal;
    this.count = 0;
    this.compressed = 0;
    this.decoded = 0;
  }

  // Whether a block of these sizes may join the run.
  fits(totalSize, uncompressedSize) {
    return this.count === 0 || (this.compressed + totalSize <= this.goal &&
      this.decoded + uncompressedSize <= this.goal);
  }

  add(totalSize, uncompressedSize) {
    this.count++;
    this.compressed += totalSize;
    this.decoded += uncompressedSize;
  }

  // Starts the next run.
  reset() {
    this.count = 0;
    this.compressed = 0;
    this.decoded = 0;
  }
}

// Whether a block of these sizes is small enough to share a run with others.
function smallBlock(totalSize, uncompressedSize) {
  return totalSize < kRunBytes && uncompressedSize < kRunBytes;
}

// Fewer bytes to a run where the file is small, so that each thread still gets this many runs
// to balance the load with, but never less than kMinRunBytes.
const kRunsPerThread = 4;
const kMinRunBytes = 512 * 1024;

// The runs of decoding `blocks` (block records in file order, as the block index gives them)
// `threads` at a time, as [first, end) ranges of the list: consecutive blocks of one stream
// whose bytes follow each other, as the planner joins them.
function planRuns(blocks, threads) {
  let compressed = 0;
  let decoded = 0;
  for (const block of blocks) {
    compressed += block.totalSize;
    decoded += block.uncompressedSize;
  }
  const share = Math.ceil(Math.max(compressed, decoded) / (threads * kRunsPerThread));
  const planner = new RunPlanner(Math.min(kRunBytes, Math.max(kMinRunBytes, share)));
  const runs = [];
  let first = 0;
  for (let i = 0; i < blocks.length; i++) {
    const block = blocks[i];
    if (i > first) {
      const before = blocks[i - 1];
      if (block.stream !== before.stream ||
        block.compressedOffset !== before.compressedOffset + before.totalSize ||
        !planner.fits(block.totalSize, block.uncompressedSize)) {
        runs.push([first, i]);
        first = i;
        planner.reset();
      }
    }
    planner.add(block.totalSize, block.uncompressedSize);
  }
  if (first < blocks.length) runs.push([first, blocks.length]);
  return runs;
}

// The input of a run's decoder, in memory of its own: the header of `stream` (a stream record
// with `header` and `flags`), the blocks' bytes and an index of `records` with the stream
// footer. `blocks` is a Buffer or a list of them, in order, or the number of bytes they take,
// for a caller that fills them in itself at kStreamHeaderSize.
function runInput(stream, records, blocks) {
  const tail = runTail(stream, records);
  const pieces = typeof blocks === 'number' ? null : [].concat(blocks);
  let size = blocks;
  if (pieces !== null) size = pieces.reduce((sum, piece) => sum + piece.length, 0);
  const input = Buffer.allocUnsafeSlow(kStreamHeaderSize + size + tail.length);
  stream.header.copy(input, 0);
  let at = kStreamHeaderSize;
  if (pieces !== null) for (const piece of pieces) at += piece.copy(input, at);
  tail.copy(input, kStreamHeaderSize + size);
  return input;
}

// The index and footer that end the input of a run of `records` of `stream`.
function runTail(stream, records) {
  return streamTail(stream.flags, records);
}

// The output policy of a run's decoder: exactly the run's slice of a Buffer, then a little room
// past it, so that a block that decodes to more than its record says is seen as corrupt.
class SliceOutput {
  constructor(target, start, size) {
    this.slice = target.subarray(start, start + size);
    this.offset = 0;
    this.overflow = null;
  }

  window() {
    if (this.offset < this.slice.length) return [this.slice, this.offset];
    if (this.overflow === null) this.overflow = Buffer.allocUnsafe(kOverflowRoom);
    return [this.overflow, 0];
  }

  advance(written) {
    this.offset += written;
    return null;
  }
}

// Decodes a run of consecutive blocks of one stream on the worker pool into `output`, an output
// policy of the engine's kind (the decoder counts the bytes it writes there). The run is
// `records`, its blocks' { unpaddedSize, uncompressedSize } (and totalSize, when `bytes` is
// given), of `stream`, its stream record (header and flags). Its input is `input`, made by
// runInput, or else `bytes`, which holds the blocks' bytes from `offset` on (memory that no
// caller can reach). A run of one block whose uncompressedSize is null (its size unknown
// before decoding, as for a block cut out of a stream by its header) gets its index record
// from the size it decodes to: the header and the block go in under LZMA_RUN, and once the
// decoder has taken them whole and given out everything, it waits for the index, which is then
// written and given with LZMA_FINISH. `limit`, when given, caps the bytes decoded. A run whose
// sizes are known fails unless it decodes to exactly their sum.
// callback(error) runs once, unless the returned handle's cancel() is called first. Errors are
// the table's, as sequential decoding gives them. The handle's `coder` tells how far it got.
function decodeRun({ input = null, bytes = null, offset = 0, stream, records, output,
  nativeOptions, limit }, callback) {
  let size = 0;
  let totalSize = 0;
  for (const record of records) {
    size += record.uncompressedSize;
    totalSize += record.totalSize;
  }
  const known = records.length > 1 || records[0].uncompressedSize !== null;
  let coder;
  try {
    coder = new Coder(STREAM_DECODE, nativeOptions, { output, maxOutputLength: limit });
  } catch (error) {
    process.nextTick(callback, error);
    return { coder: null, cancel() {} };
  }
  let parts;
  if (input !== null) {
    parts = [[LZMA_FINISH, input]];
  } else {
    const blockBytes = bytes.subarray(offset, offset + totalSize);
    // A run of known sizes goes in joined, header, blocks and index in one input, so that it
    // takes one pool step where it would take three: a step's round trip can cost more than
    // decoding a small run. A block of unknown size gets its record once it is decoded.
    parts = known && totalSize <= kRunBytes
      ? [[LZMA_FINISH, () => runInput(stream, records, blockBytes)]]
      : [[LZMA_RUN, stream.header], [LZMA_RUN, blockBytes], [LZMA_FINISH, () => runTail(stream,
        known ? records
          : [{ unpaddedSize: records[0].unpaddedSize, uncompressedSize: coder.bytesOut }])]];
  }
  let part = 0;
  const end = (error) => {
    coder.close();
    callback(error);
  };
  // Output past the records' sizes fails the run at the step that wrote it, before the decoder
  // goes on through the excess in the overflow room's small windows.
  const overrun = () => known && coder.bytesOut > size;
  const next = () => {
    if (part === parts.length) {
      end(known && coder.bytesOut !== size ? errors.codingError(LZMA_DATA_ERROR) : null);
      return;
    }
    const [flush, piece] = parts[part++];
    const job = coder.job(flush, typeof piece === 'function' ? piece() : piece,
      { owned: true, inWindow: kStepInput });
    runSteps(job, () => true, null, (error) => {
      if (error === undefined && overrun()) end(errors.codingError(LZMA_DATA_ERROR));
      else if (error !== undefined) end(error);
      else next();
    }, { stop: () => (overrun() ? errors.codingError(LZMA_DATA_ERROR) : null) });
  };
  next();
  return {
    coder,
    cancel() {
      coder.close();
    },
  };
}

// The bound on the memory of the runs in flight that a decoder with threads keeps to, in bytes
// (their input, output and dictionaries), unless its caller gives one: the command line's
// default for --memlimit-mt-decompress, which the streams get as well.
function runsMemoryLimit(given = undefined) {
  return given === undefined ? defaultThreadsMemlimit() : given;
}

// The scheduler of a decoding with threads, every path's: runs decoded `threads` at a time
// and their results taken in file order (see BlockScheduler, whose options these are). The runs
// come from next() or from add(); those added count their memory against `memoryLimit`, the
// runs' memory bound (runsMemoryLimit()), unless the caller gives its own. Delivery starts at
// once unless `paused`.
function decodingScheduler({ paused = false, ...options }) {
  const scheduler = new BlockScheduler({
    memoryLimit: options.next === undefined ? runsMemoryLimit() : Infinity,
    ...options,
  });
  if (!paused) scheduler.resume();
  return scheduler;
}

// Decodes `blocks` (block records of `index`) into their places in `target`, at most `threads`
// runs at a time, where each block's place is its uncompressedOffset less `base`. `bytes` holds
// the file from `bytesBase` on. The blocks are planned into runs (planRuns; `runs`, when given,
// is that plan already made). callback(error) runs once, when every block is decoded or with
// the error of the first failing run in file order, once the runs before it are known to be
// good. `startRun(first, end, done)`, when given, starts the blocks [first, end) of a run in
// place of decoding them from `bytes` into `target`, and returns a handle with cancel(), as
// decodeRun does; done(error) reports its outcome. `onBlock(i)`, when given, hears of each block
// that is done, in any order.
function decodeBlocks(options, callback) {
  const { bytes, bytesBase = 0, index, blocks, target, base = 0, threads, nativeOptions } = options;
  const runs = options.runs ?? planRuns(blocks, threads);
  let next = 0;
  const scheduler = decodingScheduler({
    threads,
    // The results are in `target` already, so runs done out of order wait for nothing.
    window: Infinity,
    paused: true,
    next: () => (next < runs.length ? runs[next++] : null),
    start: ([first, end], done) => {
      if (options.startRun !== undefined) return options.startRun(first, end, done);
      const block = blocks[first];
      const records = blocks.slice(first, end);
      let size = 0;
      for (const record of records) size += record.uncompressedSize;
      return decodeRun({
        bytes,
        offset: block.compressedOffset - bytesBase,
        stream: index.streams[block.stream - 1],
        records,
        output: new SliceOutput(target, block.uncompressedOffset - base, size),
        nativeOptions,
      }, done);
    },
    jobDone: ([first, end], error) => {
      if (!error && options.onBlock !== undefined) {
        for (let i = first; i < end; i++) options.onBlock(i);
      }
    },
    end: (error) => callback(error),
  });
  if (runs.length === 0) process.nextTick(() => scheduler.resume());
  else scheduler.resume();
  return {
    cancel: () => {
      if (scheduler.ended) return;
      scheduler.cancel();
      callback(errors.codingError(LZMA_PROG_ERROR));
    },
  };
}

module.exports = {
  RunPlanner,
  smallBlock,
  planRuns,
  runInput,
  runTail,
  decodeRun,
  decodeBlocks,
  decodingScheduler,
  runsMemoryLimit,
  SliceOutput,
  kRunBytes,
  kOverflowRoom,
};
