// Output collection for the one-shot calls, and the reading of an .xz file's indexes that lets
// a one-shot decoder allocate its output exactly.
'use strict';

const { kMaxWindow } = require('./coder');
const format = require('../format/xz');

// Chunks of collected output grow by doubling up to this size.
const kMaxChunk = 8 * 1024 * 1024;
const kHeaderSize = format.kStreamHeaderSize;

// Collects the output of one coding run in as few Buffers as it can, with windows of at most
// `cap` bytes; the coding engine uses it as its output policy. It grows to one byte more than
// `limit`, so that output past the limit is seen (and refused by the engine). It can start
// from a Buffer of the caller's (the exactly sized one).
class Output {
  constructor(limit, firstSize, initial, cap = kMaxWindow) {
    this.limit = limit;
    this.cap = cap;
    this.chunks = [];
    this.total = 0;
    this.buffer = initial === undefined ? null : initial;
    this.offset = 0;
    this.nextSize = firstSize;
    // An initial Buffer is offered once even when it is empty, so that a run whose output is
    // exactly its size needs no other.
    this.fresh = initial !== undefined;
  }

  // The output window of the next step, [buffer, offset].
  window() {
    if (this.buffer === null || (this.offset === this.buffer.length && !this.fresh)) this.grow();
    this.fresh = false;
    const end = Math.min(this.buffer.length, this.offset + this.cap);
    // A window into a larger Buffer is passed as a view, since the native step takes the rest
    // of the Buffer it is given and refuses Buffers over its size limit.
    if (end === this.buffer.length && end <= kMaxWindow) return [this.buffer, this.offset];
    return [this.buffer.subarray(this.offset, end), 0];
  }

  grow() {
    if (this.buffer !== null) this.chunks.push(this.buffer);
    const size = Math.min(this.nextSize, this.limit - this.total + 1, kMaxWindow);
    this.nextSize = Math.min(this.nextSize * 2, kMaxChunk);
    this.buffer = Buffer.allocUnsafe(size);
    this.offset = 0;
  }

  // Output is collected, not handed out, so there is no view to return.
  advance(written) {
    this.offset += written;
    this.total += written;
    return null;
  }

  // Everything written, in one Buffer of exactly that length.
  result() {
    // A Buffer taken for a last step that wrote nothing is left out, so that output that filled
    // the Buffer it started with is that Buffer, not a copy.
    if (this.chunks.length === 1 && this.offset === 0) return this.chunks[0];
    if (this.chunks.length === 0) {
      if (this.offset === this.buffer.length) return this.buffer;
      return Buffer.from(this.buffer.subarray(0, this.offset));
    }
    this.chunks.push(this.buffer.subarray(0, this.offset));
    return Buffer.concat(this.chunks, this.total);
  }
}

// The first output chunk of an encoder: enough for the whole result when the input does not
// compress (liblzma's bound: LZMA2 chunk headers, block header, check, index), capped.
function encoderFirstChunk(inputLength) {
  const bound = inputLength + Math.ceil(inputLength / 65536) * 3 + format.kBlockHeaderSizeMax +
    64 + 64 + 2 * kHeaderSize;
  return Math.min(bound, kMaxChunk);
}

function decoderFirstChunk(inputLength) {
  return Math.min(Math.max(inputLength * 4, 16 * 1024), kMaxChunk);
}

module.exports = { Output, encoderFirstChunk, decoderFirstChunk };
