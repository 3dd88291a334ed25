// The single-threaded encoder that the block encoder codes each block with, and the output
// policy of a block: the block's header rewritten in the threaded encoder's form, or the block
// stored in uncompressed chunks where that form would not fit in the threaded encoder's buffer.
'use strict';

const native = require('../binding');
const errors = require('../errors');
const format = require('../format/xz');
const { Coder } = require('../engine/coder');
const { Pieces, PieceWriter } = require('./pieces');

const { LZMA_RUN, LZMA_FULL_FLUSH, LZMA_DATA_ERROR, STREAM_ENCODE } = native;

// A block is coded in steps of this much input, so that the counts of what was coded move on
// within a block, as the progress display wants, at the cost of one trip to the pool per step.
const kStepInput = 256 * 1024;
// Each block's output starts this far into its first Buffer, so that its header can be
// rewritten longer in place, in front of the data, without moving the data.
const kHeaderRoom = format.kBlockHeaderSizeMax;
// A block's output, and a stored block, are written in Buffers of at most this size: no
// coding window may be larger than the native module takes, nor a Buffer than Node makes.
const kOutputPiece = 16 * 1024 * 1024;

// The output policy of a slot's encoder for one block: Buffers taken as the output grows, the
// first sized for the output the block most likely has and written from kHeaderRoom on.
// `progress(written)` hears of each step.
class BlockOutput {
  constructor(length, progress) {
    this.buffer = Buffer.allocUnsafeSlow(kHeaderRoom + format.kStreamHeaderSize +
      Math.min(format.blockBufferBound(length), kOutputPiece));
    this.first = this.buffer;
    this.start = kHeaderRoom;
    this.offset = kHeaderRoom;
    this.views = [];
    this.written = 0;
    this.progress = progress;
  }

  window() {
    if (this.offset === this.buffer.length) {
      this.seal();
      this.buffer = Buffer.allocUnsafeSlow(kOutputPiece);
      this.start = 0;
      this.offset = 0;
    }
    return [this.buffer, this.offset];
  }

  advance(written) {
    this.offset += written;
    this.written += written;
    this.progress(written);
    return null;
  }

  seal() {
    if (this.offset > this.start) this.views.push(this.buffer.subarray(this.start, this.offset));
  }

  // Everything written, as Pieces whose first piece begins at kHeaderRoom in `first`.
  take() {
    this.seal();
    const pieces = new Pieces(this.views);
    this.views = [];
    return pieces;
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

// A stored block of `input` (Pieces of `length` bytes) whose check is `check`, as views: the
// header, uncompressed LZMA2 chunks of at most 64 KiB, the end marker, the padding and the check.
// It is written over `spare`, the encoder's output for the block, which is larger than the stored
// block (it did not fit where the stored block does), so a block that does not compress needs
// no more memory than the threaded encoder gives it.
function storedBlock(input, length, check, spare) {
  const header = format.storedBlockHeader(length);
  const dataSize = format.lzma2StoredSize(length);
  const paddedSize = format.ceil4(dataSize);
  const writer = new PieceWriter(header.length + paddedSize + check.length, kOutputPiece, spare);
  writer.put(header);
  const chunkHeader = Buffer.alloc(format.kLzma2UncompressedHeaderSize);
  for (let at = 0; at < length; at += format.kLzma2ChunkMax) {
    const size = Math.min(format.kLzma2ChunkMax, length - at);
    format.writeUncompressedChunkHeader(chunkHeader, 0, at === 0, size);
    writer.put(chunkHeader);
    writer.putFrom(input, at, at + size);
  }
  // The end marker and the padding.
  writer.put(Buffer.alloc(1 + paddedSize - dataSize));
  writer.put(check);
  return { views: writer.views(), unpaddedSize: header.length + dataSize + check.length };
}

// One single-threaded encoder and the block it codes. Its first block's output begins with the
// stream header that the encoder writes, which is skipped: the block encoder writes its own.
class BlockCoder {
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

  // Starts a block whose output goes to `output`.
  begin(output) {
    this.output = output;
  }

  // The job that codes `input`, the piece of the block at `index` of `count`: the last piece
  // ends the block with a full flush.
  job(input, index, count, { owned }) {
    const flush = index === count - 1 ? LZMA_FULL_FLUSH : LZMA_RUN;
    return this.coder.job(flush, input, { inWindow: kStepInput, owned });
  }

  // The block just coded from `input` (Pieces of `uncompressedSize` bytes), from the output
  // written, as { views, unpaddedSize, uncompressedSize, grown }: its header rewritten in the
  // threaded encoder's form, or the block stored when that form would not fit in the threaded
  // encoder's buffer. `layout` holds what every block of the run shares: the filter chain,
  // read from the first block's header, the header size that blockSize gives, and the check's
  // size.
  takeBlock(input, uncompressedSize, layout) {
    const { first, written } = this.output;
    const output = this.output.take();
    this.output = kNoBlock;
    const at = this.skip;
    this.skip = 0;
    // The encoder's own output always holds a whole block, its header in the first piece;
    // anything else is a fault here.
    const firstView = output.buffers[0];
    const plainHeaderSize = format.blockHeaderSize(firstView[at]);
    if (at + plainHeaderSize > firstView.length) throw errors.codingError(LZMA_DATA_ERROR);
    if (layout.filters === null) {
      layout.filters = format.parseBlockHeader(firstView.subarray(at)).filters;
      layout.headerSize = format.reservedBlockHeaderSize(layout.filters, layout.blockSize);
    }
    const dataAt = at + plainHeaderSize;
    const compressedSize = format.lzma2DataSizeAt((i) => output.byteAt(i), dataAt, output.length);
    const blockEnd = dataAt + format.ceil4(compressedSize) + layout.checkSize;
    if (compressedSize === -1 || blockEnd !== output.length) {
      throw errors.codingError(LZMA_DATA_ERROR);
    }
    let block;
    if (layout.headerSize + blockEnd - dataAt <= format.blockBufferBound(layout.blockSize)) {
      const header = format.writeSizedBlockHeader(layout.filters, compressedSize,
        uncompressedSize, layout.headerSize);
      const start = kHeaderRoom + dataAt - header.length;
      header.copy(first, start);
      const views = output.buffers.slice();
      views[0] = first.subarray(start, kHeaderRoom + firstView.length);
      block = { views, unpaddedSize: header.length + compressedSize + layout.checkSize };
    } else {
      // The check of the block's data ends the encoder's output; the stored block has it too.
      const check = Buffer.allocUnsafe(layout.checkSize);
      output.copy(check, 0, output.length - layout.checkSize, output.length);
      block = storedBlock(input, uncompressedSize, check, output.buffers);
    }
    const size = block.views.reduce((sum, view) => sum + view.length, 0);
    // What the block's final form adds to the output counted while it was coded.
    return { ...block, uncompressedSize, grown: size - written };
  }

  close() {
    this.coder.close();
  }
}

module.exports = { BlockCoder, BlockOutput };
