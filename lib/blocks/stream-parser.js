// The parser of the block splitter: it reads the .xz structure of the input as it arrives
// (stream headers, block headers, indexes, footers and stream padding) and tells its host, the
// splitter, what it finds, leaving the decoding to it. A block whose header (or the file's
// index) gives its compressed size is handed over whole, to be cut out of the input; anything
// else is handed to a sequential decoder, from the point where its state can be recreated.
// Each stream's index and footer are checked against the records of the blocks that the host
// took, once the host has decoded them all.
//
// The host has: startSequential(prefix), a sequential decoder taking the input from here on
// after `prefix`; startStreamed(header, headerSize), the block at the head of the input decoded
// by one decoder as it arrives; takeBlock(block), the block at the head of the input, all of
// it there, taken with take(block.totalSize) (false when it must wait); cutBlock(length,
// unpaddedSize), a block taken whose header is damaged; startBatch(), the small blocks taken
// started now; blocksBatched(), how many blocks taken are not yet in the stream's records;
// blocksInFlight(), how many taken blocks are not yet decoded; fail(error), the verdict.
'use strict';

const errors = require('../errors');
const { kMaxLength } = require('node:buffer');
const format = require('../format/xz');
const native = require('../binding');
const { PendingInput } = require('./pending-input');

const { LZMA_DATA_ERROR, LZMA_OPTIONS_ERROR, LZMA_BUF_ERROR } = native;
const kHeaderSize = format.kStreamHeaderSize;

// The most input held for one block that is cut out whole, and the most output a cut block of
// unknown decoded size may reach. A block past either is decoded by one decoder as its input
// arrives, with its output going out as it is made.
const kBlockBound = 256 * 1024 * 1024;

// A stream with no blocks, made of the header of the stream before (a good one, with the same
// flags), an empty index and a footer. It primes a sequential decoder so that what follows is
// read as a later stream of a concatenated file, with the errors that brings.
function emptyStream(previous) {
  return Buffer.concat([previous.header, format.streamTail(previous.flags, [])]);
}

class StreamParser {
  // `host` is the splitter (see above); `index` is the block index of the whole input, read
  // beforehand from a file, or null; a block is cut out only where two of its size fit in
  // `memoryLimit`.
  constructor(host, index, memoryLimit) {
    this.host = host;
    this.index = index;
    this.memoryLimit = memoryLimit;
    this.pending = new PendingInput();
    // The input taken off the pending input, parsed or handed to a decoder.
    this.bytesIn = 0;
    this.state = 'streamHeader';
    this.streamsSeen = 0;
    // The stream being read: { header, flags, check, records, start }, its records those of
    // the blocks taken so far.
    this.current = null;
    this.padding = 0;
    // The block whose header was read last.
    this.block = null;
    // The next block is to be decoded as it arrives, having grown too large when cut out.
    this.streamNext = false;
  }

  push(chunk) {
    this.pending.push(chunk);
  }

  // The next `n` bytes of the input, taken off.
  take(n) {
    this.bytesIn += n;
    return this.pending.take(n);
  }

  // The next `n` bytes of the input, taken off into `parts` (see PendingInput.takeTo).
  takeTo(parts, n) {
    this.bytesIn += n;
    this.pending.takeTo(parts, n);
  }

  takeAll() {
    this.bytesIn += this.pending.length;
    return this.pending.takeAll();
  }

  // Puts `chunks`, blocks taken from the input, back in front of it, so that parsing starts
  // again at the first one's header, which is then decoded as its input arrives; `records`
  // of them had gone into the records of `stream`.
  rewind(chunks, stream, records) {
    this.pending.unshift(chunks);
    for (const chunk of chunks) this.bytesIn -= chunk.length;
    stream.records.length -= records;
    this.state = 'blockHeader';
    this.streamNext = true;
  }

  // The block decoded as it arrived ended, with this record.
  streamedBlockEnded(record) {
    this.current.records.push(record);
    this.state = 'blockHeader';
  }

  // Whether more input is wanted: the block at the head is not all there yet, or the input held
  // is less than `readAhead`.
  wantsInput(readAhead) {
    if (this.state === 'blockData' && this.pending.length < this.block.totalSize) return true;
    return this.pending.length < readAhead;
  }

  // The index's record of block `n` (from 0) of stream `stream` (from 0), when an index was given.
  indexRecord(stream, n) {
    if (this.index === null) return undefined;
    const record = this.index.streams[stream];
    if (record === undefined || n >= record.blockCount) return undefined;
    return this.index.table.record(this.index.table.streamFirst[stream] + n);
  }

  // The blocks of the current stream taken from the input so far, a batch not yet started
  // included.
  blocksTaken() {
    return this.current.records.length + this.host.blocksBatched();
  }

  atStreamStart() {
    return this.blocksTaken() === 0;
  }

  // Takes the next piece of structure from the pending input; false when it needs more input
  // (or must wait for the blocks of the stream before it can read its index).
  parseOne() {
    const pending = this.pending;
    switch (this.state) {
      case 'streamHeader': {
        if (pending.length < kHeaderSize) return false;
        const parsed = format.parseStreamHeader(pending.peek(kHeaderSize));
        if (parsed === null) {
          // A later stream's header is judged as a later stream's, after a primed empty one.
          this.host.startSequential(this.streamsSeen > 0 ? [emptyStream(this.current)] : []);
          return false;
        }
        this.current = {
          header: Buffer.from(pending.take(kHeaderSize)),
          flags: Buffer.from(parsed.flags),
          check: parsed.check,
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
        if (first === format.kIndexIndicator) {
          this.state = 'index';
          return true;
        }
        const headerSize = format.blockHeaderSize(first);
        if (pending.length < headerSize) return false;
        let header;
        try {
          header = format.parseBlockHeader(pending.peek(headerSize));
        } catch {
          header = null;
        }
        const check = format.checkSize(this.current.check);
        if (header === null) {
          // A damaged header: the stream's first block is left to a sequential decoder, which
          // gives its verdict; a later one goes through the cut-block path, whose failure
          // hands the rest to one.
          if (this.atStreamStart()) this.host.startSequential([this.current.header]);
          else {
            this.host.startBatch();
            this.host.cutBlock(headerSize, headerSize);
          }
          return false;
        }
        // A header that leaves out the block's size may have it in the file's index, read
        // beforehand by a caller that has the whole file; the stream's end is then checked
        // against the decoded blocks as always.
        const record = header.compressedSize !== null ? undefined
          : this.indexRecord(this.streamsSeen, this.blocksTaken());
        // Only the size that cuts the block is taken; the decoded size is the block's own, and
        // an index that disagrees with it fails at the stream's end, as in sequential decoding.
        const compressedSize = record !== undefined
          ? record.unpaddedSize - headerSize - check : header.compressedSize;
        const uncompressedSize = header.uncompressedSize ??
          (record !== undefined ? record.uncompressedSize : null);
        const dictionary = dictionaryOf(header);
        if (this.streamNext) {
          this.streamNext = false;
          this.host.startStreamed(header, headerSize);
          return false;
        }
        if (compressedSize === null || compressedSize <= 0) {
          if (this.atStreamStart()) {
            // The stream starts here for a sequential decoder, which gives its own verdict.
            this.host.startSequential([this.current.header]);
          } else {
            this.host.startStreamed(header, headerSize);
          }
          return false;
        }
        const unpaddedSize = headerSize + compressedSize + check;
        const totalSize = format.ceil4(unpaddedSize);
        // What the block takes while it is decoded: its input, its output (the size known from
        // the header or the index, or else at least its dictionary's worth) and the dictionary.
        // The output counts twice: a delivered block's Buffer is freed only when the garbage
        // collector finds it unused, by which time the blocks after it hold theirs.
        const memory = totalSize + 2 * (uncompressedSize ?? dictionary) + dictionary;
        // A block is cut out only where two of its size fit in the memory limit: one alone would
        // gain nothing from threads and hold its whole output besides.
        if (totalSize > kBlockBound || 2 * memory > this.memoryLimit ||
          (uncompressedSize !== null && uncompressedSize > kMaxLength)) {
          // Too large to hold: one decoder takes the block as it arrives.
          this.host.startStreamed(header, headerSize);
          return false;
        }
        this.block = { unpaddedSize, totalSize, uncompressedSize, memory, dictionary,
          fromIndex: record !== undefined };
        this.state = 'blockData';
        return true;
      }
      case 'blockData': {
        if (pending.length < this.block.totalSize) return false;
        if (!this.host.takeBlock(this.block)) return false;
        this.state = 'blockHeader';
        return true;
      }
      case 'index': {
        // The index is checked against the decoded blocks, so they must be done first.
        this.host.startBatch();
        if (this.host.blocksInFlight() > 0) return false;
        if (this.current.expected === undefined) {
          this.current.expected = expectedTail(this.current);
          this.current.indexCheck = new format.IndexCheck(this.current.records);
        }
        const { expected, indexCheck } = this.current;
        const footerStart = expected.length - kHeaderSize;
        // The index is read as liblzma reads it, so that a wrong or cut index fails at the byte
        // where sequential decoding fails, with its verdict; the footer only whole, since which
        // fault liblzma names depends on all of it.
        if (indexCheck.length === undefined) {
          if (pending.length === 0) return false;
          const verdict = indexCheck.push(pending.peek(pending.length));
          pending.take(indexCheck.used);
          this.bytesIn += indexCheck.used;
          if (verdict === 'error') {
            this.host.fail(errors.codingError(LZMA_DATA_ERROR));
            return false;
          }
          if (verdict === 'more') return false;
        }
        if (pending.length < kHeaderSize) return false;
        const footer = pending.take(kHeaderSize);
        if (!footer.equals(expected.subarray(footerStart))) {
          this.host.fail(footerError(footer));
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
          this.host.startSequential([emptyStream(this.current), Buffer.alloc(this.padding)]);
          return false;
        }
        this.state = 'streamHeader';
        return true;
      }
      default:
        return false;
    }
  }

  // The end of the input: it must end after a whole stream and its padding. Returns null then;
  // anywhere else, the prefix that a sequential decoder takes, to say what sequential decoding
  // says of it, as { prefix }, or { error }.
  endOfInput() {
    if (this.state === 'padding' && this.pending.length === 0 && this.padding % 4 === 0) {
      return null;
    }
    switch (this.state) {
      case 'streamHeader':
        return { prefix: this.streamsSeen > 0 ? [emptyStream(this.current)] : [] };
      case 'padding':
        return { prefix: [emptyStream(this.current), Buffer.alloc(this.padding)] };
      case 'blockHeader':
      case 'blockData':
        // A block cut short: its decoder gives out what it can, then the verdict.
        return { prefix: [this.current.header] };
      default:
        return { error: errors.codingError(LZMA_BUF_ERROR) };
    }
  }
}

// The dictionary that a block's LZMA2 filter asks for, from its properties byte: what its decoder
// allocates. Other chains count for nothing here; their decoders are small.
function dictionaryOf(header) {
  const lzma2 = header.filters.find((filter) => filter.id === format.kFilterLzma2);
  if (lzma2 === undefined || lzma2.propertiesSize !== 1) return 0;
  return format.lzma2DictionarySize(lzma2.properties[0]) ?? 0;
}

// The index and footer that a stream of these blocks must end with.
function expectedTail(stream) {
  return format.streamTail(stream.flags, stream.records);
}

// liblzma's verdict on a stream footer that differs from the one its blocks call for: a footer
// whose CRC32 and magic bytes are right but whose flags have reserved bits set is for a newer
// format; anything else is corrupt.
function footerError(footer) {
  const { crcValid, magicValid, flags } = format.parseStreamFooter(footer);
  if (crcValid && magicValid && !format.flagsSupported(flags)) {
    return errors.codingError(LZMA_OPTIONS_ERROR);
  }
  return errors.codingError(LZMA_DATA_ERROR);
}

module.exports = { StreamParser, kBlockBound };
