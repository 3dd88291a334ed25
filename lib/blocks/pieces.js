// Bytes held as a list of Buffers and read as one run of bytes: a block's input and output,
// which may be larger than one Buffer or one coding window can be.
'use strict';

class Pieces {
  // `buffers` are the pieces in order, none of them empty.
  constructor(buffers) {
    this.buffers = buffers;
    this.length = buffers.reduce((sum, buffer) => sum + buffer.length, 0);
    // The piece that byteAt read last and where it starts, as reads mostly move forward.
    this.index = 0;
    this.start = 0;
  }

  // The byte at `position`, or -1 past the end.
  byteAt(position) {
    if (position < 0 || position >= this.length) return -1;
    this.seek(position);
    return this.buffers[this.index][position - this.start];
  }

  // Moves the read position to the piece that holds `position` (which is within the bytes).
  seek(position) {
    while (position < this.start) {
      this.index--;
      this.start -= this.buffers[this.index].length;
    }
    while (position >= this.start + this.buffers[this.index].length) {
      this.start += this.buffers[this.index].length;
      this.index++;
    }
  }

  // Copies the bytes [from, to) into `target` at `at`.
  copy(target, at, from, to) {
    while (from < to) {
      this.seek(from);
      const buffer = this.buffers[this.index];
      const offset = from - this.start;
      const count = Math.min(to - from, buffer.length - offset);
      buffer.copy(target, at, offset, offset + count);
      at += count;
      from += count;
    }
  }
}

// Writes `total` bytes into the Buffers of `spare` (memory whose bytes are no longer needed)
// and then into Buffers of at most `pieceSize` bytes each, allocated as they are needed.
// views() gives what was written, in order.
class PieceWriter {
  constructor(total, pieceSize, spare = []) {
    this.left = total;
    this.pieceSize = pieceSize;
    this.spare = spare;
    this.used = 0;
    this.buffers = [];
    this.buffer = null;
    this.offset = 0;
  }

  // The room left in the current Buffer, going on to a new one when it is full.
  room() {
    if (this.buffer === null || this.offset === this.buffer.length) {
      this.buffer = this.used < this.spare.length ? this.spare[this.used++]
        : Buffer.allocUnsafeSlow(Math.min(this.left, this.pieceSize));
      this.offset = 0;
      this.buffers.push(this.buffer);
    }
    return this.buffer.length - this.offset;
  }

  views() {
    const views = this.buffers.slice();
    if (this.buffer !== null) views[views.length - 1] = this.buffer.subarray(0, this.offset);
    return views;
  }

  // Writes `bytes` (a Buffer).
  put(bytes) {
    for (let from = 0; from < bytes.length;) {
      const count = Math.min(this.room(), bytes.length - from);
      bytes.copy(this.buffer, this.offset, from, from + count);
      this.moved(count);
      from += count;
    }
  }

  // Writes the bytes [from, to) of `pieces` (a Pieces).
  putFrom(pieces, from, to) {
    while (from < to) {
      const count = Math.min(this.room(), to - from);
      pieces.copy(this.buffer, this.offset, from, from + count);
      this.moved(count);
      from += count;
    }
  }

  moved(count) {
    this.offset += count;
    this.left -= count;
  }
}

module.exports = { Pieces, PieceWriter };
