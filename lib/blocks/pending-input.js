// The input of the block splitter that is not parsed yet, as a list of chunks.
'use strict';

// The input not yet parsed: copies of the written chunks (memory no caller can reach, so that
// block bytes cut from it can go to the worker pool as they are). The input starts `offset`
// bytes into the first chunk: blocks may be tiny, and taking one makes no new view of the rest.
class PendingInput {
  constructor() {
    this.chunks = [];
    this.offset = 0;
    this.length = 0;
    // The chunk of the last look-up by byteAt(), and where it starts in the input; -1 for none.
    this.cursorAt = 0;
    this.cursorStart = -1;
  }

  push(chunk) {
    this.chunks.push(chunk);
    this.length += chunk.length;
  }

  // The byte at `i`, or -1 past the end. The chunk of the last look-up is remembered, since the
  // walk over a block's LZMA2 chunks asks for positions that only grow.
  byteAt(i) {
    let at = 0;
    let start = -this.offset;
    if (this.cursorStart !== -1 && this.cursorStart <= i) {
      at = this.cursorAt;
      start = this.cursorStart;
    }
    for (; at < this.chunks.length; at++) {
      const chunk = this.chunks[at];
      if (i < start + chunk.length) {
        // The first chunk starts before the input when part of it is taken already; the
        // cursor only remembers chunks that start inside it.
        if (start >= 0) {
          this.cursorAt = at;
          this.cursorStart = start;
        }
        return chunk[i - start];
      }
      start += chunk.length;
    }
    return -1;
  }

  // Drops the first `n` bytes.
  skip(n) {
    this.cursorStart = -1;
    this.length -= n;
    let left = n + this.offset;
    while (left > 0 && left >= this.chunks[0].length) left -= this.chunks.shift().length;
    this.offset = left;
  }

  // The first `n` bytes, taken off: a view when one chunk holds them, else a copy of their own.
  take(n) {
    const first = this.chunks[0];
    let taken;
    if (first.length - this.offset >= n) {
      taken = first.subarray(this.offset, this.offset + n);
    } else {
      taken = Buffer.allocUnsafe(n);
      let filled = 0;
      let at = 0;
      let start = this.offset;
      while (filled < n) {
        const chunk = this.chunks[at++];
        const part = Math.min(chunk.length - start, n - filled);
        chunk.copy(taken, filled, start, start + part);
        filled += part;
        start = 0;
      }
    }
    this.skip(n);
    return taken;
  }

  // Adds the first `n` bytes to `parts`, a list of [chunk, start, end] ranges, and takes them
  // off; bytes that continue the last range in its chunk extend it. See rangeBytes().
  takeTo(parts, n) {
    let at = 0;
    let start = this.offset;
    let left = n;
    while (left > 0) {
      const chunk = this.chunks[at++];
      const end = Math.min(chunk.length, start + left);
      const last = parts.length > 0 ? parts[parts.length - 1] : null;
      if (last !== null && last[0] === chunk && last[2] === start) last[2] = end;
      else parts.push([chunk, start, end]);
      left -= end - start;
      start = 0;
    }
    this.skip(n);
  }

  // The first `n` bytes, left in place.
  peek(n) {
    const first = this.chunks[0];
    if (first.length - this.offset >= n) return first.subarray(this.offset, this.offset + n);
    // Only the chunks that hold the first `n` bytes are joined.
    this.dropOffset();
    let count = 0;
    let length = 0;
    while (length < n) length += this.chunks[count++].length;
    return Buffer.concat(this.chunks.slice(0, count), length).subarray(0, n);
  }

  // Puts `chunks` back in front, in order: input taken and not used after all.
  unshift(chunks) {
    this.dropOffset();
    this.chunks.unshift(...chunks);
    for (const chunk of chunks) this.length += chunk.length;
    this.cursorStart = -1;
  }

  takeAll() {
    this.dropOffset();
    this.cursorStart = -1;
    const all = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks, this.length);
    this.chunks = [];
    this.length = 0;
    return all;
  }

  // Makes the first chunk start where the input does.
  dropOffset() {
    if (this.offset > 0) this.chunks[0] = this.chunks[0].subarray(this.offset);
    this.offset = 0;
    this.cursorStart = -1;
  }
}

// The bytes of a list of [chunk, start, end] ranges (see PendingInput.takeTo): a view when there
// is one range, else a copy of their own.
function rangeBytes(parts) {
  if (parts.length === 1) return parts[0][0].subarray(parts[0][1], parts[0][2]);
  let size = 0;
  for (const [, start, end] of parts) size += end - start;
  const bytes = Buffer.allocUnsafe(size);
  let at = 0;
  for (const [chunk, start, end] of parts) at += chunk.copy(bytes, at, start, end);
  return bytes;
}

module.exports = { PendingInput, rangeBytes };
