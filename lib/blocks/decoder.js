// Decoding blocks on their own, several at a time. A block of an .xz stream can be decoded by
// itself inside a one-block stream formed around it: the original stream header, the block's
// bytes as they are, and an index of one record with its footer, written here. liblzma then
// checks the block's own check and the block against that record, as it would in the whole
// file. The parallel one-shot decoder, random access and the command line are built on this.
'use strict';

const native = require('../binding');
const errors = require('../errors');
const { Coder } = require('../engine/coder');
const { crc32 } = require('../format/crc32');

const { LZMA_RUN, LZMA_FINISH, LZMA_DATA_ERROR, STREAM_DECODE } = native;

// Output that a corrupt block writes past its record lands here and fails the block.
const kOverflowRoom = 4096;

// The variable-length integer of the .xz format: seven bits a byte, low bits first.
function pushVli(bytes, value) {
  while (value >= 0x80) {
    bytes.push((value % 0x80) | 0x80);
    value = Math.floor(value / 0x80);
  }
  bytes.push(value);
}

// The index of a stream with these block records ({ unpaddedSize, uncompressedSize }) and the
// stream footer after it, for a stream whose header carries the two stream-flag bytes `flags`.
function streamTail(flags, records) {
  const index = [0x00];
  pushVli(index, records.length);
  for (const { unpaddedSize, uncompressedSize } of records) {
    pushVli(index, unpaddedSize);
    pushVli(index, uncompressedSize);
  }
  while (index.length % 4 !== 0) index.push(0x00);
  const indexSize = index.length + 4;
  const tail = Buffer.alloc(indexSize + 12);
  tail.set(index);
  tail.writeUInt32LE(crc32(tail.subarray(0, index.length)), index.length);
  const footer = tail.subarray(indexSize);
  footer.writeUInt32LE(indexSize / 4 - 1, 4);
  footer[8] = flags[0];
  footer[9] = flags[1];
  footer.writeUInt32LE(crc32(footer.subarray(4, 10)), 0);
  footer[10] = 0x59;
  footer[11] = 0x5a;
  return tail;
}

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

// Decodes one block into target[start, start + block.uncompressedSize) on the worker pool.
// `bytes` holds the block's bytes from `bytesOffset` on (memory that no caller can reach);
// `stream` is its stream record (header and flags). `target` may instead be an output policy
// of the engine's kind whose `offset` counts the bytes decoded so far; `start` is then unused.
// A block whose uncompressedSize is null (its size unknown before decoding, as for a block cut
// out of a stream by its header) gets its index record from the size it decodes to: the
// header and the block go in under LZMA_RUN, and once the decoder has taken them whole and
// given out everything, it waits for the index, which is then written and given with
// LZMA_FINISH. `limit`, when given, caps the bytes decoded.
// callback(error) runs once, unless the returned handle's cancel() is called first. Errors are
// the table's, as sequential decoding gives them.
function decodeBlock(bytes, bytesOffset, stream, block, target, start, nativeOptions, callback,
  limit = undefined) {
  let coder;
  const output = typeof target.window === 'function'
    ? target
    : new SliceOutput(target, start, block.uncompressedSize);
  try {
    coder = new Coder(STREAM_DECODE, nativeOptions, { output, maxOutputLength: limit });
  } catch (error) {
    process.nextTick(callback, error);
    return { cancel() {} };
  }
  const known = block.uncompressedSize !== null;
  const tail = () => oneBlockTail(stream.flags, block.unpaddedSize,
    known ? block.uncompressedSize : coder.bytesOut);
  const parts = [
    [LZMA_RUN, stream.header],
    [LZMA_RUN, bytes.subarray(bytesOffset, bytesOffset + block.totalSize)],
    [LZMA_FINISH, tail],
  ];
  let part = 0;
  let job = null;
  const end = (error) => {
    coder.close();
    callback(error);
  };
  const next = () => {
    if (job === null || job.done) {
      if (job !== null && job.error !== null) {
        end(job.error);
        return;
      }
      if (known && output.offset > block.uncompressedSize) {
        end(errors.codingError(LZMA_DATA_ERROR));
        return;
      }
      if (part === parts.length) {
        end(null);
        return;
      }
      const [flush, input] = parts[part++];
      job = coder.job(flush, typeof input === 'function' ? input() : input, { owned: true });
    }
    try {
      job.step(next);
    } catch (error) {
      end(error);
    }
  };
  next();
  return {
    cancel() {
      coder.close();
    },
  };
}

// Decodes `blocks` (records of `index`) into their places in `target`, at most `threads` at a
// time, where each block's place is its uncompressedOffset less `base`. `bytes` holds the file
// from `bytesBase` on. callback(error) runs once, when every block is decoded or with the error
// of the first failing block in file order, once the blocks before it are known to be good;
// `onBlock(i)`, when given, hears of each block that is done, in any order. `startBlock(i, done)`,
// when given, starts block i in place of decoding it from `bytes` into `target` and returns a
// handle with cancel(), as decodeBlock does; done(error) reports its outcome.
function decodeBlocks(options, callback) {
  const { bytes, bytesBase = 0, index, blocks, target, base = 0, threads, nativeOptions } = options;
  const running = new Map();
  const good = new Uint8Array(blocks.length);
  let next = 0;
  // Every block before this one is decoded and good.
  let goodUpTo = 0;
  let failedAt = blocks.length;
  let failure = null;
  let settled = false;

  const settle = (error) => {
    if (settled) return;
    settled = true;
    for (const handle of running.values()) handle.cancel();
    running.clear();
    callback(error);
  };
  const onDone = (i, error) => {
    running.delete(i);
    if (error) {
      if (i < failedAt) {
        failedAt = i;
        failure = error;
        // Blocks after the failure are of no use now.
        for (const [j, other] of running) {
          if (j > i) {
            other.cancel();
            running.delete(j);
          }
        }
      }
    } else {
      good[i] = 1;
      if (options.onBlock !== undefined) options.onBlock(i);
    }
    while (goodUpTo < failedAt && good[goodUpTo] === 1) goodUpTo++;
    if (goodUpTo === failedAt) settle(failure);
    else launch();
  };
  const launch = () => {
    while (!settled && running.size < threads && next < failedAt) {
      const i = next++;
      const done = (error) => {
        if (!settled && running.has(i)) onDone(i, error);
      };
      let handle;
      if (options.startBlock !== undefined) {
        handle = options.startBlock(i, done);
      } else {
        const block = blocks[i];
        const stream = index.streams[block.stream - 1];
        handle = decodeBlock(
          bytes, block.compressedOffset - bytesBase, stream, block,
          target, block.uncompressedOffset - base, nativeOptions, done,
        );
      }
      running.set(i, handle);
    }
  };
  if (blocks.length === 0) process.nextTick(settle, null);
  else launch();
  return { cancel: () => settle(errors.codingError(native.LZMA_PROG_ERROR)) };
}

module.exports = { decodeBlock, decodeBlocks, oneBlockTail, streamTail, pushVli };
