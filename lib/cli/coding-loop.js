// The parts of the command line's coding loop (lib/cli/file-coding.js) that know nothing of its
// backends: the first stream's end for --single-stream, the first bytes of the input, the
// writes on their way out, and a wait with a time bound for --flush-timeout.
'use strict';

const format = require('../format/xz');

const kHeaderSize = format.kStreamHeaderSize;

// Finds where the first .xz stream of the input ends, for --single-stream, as its bytes go by.
// A stream footer is the two magic bytes at a multiple of four from the start, after a CRC32 over
// its backward size and flags, which must repeat the flags of the stream header.
class StreamEndFinder {
  constructor(header) {
    this.flags = format.headerFlags(header);
    this.offset = 0;
    this.carry = Buffer.alloc(0);
  }

  // The number of bytes of `chunk` that belong to the first stream, or -1 if all of them do and
  // its end is still to come.
  find(chunk) {
    const window = Buffer.concat([this.carry, chunk]);
    const base = this.offset - this.carry.length;
    const magic = format.kFooterMagic;
    for (let at = window.indexOf(magic); at !== -1; at = window.indexOf(magic, at + 1)) {
      const end = at + magic.length;
      if (end < kHeaderSize || (base + end) % 4 !== 0 || base + end < 2 * kHeaderSize) continue;
      const footer = format.parseStreamFooter(window.subarray(end - kHeaderSize, end));
      if (footer.crcValid && footer.flags.equals(this.flags)) {
        return base + end - this.offset;
      }
    }
    this.offset += chunk.length;
    this.carry = window.subarray(Math.max(window.length - kHeaderSize, 0));
    return -1;
  }
}

// Reads at least `count` bytes from the start of `iterator` (or all there is), for the look at
// the input's first bytes.
async function readStart(iterator, count) {
  const chunks = [];
  let length = 0;
  let done = false;
  while (length < count) {
    const next = await iterator.next();
    if (next.done) {
      done = true;
      break;
    }
    chunks.push(next.value);
    length += next.value.length;
  }
  return { head: Buffer.concat(chunks, length), done };
}

// What a coding of blocks on the worker pool waits for while this thread writes its output:
// the writes on their way out, the coder's failure, and the callback of the step it was given.
// `onIdle` runs each time the last pending write is done; `refresh` brings the counts up to
// date whenever the wait wakes.
class OutputWaits {
  constructor(onIdle, refresh) {
    this.onIdle = onIdle;
    this.refresh = refresh;
    this.failure = null;
    this.writeError = null;
    this.writes = 0;
    this.wake = null;
  }

  notify() {
    if (this.wake !== null) {
      const resolve = this.wake;
      this.wake = null;
      resolve();
    }
  }

  fail(error) {
    this.failure = error;
    this.notify();
  }

  // Counts `writing` (a write's promise, or undefined for one done at once) as on its way out
  // until it settles; the first write error is kept. The caller counted it in `writes`.
  follow(writing) {
    Promise.resolve(writing).then(() => this.writeDone(), (error) => {
      if (this.writeError === null) this.writeError = error;
      this.writeDone();
    });
  }

  writeDone() {
    this.writes--;
    if (this.writes === 0) this.onIdle();
    this.notify();
  }

  // Waits for `start`'s callback while the output goes out; a failure ends the wait once every
  // write before it is done.
  async untilDone(start) {
    let done = false;
    let stepError = null;
    start((error) => {
      done = true;
      stepError = error || null;
      this.notify();
    });
    for (;;) {
      this.refresh();
      if (this.writeError !== null) throw this.writeError;
      if (this.writes === 0) {
        if (this.failure !== null) throw this.failure;
        if (stepError !== null) throw stepError;
        if (done) return;
      }
      await new Promise((resolve) => {
        this.wake = resolve;
      });
    }
  }
}

// What `promise` resolves to, or null if `timeout` milliseconds pass first.
function withTimeout(promise, timeout) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), timeout);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

module.exports = { StreamEndFinder, readStart, OutputWaits, withTimeout };
