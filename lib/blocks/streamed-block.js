// A block that the block splitter decodes by one decoder as its input arrives, once the blocks
// before it are delivered: a block too large to hold, or one whose header does not give its size
// after blocks that were cut out. The decoder starts in the state the stream header gives it,
// so its verdict on the block is sequential decoding's; where the block ends is known from its
// header, or else from its LZMA2 chunk headers, walked as the bytes arrive (an LZMA2 chunk
// header gives the chunk's size, and the data ends with a zero byte). At its end the decoder is
// given the index of this one block, the record that the stream's own index must hold for it.
'use strict';

const native = require('../binding');
const format = require('../format/xz');
const { runTail } = require('./runs');
const { ownCoder } = require('./sequential-decoder');

const { LZMA_RUN, LZMA_FINISH } = native;

// What the block's header tells of it, before its decoder starts.
function streamedPlan(header, headerSize, check) {
  const lzma2 = header.filters.length > 0 &&
    header.filters[header.filters.length - 1].id === format.kFilterLzma2;
  return {
    headerSize,
    check: format.checkSize(check),
    compressedSize: header.compressedSize,
    walk: header.compressedSize !== null || !lzma2 ? null : {},
  };
}

class StreamedBlock {
  // The block at the head of the input that `parser` reads, with a decoder of its own, after
  // `given` bytes of output (see ownCoder); `settings` are the splitter's.
  // Its jobs run with `hooks`, as a SequentialDecoder's.
  static open(settings, given, parser, plan, hooks) {
    return new StreamedBlock(ownCoder(settings, given), parser.bytesIn, parser.current, plan,
      hooks);
  }

  // `coder` decodes the block, which starts at `start` (a position in the whole input) in
  // `stream`, with the header that `plan` describes.
  constructor(coder, start, stream, plan, hooks) {
    this.coder = coder;
    this.hooks = hooks;
    this.start = start;
    this.stream = stream;
    this.check = plan.check;
    // Positions are of the whole input: where the block starts and, once known, ends.
    const known = plan.compressedSize !== null;
    this.end = known
      ? start + format.ceil4(plan.headerSize + plan.compressedSize) + plan.check : null;
    this.unpaddedSize = known ? plan.headerSize + plan.compressedSize + plan.check : null;
    // Where the walk reads the next LZMA2 chunk header, as a position in the input.
    this.walkAt = plan.walk === null ? null : start + plan.headerSize;
    // Whether the block's end is known or can be found.
    this.walkable = known || plan.walk !== null;
    this.busy = false;
    // Whether the job that ends the block's stream has been given.
    this.ended = false;
    // The input for the decoder's next job, starting with the stream header.
    this.input = [stream.header];
  }

  // Reads the LZMA2 chunk headers that have arrived, `byte(at)` giving the input's byte at a
  // position (-1 where it has not arrived); sets the block's end once the last is read. False
  // when they are not LZMA2 chunk headers.
  walk(byte) {
    if (this.end !== null) return true;
    for (;;) {
      const size = format.lzma2ChunkSize(byte, this.walkAt);
      if (size === 0) return true;
      if (size < 0) return false;
      if (size === 1) {
        // The end marker.
        const headerAndData = this.walkAt + 1 - this.start;
        this.unpaddedSize = headerAndData + this.check;
        this.end = this.start + format.ceil4(headerAndData) + this.check;
        return true;
      }
      this.walkAt += size;
    }
  }

  // The next job of the block's decoder, from what `parser` (the splitter's) holds: one that
  // takes the block's bytes that have arrived, or, once they are all in, the one that ends the
  // block's stream; undefined while it waits for input; null when the bytes are not LZMA2
  // chunks.
  next(parser) {
    if (!this.walk((at) => parser.pending.byteAt(at - parser.bytesIn))) return null;
    const until = this.end !== null ? this.end : this.walkAt;
    const count = Math.min(parser.pending.length, until - parser.bytesIn);
    if (count > 0) this.input.push(Buffer.from(parser.take(count)));
    if (this.input.length > 0) return this.inputJob();
    if (this.end !== null && parser.bytesIn === this.end) {
      this.ended = true;
      return this.endJob();
    }
    return undefined;
  }

  // The job of the input taken for the block so far.
  inputJob() {
    const input = this.input.length === 1 ? this.input[0] : Buffer.concat(this.input);
    this.input = [];
    return this.coder.job(LZMA_RUN, input, { owned: true });
  }

  // The job that ends the block's stream: the index of this one block and the footer.
  endJob() {
    return this.coder.job(LZMA_FINISH, runTail(this.stream, [this.record()]), { owned: true });
  }

  // Runs `job` of the block's decoder, its output going out as it is made; callback(error)
  // once it is done.
  run(job, callback) {
    this.busy = true;
    const { push, park, run } = this.hooks;
    run(job, push, park, (error) => {
      this.busy = false;
      callback(error);
    });
  }

  // The block's index record.
  record() {
    return { unpaddedSize: this.unpaddedSize, uncompressedSize: this.coder.bytesOut };
  }
}

module.exports = { StreamedBlock, streamedPlan };
