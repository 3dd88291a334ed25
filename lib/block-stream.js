// The parallel decoder of the Unxz stream. It reads the .xz structure as the input arrives:
// stream headers, block headers, indexes, footers and stream padding. A block whose header
// records its compressed size can be cut out of the input without decoding it, and is decoded
// by itself on the worker pool, several at a time; the output goes out in file order. Each
// stream's index and footer are checked against the blocks that were decoded. Input that does
// not have that shape (a single-threaded encoder's blocks, damaged or truncated structure) goes
// to one ordinary decoder from the last point where its state can be recreated, so its verdict
// is the one sequential decoding gives.
'use strict';

const native = require('./binding');
const errors = require('./errors');
const { Coder, ChunkOutput, runSteps, runStepsHere } = require('./engine');
const { Output } = require('./buffers');
const { parseBlockHeader, checkSize } = require('./block-index');
const { decodeBlock, streamTail } = require('./blocks');
const { crc32 } = require('./crc32');

const {
  LZMA_RUN,
  LZMA_DATA_ERROR,
  LZMA_OPTIONS_ERROR,
  LZMA_BUF_ERROR,
  STREAM_DECODE,
} = native;

const kHeaderSize = native.LZMA_STREAM_HEADER_SIZE;

// A stream with no blocks, made of the header of the stream before (a good one, with the same
// flags), an empty index and a footer. It primes an ordinary decoder so that what follows is
// read as a later stream of a concatenated file, with the errors that brings.
function emptyStream(previous) {
  return Buffer.concat([previous.header, streamTail(previous.flags, [])]);
}

// The input not yet parsed: copies of the written chunks (memory no caller can reach, so that
// block bytes cut from it can go to the worker pool as they are).
class Pending {
  constructor() {
    this.chunks = [];
    this.length = 0;
  }

  push(chunk) {
    this.chunks.push(chunk);
    this.length += chunk.length;
  }

  byteAt(i) {
    for (const chunk of this.chunks) {
      if (i < chunk.length) return chunk[i];
      i -= chunk.length;
    }
    return -1;
  }

  // The first `n` bytes, taken off: a view when one chunk holds them, else a joined copy.
  take(n) {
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

  takeAll() {
    const all = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks, this.length);
    this.chunks = [];
    this.length = 0;
    return all;
  }
}

// One block cut out of the input, decoded on the worker pool into its own output. Its index
// record is known once it is decoded: the header need not give the uncompressed size.
function decodeCutBlock(stream, bytes, unpaddedSize, uncompressedSize, settings, limit, callback) {
  // A header that gives the decoded size lets the block decode into a Buffer of that size, when
  // the limit allows it; a wrong size is then the decoder's to refuse.
  const first = Math.min(Math.max(bytes.length * 4, 65536), 8 << 20);
  let exact;
  if (uncompressedSize !== null && uncompressedSize <= limit) {
    try {
      exact = Buffer.allocUnsafe(uncompressedSize);
    } catch {
      exact = undefined;
    }
  }
  const output = new Output(limit, first, exact);
  // A failed block still hands over what it decoded before the error, as sequential decoding
  // gives it out.
  const block = { totalSize: bytes.length, unpaddedSize, uncompressedSize: null };
  return decodeBlock(bytes, 0, stream, block, output, 0, settings.native,
    (error) => callback(error, output.result()), limit);
}

class BlockSplitter {
  // `stream` is the Unxz stream: its push() takes the output and its destroy() the error.
  constructor(stream, settings) {
    this.stream = stream;
    this.settings = settings;
    this.threads = settings.threads;
    // Blocks in flight, compressed, decoded and with their decoders' dictionaries, stay under this
    // many bytes, though one block always may be.
    this.memoryLimit = settings.memoryLimit === undefined ? Infinity : settings.memoryLimit;
    this.memoryInUse = 0;
    // The block index of the whole input, when the caller could read it (a file).
    this.index = settings.index === undefined ? null : settings.index;
    this.limit = settings.maxOutputLength;
    this.pending = new Pending();
    this.bytesIn = 0;
    this.bytesOut = 0;
    this.state = 'streamHeader';
    this.streamsSeen = 0;
    this.current = null;
    this.padding = 0;
    // Blocks in file order, from the oldest not yet delivered: { handle, result, error }.
    this.queue = [];
    this.running = 0;
    this.writeCallback = null;
    this.endCallback = null;
    this.parked = null;
    this.failed = false;
    // The ordinary decoder that takes over, with its own output.
    this.fallback = null;
    this.fallbackStarting = null;
  }

  write(chunk, callback) {
    this.pending.push(Buffer.from(chunk));
    this.writeCallback = callback;
    this.advance();
  }

  end(callback) {
    this.endCallback = callback;
    this.advance();
  }

  resume() {
    const parked = this.parked;
    if (parked !== null) {
      this.parked = null;
      parked();
    }
  }

  destroy() {
    this.failed = true;
    for (const entry of this.queue) if (entry.handle !== null) entry.handle.cancel();
    this.queue = [];
    if (this.fallback !== null) this.fallback.close();
  }

  fail(error) {
    if (this.failed) return;
    this.destroy();
    this.stream.destroy(error);
  }

  // Parses what it can, cuts out and starts blocks while there is room, delivers what is done in
  // order, and calls the waiting callback once the input is taken in.
  advance() {
    if (this.failed) return;
    if (this.fallback !== null || this.fallbackStarting !== null) {
      this.feedFallback();
      return;
    }
    this.deliver();
    if (this.failed || this.parked !== null) return;
    while (!this.failed && this.fallbackStarting === null && this.hasRoom()) {
      if (!this.parseOne()) break;
    }
    if (this.failed) return;
    if (this.fallbackStarting !== null) {
      this.feedFallback();
      return;
    }
    if (this.hasRoom() && this.writeCallback !== null && this.endCallback === null) {
      const callback = this.writeCallback;
      this.writeCallback = null;
      callback();
    }
    if (this.endCallback !== null && this.queue.length === 0 && this.parked === null) this.finish();
  }

  // The index's record of block `n` (from 0) of stream `stream` (from 0), when an index was given.
  indexRecord(stream, n) {
    if (this.index === null) return undefined;
    const record = this.index.streams[stream];
    if (record === undefined || n >= record.blockCount) return undefined;
    return this.index.table.record(this.index.table.streamFirst[stream] + n);
  }

  // Room for another block: fewer than `threads` being decoded, and, so that a slow block at the
  // head of the queue does not hold every thread idle, up to as many again decoded and waiting
  // for their turn to go out.
  hasRoom() {
    let decoding = 0;
    for (const entry of this.queue) if (!entry.done) decoding++;
    return decoding < this.threads && this.queue.length < 2 * this.threads;
  }

  // Takes the next piece of structure from the pending input; false when it needs more input
  // (or must wait for the blocks of the stream before it can read its index).
  parseOne() {
    const pending = this.pending;
    switch (this.state) {
      case 'streamHeader': {
        if (pending.length < kHeaderSize) return false;
        const header = pending.peek(kHeaderSize);
        const flags = header.subarray(6, 8);
        if (!native.isXZ(header) || flags[0] !== 0 || (flags[1] & 0xf0) !== 0 ||
          crc32(flags) !== header.readUInt32LE(8)) {
          // A later stream's header is judged as a later stream's, after a primed empty one.
          this.startFallback(this.streamsSeen > 0 ? [emptyStream(this.current)] : []);
          return false;
        }
        this.current = {
          header: Buffer.from(pending.take(kHeaderSize)),
          flags: Buffer.from(flags),
          check: flags[1] & 0x0f,
          records: [],
          start: this.bytesIn,
        };
        this.bytesIn += kHeaderSize;
        this.state = 'blockHeader';
        return true;
      }
      case 'blockHeader': {
        if (pending.length < 1) return false;
        const first = pending.byteAt(0);
        if (first === 0x00) {
          this.state = 'index';
          return true;
        }
        const headerSize = (first + 1) * 4;
        if (pending.length < headerSize) return false;
        let header;
        try {
          header = parseBlockHeader(pending.peek(headerSize));
        } catch {
          header = null;
        }
        // A header that leaves out the block's size may have it in the file's index, read
        // beforehand by a caller that has the whole file; the stream's end is then checked
        // against the decoded blocks as always.
        const record = header === null || header.compressedSize !== null ? undefined
          : this.indexRecord(this.streamsSeen, this.current.records.length);
        // Only the size that cuts the block is taken; the decoded size is the block's own, and
        // an index that disagrees with it fails at the stream's end, as in sequential decoding.
        if (record !== undefined) {
          header.compressedSize = record.unpaddedSize - headerSize - checkSize(this.current.check);
        }
        if (header === null || header.compressedSize === null || header.compressedSize <= 0) {
          if (this.current.records.length === 0) {
            // The stream starts here for an ordinary decoder, which gives its own verdict.
            this.startFallback([this.current.header]);
          } else if (header === null) {
            this.cutBlock(headerSize, headerSize);
          } else {
            this.fail(mixedBlocks());
          }
          return false;
        }
        const unpaddedSize = headerSize + header.compressedSize + checkSize(this.current.check);
        const totalSize = Math.ceil(unpaddedSize / 4) * 4;
        this.block = {
          unpaddedSize,
          totalSize,
          uncompressedSize: header.uncompressedSize,
          memory: totalSize + (header.uncompressedSize ?? 0) + dictionaryOf(header),
          fromIndex: record !== undefined,
        };
        this.state = 'blockData';
        return true;
      }
      case 'blockData': {
        if (pending.length < this.block.totalSize) return false;
        // Past the memory limit, the block waits for those before it to be delivered.
        if (this.queue.length > 0 && this.memoryInUse + this.block.memory > this.memoryLimit) {
          return false;
        }
        this.cutBlock(this.block.totalSize, this.block.unpaddedSize, this.block.uncompressedSize,
          this.block.memory, this.block.fromIndex);
        this.state = 'blockHeader';
        return true;
      }
      case 'index': {
        // The index is checked against the decoded blocks, so they must be done first.
        if (this.queue.length > 0) return false;
        if (this.current.expected === undefined) {
          this.current.expected = expectedTail(this.current);
          this.current.matched = 0;
        }
        const { expected } = this.current;
        const footerStart = expected.length - kHeaderSize;
        // The index is compared as it arrives, since liblzma refuses it at its first wrong
        // byte; the footer only whole, since which fault liblzma names depends on all of it.
        if (this.current.matched < footerStart) {
          const available = Math.min(pending.length, footerStart - this.current.matched);
          if (available === 0) return false;
          const got = pending.take(available);
          const want = expected.subarray(this.current.matched, this.current.matched + available);
          if (!got.equals(want)) {
            this.fail(errors.codingError(LZMA_DATA_ERROR));
            return false;
          }
          this.bytesIn += available;
          this.current.matched += available;
          if (this.current.matched < footerStart) return false;
        }
        if (pending.length < kHeaderSize) return false;
        const footer = pending.take(kHeaderSize);
        if (!footer.equals(expected.subarray(footerStart))) {
          this.fail(footerError(footer));
          return false;
        }
        this.bytesIn += kHeaderSize;
        this.streamsSeen++;
        this.padding = 0;
        this.state = 'padding';
        return true;
      }
      case 'padding': {
        while (pending.length > 0 && pending.byteAt(0) === 0x00) {
          const zeros = Math.min(pending.length, 4);
          let run = 0;
          while (run < zeros && pending.byteAt(run) === 0x00) run++;
          pending.take(run);
          this.bytesIn += run;
          this.padding += run;
        }
        if (pending.length === 0) return false;
        if (this.padding % 4 !== 0) {
          this.startFallback([emptyStream(this.current), Buffer.alloc(this.padding)]);
          return false;
        }
        this.state = 'streamHeader';
        return true;
      }
      default:
        return false;
    }
  }

  // Cuts the next `length` bytes out as a block and starts decoding it if there is room.
  // `fromIndex` says that the size came from the file's index rather than the block header: the
  // block's bytes are then right (the index's sizes add up to the file), but the index could
  // misstate where in its last four bytes the block's padding starts. liblzma would check that
  // only at the stream's end, after decoding every block, so a block that fails under the
  // index's figure is tried under the other three before its error stands.
  cutBlock(length, unpaddedSize, uncompressedSize = null, memory = 0, fromIndex = false) {
    const bytes = this.pending.take(length);
    this.bytesIn += length;
    const entry = { handle: null, result: null, error: null, done: false, memory };
    this.memoryInUse += memory;
    // The index record, in file order; its size is known once the block is decoded.
    const record = { unpaddedSize, uncompressedSize: -1 };
    const stream = this.current;
    stream.records.push(record);
    this.queue.push(entry);
    const limit = Math.max(this.limit - this.bytesOut - this.queuedBytes(), 0);
    const candidates = fromIndex
      ? [0, 1, 2, 3].map((k) => length - k).filter((n) => n !== unpaddedSize && n > 0) : [];
    let firstError = null;
    const attempt = (size) => {
      entry.handle = decodeCutBlock(stream, bytes, size, uncompressedSize, this.settings, limit,
        (error, result) => {
          if (this.failed) return;
          if (error && firstError === null) firstError = { error, result };
          if (error && candidates.length > 0) {
            attempt(candidates.shift());
            return;
          }
          entry.done = true;
          entry.handle = null;
          entry.error = error ? firstError.error : null;
          entry.result = error ? firstError.result : result;
          if (!error) {
            record.unpaddedSize = size;
            record.uncompressedSize = result.length;
          }
          this.advance();
        });
    };
    attempt(unpaddedSize);
  }

  queuedBytes() {
    let total = 0;
    for (const entry of this.queue) if (entry.result !== null) total += entry.result.length;
    return total;
  }

  // Pushes the finished blocks at the head of the queue, in order; the first failed one ends
  // the stream with its error.
  deliver() {
    while (this.queue.length > 0 && this.queue[0].done && this.parked === null) {
      const entry = this.queue.shift();
      this.memoryInUse -= entry.memory;
      if (entry.error !== null) {
        if (entry.result !== null && entry.result.length > 0 &&
          this.bytesOut + entry.result.length <= this.limit) {
          this.bytesOut += entry.result.length;
          this.stream.push(entry.result);
        }
        this.fail(entry.error);
        return;
      }
      this.bytesOut += entry.result.length;
      if (this.bytesOut > this.limit) {
        this.fail(errors.bufferTooLarge(this.limit));
        return;
      }
      if (entry.result.length > 0 && !this.stream.push(entry.result)) {
        this.parked = () => this.advance();
      }
    }
  }

  // From here on an ordinary decoder takes the input, starting with `prefix` (what recreates
  // its state: nothing, the stream header, or a primed empty stream and padding), once the
  // blocks before it are delivered.
  startFallback(prefix) {
    this.fallbackStarting = prefix;
  }

  feedFallback() {
    if (this.failed) return;
    if (this.fallback === null) {
      this.deliver();
      if (this.failed || this.queue.length > 0 || this.parked !== null) return;
      const output = new ChunkOutput(this.settings.chunkSize);
      try {
        this.fallback = new Coder(STREAM_DECODE, this.settings.native, {
          output,
          maxOutputLength: this.limit - this.bytesOut,
        });
      } catch (error) {
        this.fail(error);
        return;
      }
      const prefix = this.fallbackStarting;
      this.fallbackStarting = null;
      const primed = prefix.length > 0 ? Buffer.concat(prefix) : null;
      // The stream header, if given, was counted as taken in already.
      this.fallbackQueue = primed === null ? [] : [primed];
    }
    if (this.fallbackBusy) return;
    if (this.pending.length > 0) {
      const input = this.pending.takeAll();
      this.bytesIn += input.length;
      this.fallbackQueue.push(input);
    }
    if (this.fallbackQueue.length > 0) {
      const input = this.fallbackQueue.length === 1 ? this.fallbackQueue[0] : Buffer.concat(this.fallbackQueue);
      this.fallbackQueue = [];
      this.runFallback(this.fallback.job(LZMA_RUN, input, { owned: true }));
      return;
    }
    if (this.endCallback !== null) {
      const callback = this.endCallback;
      this.endCallback = null;
      this.fallbackBusy = true;
      this.runJob(this.fallback.finishJob(), (view) => this.stream.push(view), (resume) => {
        this.parked = resume;
      }, (error) => {
        this.fallbackBusy = false;
        this.fallback.close();
        callback(error);
      });
      return;
    }
    if (this.writeCallback !== null) {
      const callback = this.writeCallback;
      this.writeCallback = null;
      callback();
    }
  }

  // Runs a job of the ordinary decoder: on the worker pool, or on this thread when the caller
  // said that it has nothing else for it to do.
  runJob(job, sink, park, callback) {
    (this.settings.stepsHere ? runStepsHere : runSteps)(job, sink, park, callback);
  }

  runFallback(job) {
    this.fallbackBusy = true;
    this.runJob(job, (view) => this.stream.push(view), (resume) => {
      this.parked = resume;
    }, (error) => {
      this.fallbackBusy = false;
      if (error) {
        this.fail(error);
        return;
      }
      this.feedFallback();
    });
  }

  // The end of the input: it must end after a whole stream and its padding. Anywhere else, the
  // ordinary decoder says what sequential decoding says of it.
  finish() {
    const callback = this.endCallback;
    if (this.state === 'padding' && this.pending.length === 0 && this.padding % 4 === 0) {
      this.endCallback = null;
      callback();
      return;
    }
    switch (this.state) {
      case 'streamHeader':
        this.startFallback(this.streamsSeen > 0 ? [emptyStream(this.current)] : []);
        break;
      case 'padding':
        this.startFallback([emptyStream(this.current), Buffer.alloc(this.padding)]);
        break;
      case 'blockHeader':
      case 'blockData':
        // A block cut short: its decoder gives out what it can, then the verdict.
        this.startFallback([this.current.header]);
        break;
      default:
        this.endCallback = null;
        this.fail(errors.codingError(LZMA_BUF_ERROR));
        return;
    }
    this.feedFallback();
  }
}

// The dictionary that a block's LZMA2 filter asks for, from its properties byte: what its decoder
// allocates. Other chains count for nothing here; their decoders are small.
function dictionaryOf(header) {
  const lzma2 = header.filters.find((filter) => filter.id === native.LZMA_FILTER_LZMA2);
  if (lzma2 === undefined || lzma2.propertiesSize !== 1) return 0;
  const bits = lzma2.properties[0];
  if (bits > 40) return 0;
  return bits === 40 ? 0xffffffff : (2 | (bits & 1)) * 2 ** (Math.floor(bits / 2) + 11);
}

// The index and footer that a stream of these blocks must end with.
function expectedTail(stream) {
  return streamTail(stream.flags, stream.records);
}

// liblzma's verdict on a stream footer that differs from the one its blocks call for: a footer
// whose CRC32 and magic bytes are right but whose flags have reserved bits set is for a newer
// format; anything else is corrupt.
function footerError(footer) {
  const goodCrc = crc32(footer.subarray(4, 10)) === footer.readUInt32LE(0);
  const goodMagic = footer[10] === 0x59 && footer[11] === 0x5a;
  if (goodCrc && goodMagic && (footer[8] !== 0 || (footer[9] & 0xf0) !== 0)) {
    return errors.codingError(LZMA_OPTIONS_ERROR);
  }
  return errors.codingError(LZMA_DATA_ERROR);
}

function mixedBlocks() {
  const error = new Error(
    'A block header without its compressed size follows blocks that record it; ' +
      'this input can only be decoded with threads: 1',
  );
  error.code = 'ERR_XZ_MIXED_BLOCKS';
  return error;
}

module.exports = { BlockSplitter };
