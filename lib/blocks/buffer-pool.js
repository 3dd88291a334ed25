// The output Buffers of the block splitter, kept for reuse.
'use strict';

// The Buffers that blocks decode into. A consumer that is done with a Buffer that push() gave
// it gives it back (BlockSplitter.release), and a later block decodes into it: memory written
// once costs no page faults and no allocation when it is written again, and none of it waits
// for the garbage collector. Only Buffers made here, each over an ArrayBuffer of its own, are
// taken back, and at most `max` of them are kept.
class BufferPool {
  constructor(max) {
    this.max = max;
    this.free = [];
    // The ArrayBuffers of the Buffers handed out and not given back.
    this.out = new WeakSet();
  }

  // A Buffer of `size` bytes, or undefined when none can be had.
  take(size) {
    let best = -1;
    for (let i = 0; i < this.free.length; i++) {
      const length = this.free[i].length;
      // A spare far larger than the block would hold memory that the block does not need.
      if (length >= size && length <= 2 * size &&
        (best === -1 || length < this.free[best].length)) {
        best = i;
      }
    }
    let buffer;
    if (best !== -1) {
      [buffer] = this.free.splice(best, 1);
    } else {
      try {
        buffer = Buffer.allocUnsafeSlow(size);
      } catch {
        return undefined;
      }
    }
    this.out.add(buffer.buffer);
    return buffer.length === size ? buffer : buffer.subarray(0, size);
  }

  // Takes back a view of a Buffer that take() handed out; other memory, and a Buffer given back
  // already, are left alone.
  give(view) {
    const memory = view.buffer;
    if (!this.out.has(memory)) return;
    this.out.delete(memory);
    if (this.free.length < this.max) this.free.push(Buffer.from(memory));
  }
}

module.exports = { BufferPool };
