// The ranges of open()'s reads: the output policy of a run of blocks of which a range of the
// decoded bytes is wanted, and the Readable of createReadStream(), which decodes its range's
// runs several at a time and pushes them in order.
'use strict';

const { Readable } = require('node:stream');
const { decodingScheduler, kOverflowRoom } = require('../blocks/runs');

// Decoded bytes outside the wanted range go through scratch memory of at most this size, one
// pool step per window; so do the wanted bytes of read(), on their way to the caller's buffer.
const kScratch = 1024 * 1024;

// The output policy of a run of `size` decoded bytes of which only [from, to) is wanted (offsets
// inside the run). The bytes before and after that range are decoded into scratch memory and
// dropped. The wanted bytes go straight into a Buffer of to - from bytes of the output's own
// (with `direct`), which nobody else can reach while the run is decoded, or else through scratch
// memory into `view` at `at`, copied on the JavaScript thread: a caller may detach its own
// memory at any time, so a pool thread never writes into it. `offset` counts the bytes decoded.
class RangeOutput {
  constructor(size, from, to, { direct = false, view = null, at = 0 }) {
    this.size = size;
    this.from = from;
    this.to = to;
    // The Buffer of the wanted bytes is made when first needed, so that a task that waits for
    // a decoder holds no memory.
    this.owned = direct;
    this.direct = null;
    this.view = view;
    this.at = at;
    this.offset = 0;
    this.scratch = null;
    // Where the last window started in the scratch memory, when its bytes are to be copied out.
    this.copyFrom = -1;
  }

  window() {
    const wanted = this.offset >= this.from && this.offset < this.to;
    if (wanted && this.owned) {
      this.copyFrom = -1;
      return [this.bytes(), this.offset - this.from];
    }
    // Each window ends where its range ends, so that one step never mixes kept and dropped bytes.
    let end;
    if (wanted) end = this.to;
    else if (this.offset < this.from) end = this.from;
    else if (this.offset < this.size) end = this.size;
    else end = this.offset + kOverflowRoom;
    const room = Math.min(end - this.offset, kScratch);
    if (this.scratch === null || this.scratch.length < room) {
      const dropped = this.from + (this.size - this.to) + kOverflowRoom;
      const needed = this.owned ? dropped : dropped + (this.to - this.from);
      this.scratch = Buffer.allocUnsafeSlow(Math.max(room, Math.min(needed, kScratch)));
    }
    const start = this.scratch.length - room;
    this.copyFrom = wanted ? start : -1;
    return [this.scratch, start];
  }

  // The Buffer of the wanted bytes, for an output made with `direct`.
  bytes() {
    if (this.direct === null) this.direct = Buffer.allocUnsafeSlow(this.to - this.from);
    return this.direct;
  }

  advance(written) {
    if (this.copyFrom !== -1 && written > 0) {
      const at = this.at + this.offset - this.from;
      // A view whose memory was detached or shrunk meanwhile takes what still fits.
      const fits = Math.min(written, this.view.byteLength - at);
      if (fits > 0) this.view.set(this.scratch.subarray(this.copyFrom, this.copyFrom + fits), at);
    }
    this.offset += written;
    return null;
  }
}

// The decoded bytes of a range as a Readable, task by task and in order. Nothing is read before
// the consumer first asks; from then on `threads` tasks are kept decoding ahead, but never more
// than that are decoding or decoded and not yet pushed, and tasks are pushed only while the
// consumer wants more: a slow consumer holds back the decoding. A task that fails gives the
// bytes that threads:1 decodes of it before its error, then the error.
// `cursor` gives the tasks (see XzFile's #tasks); `hooks` has start(task, output, callback),
// which starts a task as XzFile does, and end(), called once when the stream is
// destroyed or ends; a stream made with `error` fails at once.
class RangeStream extends Readable {
  constructor(cursor, threads, hooks, error) {
    super();
    this.hooks = hooks;
    // The error that follows the bytes pushed last.
    this.failure = null;
    this.scheduler = cursor === null ? null : decodingScheduler({
      threads,
      paused: true,
      next: () => cursor.next(),
      start: (task, done) => {
        const output = new RangeOutput(task.uncompressedSize, task.from, task.to,
          { direct: true });
        return hooks.start(task, output, (failure, prefix) => {
          if (failure) done(failure, prefix ?? Buffer.alloc(0));
          else done(null, output.bytes());
        });
      },
      // A consumer may destroy the stream from its 'data' handler, inside push(); the
      // scheduler is cancelled then and delivers nothing more.
      deliver: (task, bytes) => this.push(bytes),
      end: (failure, task, bytes, delivered) => {
        if (failure === null) {
          this.push(null);
        } else if (bytes.length > 0 || delivered) {
          // The bytes before the error go out first, and the error once they are taken.
          this.failure = failure;
          if (bytes.length > 0) this.push(bytes);
        } else {
          this.destroy(failure);
        }
      },
    });
    if (error !== undefined) this.destroy(error);
  }

  _read() {
    // Readable asks for more while the bytes before the error are still buffered, when they are
    // fewer than its high-water mark; the error waits until the consumer has taken them, and an
    // empty push lets Readable ask again then.
    if (this.failure !== null) {
      if (this.readableLength === 0) this.destroy(this.failure);
      else this.push(Buffer.alloc(0));
      return;
    }
    if (this.scheduler !== null) this.scheduler.resume();
  }

  _destroy(error, callback) {
    if (this.scheduler !== null) this.scheduler.cancel();
    if (this.hooks !== null) this.hooks.end();
    callback(error);
  }
}

module.exports = { RangeOutput, RangeStream };
