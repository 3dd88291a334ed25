// The input of the block splitter that is not parsed yet, as a list of chunks.
'use strict';

// The input not yet parsed: copies of the written chunks (memory no caller can reach, so that
// block bytes cut from it can go to the worker pool as they are).
class PendingInput {
  constructor() {
    this.chunks = [];
    this.length = 0;
    // The chunk of the last look-up by byteAt(), and where it starts.
    this.cursor = undefined;
  }

  push(chunk) {
    this.chunks.push(chunk);
    this.length += chunk.length;
  }

  // The byte at `i`, or -1 past the end. The chunk of the last look-up is remembered, since the
  // walk over a block's LZMA2 chunks asks for positions that only grow.
  byteAt(i) {
    let at = 0;
    let start = 0;
    if (this.cursor !== undefined && this.cursor.start <= i) ({ at, start } = this.cursor);
    for (; at < this.chunks.length; at++) {
      const chunk = this.chunks[at];
      if (i < start + chunk.length) {
        this.cursor = { at, start };
        return chunk[i - start];
      }
      start += chunk.length;
    }
    return -1;
  }

  // The first `n` bytes, taken off: a view when one chunk holds them, else a joined copy.
  take(n) {
    this.cursor = undefined;
    const first = this.chunks[0];
    let taken;
    if (first.length >= n) {
      taken = first.subarray(0, n);
      if (first.length === n) this.chunks.shift();
      else this.chunks[0] = first.subarray(n);
    } else {
      taken = Buffer.allocUnsafe(n);
      let filled = 0;
      while (filled < n) {
        const chunk = this.chunks[0];
        const part = Math.min(chunk.length, n - filled);
        chunk.copy(taken, filled, 0, part);
        filled += part;
        if (part === chunk.length) this.chunks.shift();
        else this.chunks[0] = chunk.subarray(part);
      }
    }
    this.length -= n;
    return taken;
  }

  // The first `n` bytes, left in place.
  peek(n) {
    const first = this.chunks[0];
    if (first.length >= n) return first.subarray(0, n);
    // Only the chunks that hold the first `n` bytes are joined.
    let count = 0;
    let length = 0;
    while (length < n) length += this.chunks[count++].length;
    return Buffer.concat(this.chunks.slice(0, count), length).subarray(0, n);
  }

  // Puts `chunks` back in front, in order: input taken and not used after all.
  unshift(chunks) {
    this.chunks.unshift(...chunks);
    for (const chunk of chunks) this.length += chunk.length;
    this.cursor = undefined;
  }

  takeAll() {
    this.cursor = undefined;
    const all = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks, this.length);
    this.chunks = [];
    this.length = 0;
    return all;
  }
}

module.exports = { PendingInput };
