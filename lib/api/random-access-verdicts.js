// The verdicts of threads:1 for open()'s reads: a stream of the file, or the whole file, decoded
// in order from its start for the error sequential decoding meets and the bytes it gives before
// it, and the verdicts of a file's streams, found once and kept (StreamVerdicts).
'use strict';

const native = require('../binding');
const errors = require('../errors');
const { Coder, runSteps } = require('../engine/coder');

const { LZMA_RUN, LZMA_FINISH, LZMA_DATA_ERROR, STREAM_DECODE } = native;

// The decoded bytes of a stream decoded for its verdict go through scratch memory of this size.
const kScratch = 1024 * 1024;
// A stream decoded again for its verdict is read in chunks of this size.
const kSequentialChunk = 1024 * 1024;
// The last bytes that a failed stream decodes before its error are kept, up to this many, for
// the streams of later reads that end in that error: they give those bytes before it, and the
// bytes just before the error are the ones a range over the failed block asks for.
const kKeptPrefix = 16 * 1024 * 1024;
// At most this many runs of blocks that failed on their own are remembered per stream.
const kFailedRuns = 64;

// The output of a stream decoded again for its verdict: the bytes [wantFrom, wantTo) of its
// decoded output are copied out (with `collect`) and the rest is dropped, but for the last
// `keep` bytes decoded, which are kept too. The stream starts `base` bytes into the file's
// decoded output, and every window ends where one of a decoder of the whole file would, at a
// multiple of kScratch of that output: where a block is cut short inside an LZMA2 chunk, the
// decoder gives out its output up to the end of the window it is in when the input runs out,
// so the bytes before the error are those of sequential decoding only on the same grid.
class VerdictOutput {
  // `collect` says that the wanted bytes are kept, as copies of what was decoded: the records'
  // size may be a forged claim far past what any Buffer can hold, while the stream decodes
  // only what is really there before its error.
  constructor(wantFrom, wantTo, collect, keep = 0, base = 0) {
    this.wantFrom = wantFrom;
    this.wantTo = wantTo;
    this.chunks = collect ? [] : null;
    this.keep = keep;
    // The copies of the last bytes decoded, at least `keep` of them once there are that many.
    this.recent = [];
    this.recentSize = 0;
    this.scratch = Buffer.allocUnsafeSlow(kScratch);
    this.offset = 0;
    this.base = base;
    // Where the last window starts in the scratch memory.
    this.at = 0;
  }

  window() {
    this.at = (this.base + this.offset) % kScratch;
    return [this.scratch, this.at];
  }

  advance(written) {
    const from = Math.max(this.offset, this.wantFrom);
    const to = Math.min(this.offset + written, this.wantTo);
    const at = this.at - this.offset;
    if (this.chunks !== null && from < to) {
      this.chunks.push(Buffer.from(this.scratch.subarray(at + from, at + to)));
    }
    if (this.keep > 0 && written > 0) {
      const start = Math.max(0, written - this.keep);
      this.recent.push(Buffer.from(this.scratch.subarray(this.at + start, this.at + written)));
      this.recentSize += written - start;
      while (this.recentSize - this.recent[0].length >= this.keep) {
        this.recentSize -= this.recent.shift().length;
      }
    }
    this.offset += written;
    return null;
  }

  // The wanted bytes that were decoded, when they were kept.
  get prefix() {
    return this.chunks === null ? null : Buffer.concat(this.chunks);
  }

  // The last bytes decoded, at most `keep` of them, as [offset of the first, bytes].
  get kept() {
    const bytes = Buffer.concat(this.recent);
    const size = Math.min(bytes.length, this.keep);
    return [this.offset - size, bytes.subarray(bytes.length - size)];
  }

  // Drops the wanted bytes, for a caller that no longer waits for them.
  drop() {
    this.chunks = null;
  }
}

// Reads `length` bytes of the file at `position` into `bytes` at `at`. A short read means that
// the file shrank since it was opened, which is as good as corrupt.
async function readInto(handle, bytes, at, length, position) {
  let done = 0;
  while (done < length) {
    const { bytesRead } = await handle.read(bytes, at + done, length - done, position + done);
    if (bytesRead === 0) throw errors.codingError(LZMA_DATA_ERROR);
    done += bytesRead;
  }
}

// Decodes the file's bytes [offset, offset + length) in order, as threads:1 decodes them, into
// `output`, read in chunks. callback(error) has the verdict, null when the bytes decode to
// their end, or once `until` bytes are decoded, when it is given: a caller that wants only
// the bytes before a known verdict stops there. It runs once, unless the returned handle's
// cancel() comes first.
function decodeSequentially(handle, nativeOptions, offset, length, output, callback,
  until = Infinity) {
  let cancelled = false;
  let coder;
  try {
    coder = new Coder(STREAM_DECODE, nativeOptions, { output });
  } catch (error) {
    process.nextTick(callback, error);
    return { cancel() {} };
  }
  const done = (error) => {
    coder.close();
    if (cancelled) return;
    callback(error);
  };
  const chunk = Buffer.allocUnsafeSlow(Math.min(kSequentialChunk, length));
  const enough = {};
  const stop = () => (output.offset >= until ? enough : null);
  let position = 0;
  const next = () => {
    const size = Math.min(chunk.length, length - position);
    readInto(handle, chunk, 0, size, offset + position).then(() => {
      if (cancelled) return;
      position += size;
      const last = position === length;
      const job = coder.job(last ? LZMA_FINISH : LZMA_RUN, chunk.subarray(0, size),
        { owned: true });
      runSteps(job, () => true, null, (error) => {
        if (error === enough) done(null);
        else if (error !== undefined) done(error);
        else if (last) done(null);
        else next();
      }, { stop });
    }, (error) => {
      if (!cancelled) done(error);
    });
  };
  next();
  return {
    cancel() {
      cancelled = true;
      coder.close();
    },
  };
}

// The verdict of threads:1 on the whole file, for a file whose index cannot be read: its
// decoded output is dropped. Resolves to the error, or null when the file decodes.
async function fileVerdict(handle, nativeOptions) {
  const { size } = await handle.stat();
  return new Promise((resolve) => {
    decodeSequentially(handle, nativeOptions, 0, size, new VerdictOutput(0, 0, null), resolve);
  });
}

// Whether `error` is liblzma's verdict on the bytes it was given, which the same bytes always
// get again, rather than a want of memory or a file that could not be read. Such an error is
// kept, and each caller it is given to gets an Error of its own, whose stack it may have.
function isVerdict(error) {
  return typeof error?.code === 'string' && error.code.startsWith('LZMA_') &&
    error.code !== 'LZMA_MEM_ERROR' && error.code !== 'LZMA_PROG_ERROR';
}

// A copy of `error` of the same kind, with its own properties and a stack of its own.
function copyError(error) {
  const copy = Object.assign(new Error(error.message), error);
  return Object.setPrototypeOf(copy, Object.getPrototypeOf(error));
}

// The verdicts of threads:1 on the streams of a file, each found at most once. When a task of a
// stream first fails, the stream is decoded as threads:1 decodes it, from its own header to its
// footer, in a decoder turn of the file; the error met there (null when the stream decodes
// unharmed), the number of bytes decoded before it and the last of those bytes are kept, and
// every task of that stream that fails then or later is answered from them. Only a task that
// wants, before the error, bytes older than those kept has its stream decoded again, up to those
// bytes and no further. The verdict of another stream never enters: a fault in an earlier
// stream is that stream's, and is found when one of its own tasks fails.
// A stream whose decoder is not done when the bytes that its index gives it run out (a block
// whose header claims more bytes than its record) is decoded again from its start through the
// end of the file: threads:1 reads the bytes after the stream as that block's, and its verdict
// is the one met there, not the end of input.
// The runs of blocks that failed when decoded on their own are remembered too: a run that holds
// all the blocks of one of them fails as it did, since each block is decoded and checked against
// its record alike in any run, and needs no decoding to be answered.
class StreamVerdicts {
  // `streams` are the index's stream records; decoders take their turn in `turns`.
  constructor(handle, nativeOptions, turns, streams) {
    this.handle = handle;
    this.nativeOptions = nativeOptions;
    this.turns = turns;
    this.streams = streams;
    const last = streams[streams.length - 1];
    this.fileSize = last.compressedOffset + last.compressedSize + last.padding;
    // By stream number (from 0): the streams being decoded, as { waiters, cancel }, and the
    // verdicts found, as { error, decoded, keptFrom, kept, length }, where `length` is how many
    // bytes of the file from the stream's start were decoded for it.
    this.pending = new Map();
    this.found = new Map();
    // By stream number: the runs that failed on their own, as { first, last, error }, none
    // holding all the blocks of another.
    this.failedRuns = new Map();
  }

  // Notes that the blocks [first, last) of stream `stream` failed with `error` when decoded
  // on their own.
  noteFailedRun(stream, first, last, error) {
    if (error.code === 'LZMA_MEM_ERROR') return;
    const runs = this.failedRuns.get(stream) ?? [];
    if (runs.some((run) => run.first >= first && run.last <= last)) return;
    const narrower = runs.filter((run) => !(run.first <= first && run.last >= last));
    if (narrower.length >= kFailedRuns) return;
    narrower.push({ first, last, error });
    this.failedRuns.set(stream, narrower);
  }

  // The error of a run noted as failed that the blocks [first, last) hold, or null.
  failedRun(stream, first, last) {
    const runs = this.failedRuns.get(stream);
    const run = runs?.find((r) => r.first >= first && r.last <= last);
    return run === undefined ? null : copyError(run.error);
  }

  // The verdict for a task of stream `stream` that failed, whose wanted bytes are [from, to)
  // of the stream's decoded bytes: callback(error, prefix) runs once, on a later tick, unless
  // the returned handle's cancel() comes first. error is null when the stream decodes to its
  // end. With `keep`, prefix is a Buffer of the wanted bytes decoded before the error; else null.
  ask(stream, from, to, keep, callback) {
    const waiter = { from, to, keep, callback, cancel: null };
    const found = this.found.get(stream);
    const pending = this.pending.get(stream);
    if (found !== undefined) process.nextTick(() => this.#answer(stream, found, waiter));
    else if (pending !== undefined) pending.waiters.add(waiter);
    else this.#decode(stream, waiter);
    return {
      cancel: () => {
        waiter.callback = null;
        if (waiter.cancel !== null) waiter.cancel();
        // The stream's decoding stops once nobody waits for it.
        const decoding = this.pending.get(stream);
        if (decoding?.waiters.delete(waiter) && decoding.waiters.size === 0) decoding.cancel();
      },
    };
  }

  // Decodes stream `stream` for its verdict, on behalf of `first` and of the waiters that join
  // meanwhile. The first waiter's wanted bytes are collected as they are decoded; the others'
  // come from what is kept, as for a verdict already known. The stream's own bytes are decoded
  // first, and the rest of the file after them only when they end too soon for the decoder.
  #decode(stream, first) {
    const record = this.streams[stream];
    const pending = { waiters: new Set([first]), cancel: null };
    this.pending.set(stream, pending);
    let cancel = null;
    pending.cancel = () => {
      this.pending.delete(stream);
      cancel();
    };
    const attempt = (length) => {
      const output = new VerdictOutput(first.from, first.to, first.keep && first.callback !== null,
        Math.min(kKeptPrefix, record.uncompressedSize + kScratch), record.uncompressedOffset);
      first.cancel = () => output.drop();
      cancel = this.#decodeInTurn(record, length, output, Infinity, (error) => {
        const rest = this.fileSize - record.compressedOffset;
        if (error?.code === 'LZMA_BUF_ERROR' && length < rest) {
          attempt(rest);
          return;
        }
        this.pending.delete(stream);
        const [keptFrom, kept] = output.kept;
        const found = { error, decoded: output.offset, keptFrom, kept, length };
        // A coding verdict belongs to the stream's bytes and is kept; any other error (the file
        // could not be read) is given to the waiters of now only.
        if (error === null || isVerdict(error)) this.found.set(stream, found);
        for (const waiter of pending.waiters) {
          if (waiter === first) this.#give(waiter, error, output.prefix);
          else this.#answer(stream, found, waiter);
        }
      });
    };
    attempt(record.compressedSize);
  }

  // Decodes `length` bytes of the file from the start of the stream of `record` into `output`
  // (up to `until` decoded bytes) once a decoder turn comes, giving the turn back before
  // callback(error) runs. Returns the cancel function, which gives the turn back, or its place
  // in the queue, at once.
  #decodeInTurn(record, length, output, until, callback) {
    let run = null;
    let release = null;
    let cancelled = false;
    const leave = this.turns.take((releaseTurn) => {
      release = releaseTurn;
      run = decodeSequentially(this.handle, this.nativeOptions, record.compressedOffset,
        length, output, (error) => {
          release();
          callback(error);
        }, until);
      // The file's first read is made before decodeSequentially returns, and whatever runs
      // then may already have cancelled the decoding.
      if (cancelled) run.cancel();
    });
    return () => {
      cancelled = true;
      leave();
      if (run !== null) run.cancel();
      if (release !== null) release();
    };
  }

  // Answers `waiter` from the verdict `found` of stream `stream`, with an Error of its own.
  #answer(stream, found, waiter) {
    if (waiter.callback === null) return;
    const { decoded, keptFrom, kept, length } = found;
    const error = found.error === null ? null : copyError(found.error);
    const end = Math.min(waiter.to, decoded);
    if (!waiter.keep) {
      this.#give(waiter, error, null);
    } else if (waiter.from >= end) {
      this.#give(waiter, error, Buffer.alloc(0));
    } else if (waiter.from >= keptFrom) {
      this.#give(waiter, error, Buffer.from(kept.subarray(waiter.from - keptFrom, end - keptFrom)));
    } else {
      // The wanted bytes go further back than those kept: the stream is decoded again up to
      // them, over the bytes its verdict was found in. The verdict is known, so the decoding
      // stops there.
      const record = this.streams[stream];
      const output = new VerdictOutput(waiter.from, end, true, 0, record.uncompressedOffset);
      waiter.cancel = this.#decodeInTurn(record, length, output, end, (failure) => {
        this.#give(waiter, output.offset >= end ? error : failure ?? error, output.prefix);
      });
    }
  }

  #give(waiter, error, prefix) {
    const { callback } = waiter;
    if (callback === null) return;
    waiter.callback = null;
    callback(error, prefix);
  }
}

module.exports = { StreamVerdicts, fileVerdict, readInto };
