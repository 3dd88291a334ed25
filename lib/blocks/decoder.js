// Decoding blocks on their own, several at a time. A block of an .xz stream, or a run of
// consecutive blocks, can be decoded by itself inside a stream formed around it: the original
// stream header, the blocks' bytes as they are, and an index of their records with its footer,
// written here. liblzma then checks each block's own check and the block against its record, as
// it would in the whole file. The parallel one-shot decoder, random access and the command line
// are built on this; small blocks are decoded in runs, so that each job is worth its set-up.
'use strict';

const native = require('../binding');
const errors = require('../errors');
const { Coder, runSteps } = require('../engine/coder');
const { BlockScheduler } = require('./scheduler');
const { streamTail } = require('../format/xz');

const { LZMA_RUN, LZMA_FINISH, LZMA_DATA_ERROR, STREAM_DECODE } = native;

// The output window offered past a block's decoded size, where liblzma reads on to the block's
// end and the index after it; output that a corrupt block writes past its record lands here and
// fails the block.
const kOverflowRoom = 4096;
// Runs of at most this many bytes are given to the decoder as one input (decodeBlockRun).
const kJoinBytes = 1024 * 1024;
// A step on the pool takes at most this much of a block's input, so that the decoder's counts,
// which a progress display reads, move within a large block too.
const kStepInput = 1024 * 1024;

// The index of one block and the stream footer after it.
function oneBlockTail(flags, unpaddedSize, uncompressedSize) {
  return streamTail(flags, [{ unpaddedSize, uncompressedSize }]);
}

// The output policy of a block's decoder: exactly the block's slice of a Buffer, then a little
// room past it, so that a block that decodes to more than its record says is seen as corrupt.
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

// Decodes one block on the worker pool into `output`, an output policy of the engine's kind
// whose `offset` counts the bytes decoded so far. `bytes` holds the block's bytes from `offset`
// on (memory that no caller can reach); `stream` is its stream record (header and flags).
// A block whose uncompressedSize is null (its size unknown before decoding, as for a block cut
// out of a stream by its header) gets its index record from the size it decodes to: the
// header and the block go in under LZMA_RUN, and once the decoder has taken them whole and
// given out everything, it waits for the index, which is then written and given with
// LZMA_FINISH. `limit`, when given, caps the bytes decoded.
// callback(error) runs once, unless the returned handle's cancel() is called first. Errors are
// the table's, as sequential decoding gives them.
function decodeBlock({ bytes, offset, stream, block, output, nativeOptions, limit }, callback) {
  return decodeBlockRun({ bytes, offset, stream, run: [block], output, nativeOptions, limit },
    callback);
}

// Decodes consecutive blocks of one stream, whose bytes follow each other in `bytes` from
// `offset` on, as one stream of those blocks: the stream header, their bytes and an index of
// their records. liblzma then checks every block against its record, as in the whole file, and
// the run costs one decoder and a few pool steps however many blocks it holds. The output goes
// to `output`, as for decodeBlock; only a run of one block may leave its uncompressedSize null.
function decodeBlockRun({ bytes, offset, stream, run, output, nativeOptions, limit }, callback) {
  let size = 0;
  let totalSize = 0;
  for (const block of run) {
    size += block.uncompressedSize;
    totalSize += block.totalSize;
  }
  const known = run.length > 1 || run[0].uncompressedSize !== null;
  let coder;
  try {
    coder = new Coder(STREAM_DECODE, nativeOptions, { output, maxOutputLength: limit });
  } catch (error) {
    process.nextTick(callback, error);
    return { cancel() {} };
  }
  const tail = () => streamTail(stream.flags, known
    ? run
    : [{ unpaddedSize: run[0].unpaddedSize, uncompressedSize: coder.bytesOut }]);
  const blockBytes = bytes.subarray(offset, offset + totalSize);
  // A few bytes of known sizes go in joined, header, blocks and index in one input, so that the
  // run takes one pool step where it would take three: a step's round trip can cost more than
  // decoding a small run.
  const parts = known && totalSize <= kJoinBytes
    ? [[LZMA_FINISH, () => Buffer.concat([stream.header, blockBytes, tail()])]]
    : [[LZMA_RUN, stream.header], [LZMA_RUN, blockBytes], [LZMA_FINISH, tail]];
  let part = 0;
  const end = (error) => {
    coder.close();
    callback(error);
  };
  // Output past the records' sizes fails the run at the step that wrote it, before the decoder
  // goes on through the excess in the overflow room's small windows.
  const overrun = () => known && output.offset > size;
  const next = () => {
    if (part === parts.length) {
      end(null);
      return;
    }
    const [flush, input] = parts[part++];
    const job = coder.job(flush, typeof input === 'function' ? input() : input,
      { owned: true, inWindow: kStepInput });
    runSteps(job, () => true, null, (error) => {
      if (error === undefined && overrun()) end(errors.codingError(LZMA_DATA_ERROR));
      else if (error !== undefined) end(error);
      else next();
    }, { stop: () => (overrun() ? errors.codingError(LZMA_DATA_ERROR) : null) });
  };
  next();
  return {
    // The run's decoder, whose counts tell how far it has got.
    coder,
    cancel() {
      coder.close();
    },
  };
}

// A job of decodeBlocks takes consecutive blocks until it holds this many bytes, compressed or
// decoded: a decoder and its pool steps cost about as much for a block of 64 bytes as for one
// of a megabyte, so small blocks decoded one by one would be slower on many threads than one
// decoder going through them all.
const kJobBytes = 1024 * 1024;
// Less where the file is small, so that each thread still gets this many jobs to balance the
// load with, but never less than kMinJobBytes.
const kJobsPerThread = 4;
const kMinJobBytes = 512 * 1024;

// The jobs of decoding `blocks` (block records in file order) `threads` at a time, as [first,
// end) ranges of the list: consecutive blocks of one stream whose bytes follow each other, as
// many as make a job of the size above. A block is never split, so a large block is a job of its
// own.
function planJobs(blocks, threads) {
  let compressed = 0;
  let decoded = 0;
  for (const block of blocks) {
    compressed += block.totalSize;
    decoded += block.uncompressedSize;
  }
  const share = (total) => Math.min(kJobBytes,
    Math.max(kMinJobBytes, Math.ceil(total / (threads * kJobsPerThread))));
  const compressedGoal = share(compressed);
  const decodedGoal = share(decoded);
  const jobs = [];
  let first = 0;
  let compressedSoFar = 0;
  let decodedSoFar = 0;
  for (let i = 0; i < blocks.length; i++) {
    const block = blocks[i];
    if (i > first) {
      const before = blocks[i - 1];
      if (block.stream !== before.stream ||
        block.compressedOffset !== before.compressedOffset + before.totalSize) {
        jobs.push([first, i]);
        first = i;
        compressedSoFar = 0;
        decodedSoFar = 0;
      }
    }
    compressedSoFar += block.totalSize;
    decodedSoFar += block.uncompressedSize;
    if (compressedSoFar >= compressedGoal || decodedSoFar >= decodedGoal) {
      jobs.push([first, i + 1]);
      first = i + 1;
      compressedSoFar = 0;
      decodedSoFar = 0;
    }
  }
  if (first < blocks.length) jobs.push([first, blocks.length]);
  return jobs;
}

// Decodes `blocks` (records of `index`) into their places in `target`, at most `threads` jobs
// at a time, where each block's place is its uncompressedOffset less `base`. `bytes` holds the
// file from `bytesBase` on. Consecutive small blocks go into one job (planJobs) and are decoded
// together by decodeBlockRun; the block scheduler runs the jobs. callback(error) runs once, when
// every block is decoded or with the error of the first failing job in file order, once the jobs
// before it are known to be good;
// `onBlock(i)`, when given, hears of each block that is done, in any order.
// `startBlock(i, done)`, when given, starts block i alone in place of decoding it from `bytes`
// into `target`, and returns a handle with cancel(), as decodeBlock does; done(error) reports its
// outcome. `startRun(first, end, done)` does the same for the blocks [first, end) of a job that
// planJobs made, for callers that read the bytes themselves but want the small blocks batched.
// `jobs`, when given, is that plan already made.
function decodeBlocks(options, callback) {
  const { bytes, bytesBase = 0, index, blocks, target, base = 0, threads, nativeOptions } = options;
  let jobs = options.jobs;
  if (jobs === undefined) {
    jobs = options.startBlock !== undefined
      ? blocks.map((block, i) => [i, i + 1])
      : planJobs(blocks, threads);
  }
  let next = 0;
  const scheduler = new BlockScheduler({
    threads,
    // The results are in `target` already, so jobs done out of order wait for nothing.
    window: Infinity,
    next: () => (next < jobs.length ? jobs[next++] : null),
    start: ([first, end], done) => {
      if (options.startBlock !== undefined) return options.startBlock(first, done);
      if (options.startRun !== undefined) return options.startRun(first, end, done);
      const block = blocks[first];
      const stream = index.streams[block.stream - 1];
      const run = blocks.slice(first, end);
      let size = 0;
      for (const record of run) size += record.uncompressedSize;
      return decodeBlockRun({
        bytes,
        offset: block.compressedOffset - bytesBase,
        stream,
        run,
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
  if (jobs.length === 0) process.nextTick(() => scheduler.resume());
  else scheduler.resume();
  return {
    cancel: () => {
      if (scheduler.ended) return;
      scheduler.cancel();
      callback(errors.codingError(native.LZMA_PROG_ERROR));
    },
  };
}

module.exports = {
  decodeBlock,
  decodeBlockRun,
  decodeBlocks,
  planJobs,
  SliceOutput,
  oneBlockTail,
  kOverflowRoom,
};
