// The block index of an .xz file: every stream's index, read from the end of the file back to
// its start, verified by liblzma and only then turned into stream and block records. Reads bytes
// held in memory, an open descriptor, or (asynchronously) a FileHandle. The bytes themselves
// are read by the format module (lib/format/xz.js); this file walks the file with it.
'use strict';

const fs = require('node:fs');
const native = require('../binding');
const errors = require('../errors');
const format = require('../format/xz');
const { bytesArgument, fileHandleArgument } = require('../options');
const { codingError, formatError } = errors;

const kHeaderSize = format.kStreamHeaderSize;
const kFooterSize = format.kStreamFooterSize;
const { checkName, checkSize, ceil4 } = format;
// Stream padding is read backwards in chunks of this size.
const kPaddingChunk = 4096;

function corrupt(cause) {
  return codingError(native.LZMA_DATA_ERROR, cause);
}

// The block records of every stream of a file, in file order, in two typed arrays of one entry
// a block, as liblzma keeps them: where each block's unpadded bytes end in the file, and where
// its decoded bytes end in the file's output. Every other figure follows from those and the
// block before: blocks start at the stream's first block or on the four-byte boundary after
// the block before, and stream starts are multiples of four too. Compressed figures are bounded
// by the file's size; decoded ones are numbers, or, in a table made with `bigint` for an index
// whose decoded sizes reach 2^53, BigInts.
class BlockTable {
  constructor(count, bigint) {
    this.length = count;
    this.bigint = bigint;
    this.unpaddedEnd = new Float64Array(count);
    this.uncompressedEnd = bigint ? new BigUint64Array(count) : new Float64Array(count);
    // Per stream, in file order: the first block's number (from 0) and where that block starts.
    this.streamFirst = [];
    this.streamBlocksAt = [];
  }

  // The stream (from 0) that holds block i, by bisection over the streams' first blocks.
  streamOf(i) {
    const first = this.streamFirst;
    let low = 0;
    let high = first.length - 1;
    while (low < high) {
      const middle = (low + high + 1) >>> 1;
      if (first[middle] <= i) low = middle;
      else high = middle - 1;
    }
    return low;
  }

  compressedOffset(i, stream = this.streamOf(i)) {
    return i === this.streamFirst[stream]
      ? this.streamBlocksAt[stream]
      : ceil4(this.unpaddedEnd[i - 1]);
  }

  unpaddedSize(i, stream) {
    return this.unpaddedEnd[i] - this.compressedOffset(i, stream);
  }

  uncompressedOffset(i) {
    if (i === 0) return this.bigint ? 0n : 0;
    return this.uncompressedEnd[i - 1];
  }

  uncompressedSize(i) {
    return this.uncompressedEnd[i] - this.uncompressedOffset(i);
  }

  // The first block whose decoded bytes end after `offset`; `length` when there is none.
  findEndAfter(offset) {
    const ends = this.uncompressedEnd;
    let low = 0;
    let high = this.length;
    while (low < high) {
      const middle = (low + high) >>> 1;
      if (ends[middle] <= offset) low = middle + 1;
      else high = middle;
    }
    return low;
  }

  // Block i as the record object that callers see.
  record(i) {
    const stream = this.streamOf(i);
    const compressedOffset = this.compressedOffset(i, stream);
    const unpaddedSize = this.unpaddedEnd[i] - compressedOffset;
    return {
      number: i + 1,
      numberInStream: i - this.streamFirst[stream] + 1,
      stream: stream + 1,
      compressedOffset,
      unpaddedSize,
      totalSize: ceil4(unpaddedSize),
      uncompressedOffset: this.uncompressedOffset(i),
      uncompressedSize: this.uncompressedSize(i),
    };
  }

  // Every block as record objects, or those of [from, to).
  records(from = 0, to = this.length) {
    const list = new Array(Math.max(to - from, 0));
    for (let i = from; i < to; i++) list[i - from] = this.record(i);
    return list;
  }
}

// Runs liblzma's index reader on a stream's bytes (the whole stream, or its header, index and
// footer joined); any refusal is the file's corruption.
function verifyStream(bytes) {
  try {
    return native.parseFileIndex(bytes);
  } catch (error) {
    throw corrupt(error);
  }
}

// The walk over the streams, shared by every reader: a generator that yields its requests and is
// driven by driveWalkSync or driveWalkAsync. It yields { read: [offset, length] } for bytes of the
// file and { verify: [start, end, header, tail] } for liblzma's check of the stream spanning
// [start, end), with its 12-byte header and its index plus footer. With `blocks` false it builds no
// block records, and a stream's uncompressed size may then be past 2^53, rounded as liblzma's
// figure is; with `blocks` true every figure is exact or the file is refused, unless `bigint`
// allows decoded figures from 2^53 up, which then come as BigInts.
function* walkStreams(size, { blocks, bigint = false }) {
  if (size === 0) throw formatError('File is empty');
  if (size < kHeaderSize + kFooterSize) throw formatError('Too small to be a valid .xz file');
  const magic = yield { read: [0, kHeaderSize] };
  if (!format.hasStreamMagic(magic)) throw formatError('File format not recognized');

  const found = [];
  // liblzma joins the indexes of a file's streams only while their uncompressed sizes add up to
  // at most the format's largest integer, and refuses the file as corrupt past it.
  let uncompressedTotal = 0n;
  let end = size;
  while (end > 0) {
    const paddingEnd = end;
    end = yield* skipPadding(end);
    if (end < kHeaderSize + kFooterSize) throw corrupt();

    const footer = yield { read: [end - kFooterSize, kFooterSize] };
    const { magicValid, indexSize } = format.parseStreamFooter(footer);
    if (!magicValid) throw corrupt();
    // The index's own size is checked against the room before the footer before it is read.
    if (indexSize > end - kHeaderSize - kFooterSize) throw corrupt();
    const indexStart = end - kFooterSize - indexSize;
    const tail = yield { read: [indexStart, indexSize + kFooterSize] };
    const records = format.scanIndex(tail.subarray(0, indexSize), indexStart - kHeaderSize);
    const start = indexStart - records.blocksSize - kHeaderSize;
    if (start < 0) throw corrupt();
    const header = Buffer.from(yield { read: [start, kHeaderSize] });

    // liblzma checks the header, the footer, their agreement and the index with its CRC32; the
    // records are trusted only once they also agree with what it found.
    const figures = yield { verify: [start, end, header, tail] };
    if (
      figures.streamCount !== 1 ||
      figures.blockCount !== records.count ||
      figures.compressedSize !== records.blocksSize ||
      figures.check !== format.flagsCheck(format.headerFlags(header)) ||
      (!records.unsafe && figures.uncompressedSize !== records.uncompressedSize)
    ) {
      throw corrupt();
    }
    uncompressedTotal += format.exactUncompressedSize(tail.subarray(0, indexSize), records);
    if (uncompressedTotal > format.kVliMax) throw corrupt();

    const stream = { start, end, padding: paddingEnd - end, header, indexSize, records, figures };
    // Only the index itself is kept, for its records, and only while they are still to be read.
    if (blocks) stream.index = tail.subarray(0, indexSize);
    found.push(stream);
    end = start;
  }
  found.reverse();
  return blocks ? exactRecords(found, size, bigint) : streamRecords(found, size);
}

// Moves `end` back over zero bytes in whole groups of four. A footer never ends in a zero byte,
// and the file starts with the header magic, so this stops at the previous stream's footer.
function* skipPadding(end) {
  while (end >= 4) {
    const length = Math.min(kPaddingChunk, end - (end % 4));
    const chunk = yield { read: [end - length, length] };
    let zeros = 0;
    while (zeros + 4 <= length && chunk.readUInt32LE(length - zeros - 4) === 0) zeros += 4;
    end -= zeros;
    if (zeros < length) break;
  }
  return end;
}

// The stream record that both result shapes start from.
function streamRecord(stream, number, uncompressedOffset, uncompressedSize) {
  const check = stream.figures.check;
  return {
    number,
    compressedOffset: stream.start,
    compressedSize: stream.end - stream.start,
    uncompressedOffset,
    uncompressedSize,
    check,
    checkName: checkName(check),
    padding: stream.padding,
    blockCount: stream.records.count,
    blocksSize: stream.records.blocksSize,
    indexSize: stream.indexSize,
    header: stream.header,
    flags: Buffer.from(format.headerFlags(stream.header)),
  };
}

// Streams only, with liblzma's uncompressed sizes: what listStreams reports.
function streamRecords(found, size) {
  let uncompressedOffset = 0;
  const streams = found.map((stream, i) => {
    const record = streamRecord(stream, i + 1, uncompressedOffset, stream.figures.uncompressedSize);
    uncompressedOffset += record.uncompressedSize;
    return record;
  });
  return summarize(streams, null, size, 0);
}

// Streams and blocks, every offset and size exact. Decoded figures past 2^53 refuse the file,
// or, with `bigint`, make every decoded figure of the file a BigInt. liblzma has checked that
// each stream's sum stays below 2^63, and liblzma's sums are rounded, so a file's figures are
// judged by this reader's own sums: in numbers, sizes only add up, so a file-wide offset that is
// exact at the end vouches for every size and offset before it.
function exactRecords(found, size, bigint) {
  let count = 0;
  let total = 0;
  for (const stream of found) {
    count += stream.records.count;
    total += stream.records.uncompressedSize;
  }
  const big = !Number.isSafeInteger(total);
  if (big && !bigint) throw corrupt();
  const table = new BlockTable(count, big);
  const streams = [];
  let uncompressedOffset = big ? 0n : 0;
  let first = 0;
  for (const [i, stream] of found.entries()) {
    const blocksAt = stream.start + kHeaderSize;
    table.streamFirst.push(first);
    table.streamBlocksAt.push(blocksAt);
    const streamEnd = format.fillIndexRecords(stream.index, stream.records, table.unpaddedEnd,
      table.uncompressedEnd, first, blocksAt, uncompressedOffset);
    stream.index = null;
    streams.push(streamRecord(stream, i + 1, uncompressedOffset, streamEnd - uncompressedOffset));
    uncompressedOffset = streamEnd;
    first += stream.records.count;
  }
  return summarize(streams, table, size, big ? 0n : 0);
}

// The result of a walk. With a block table, its records are `table`, which is not enumerable,
// and `blocks` lists them as objects, made only when it is first read.
function summarize(streams, table, size, zero) {
  const checks = [...new Set(streams.map((s) => s.check))].sort((a, b) => a - b);
  const result = { streams };
  if (table !== null) {
    Object.defineProperty(result, 'table', { value: table });
    Object.defineProperty(result, 'blocks', {
      enumerable: true,
      configurable: true,
      get() {
        const blocks = table.records();
        Object.defineProperty(result, 'blocks', {
          value: blocks, enumerable: true, writable: true, configurable: true,
        });
        return blocks;
      },
    });
  }
  return Object.assign(result, {
    streamCount: streams.length,
    blockCount: table !== null ? table.length : streams.reduce((sum, s) => sum + s.blockCount, 0),
    compressedSize: size,
    uncompressedSize: streams.reduce((sum, s) => sum + s.uncompressedSize, zero),
    padding: streams.reduce((sum, s) => sum + s.padding, 0),
    checks,
    checkNames: checks.map(checkName),
  });
}

// Drives a walk whose requests `source` answers synchronously.
function driveWalkSync(walk, source) {
  let step = walk.next();
  while (!step.done) step = walk.next(answer(step.value, source));
  return step.value;
}

// Drives a walk whose reads `source` answers with promises.
async function driveWalkAsync(walk, source) {
  let step = walk.next();
  while (!step.done) step = walk.next(await answer(step.value, source));
  return step.value;
}

function answer(request, source) {
  return request.read ? source.read(...request.read) : source.verify(...request.verify);
}

// The source over bytes in memory: reads are views, and liblzma reads each stream in place.
function memorySource(buffer) {
  bytesArgument('buffer', buffer);
  const bytes = Buffer.isBuffer(buffer)
    ? buffer
    : Buffer.from(buffer.buffer, buffer.byteOffset, buffer.byteLength);
  return {
    size: bytes.length,
    read: (offset, length) => bytes.subarray(offset, offset + length),
    verify: (start, end) => verifyStream(bytes.subarray(start, end)),
  };
}

// What a file source gives liblzma: the stream's header, index and footer joined, which is all
// that it reads of a stream.
function verifyJoined(start, end, header, tail) {
  return verifyStream(Buffer.concat([header, tail]));
}

// Reads `length` bytes at `offset` of an open descriptor; null when the file ends first.
function readFdFully(fd, offset, length) {
  const bytes = Buffer.alloc(length);
  let done = 0;
  while (done < length) {
    const n = fs.readSync(fd, bytes, done, length - done, offset + done);
    if (n === 0) return null;
    done += n;
  }
  return bytes;
}

// The source over an open descriptor, with positioned reads. A read that comes back short means
// that the file shrank under us, which is as good as corrupt.
function fdSource(fd) {
  return {
    size: fs.fstatSync(fd).size,
    read(offset, length) {
      const bytes = readFdFully(fd, offset, length);
      if (bytes === null) throw corrupt();
      return bytes;
    },
    verify: verifyJoined,
  };
}

async function fileHandleSource(handle) {
  fileHandleArgument(handle);
  const { size } = await handle.stat();
  return {
    size,
    async read(offset, length) {
      const bytes = Buffer.alloc(length);
      let done = 0;
      while (done < length) {
        const { bytesRead } = await handle.read(bytes, done, length - done, offset + done);
        if (bytesRead === 0) throw corrupt();
        done += bytesRead;
      }
      return bytes;
    },
    verify: verifyJoined,
  };
}

function walkSync(source, blocks, bigint) {
  return driveWalkSync(walkStreams(source.size, { blocks, bigint }), source);
}

// readIndex(buffer): the block index of a complete .xz file held in memory.
function readIndex(buffer) {
  return walkSync(memorySource(buffer), true);
}

// readIndexFd(fd[, { bigint }]): the same from an open file, reading only its footers, indexes,
// stream headers and stream padding. With `bigint`, an index whose decoded sizes reach 2^53 is
// read, with every decoded figure a BigInt, as the listing shows them.
function readIndexFd(fd, { bigint = false } = {}) {
  return walkSync(fdSource(fd), true, bigint);
}

// readIndexFile(fileHandle): the same through a fs.promises FileHandle, without blocking.
async function readIndexFile(fileHandle) {
  const source = await fileHandleSource(fileHandle);
  return driveWalkAsync(walkStreams(source.size, { blocks: true }), source);
}

// The stream list without block records, in memory and from a descriptor (see listStreams).
function listStreamRecords(buffer) {
  return walkSync(memorySource(buffer), false);
}

function listStreamRecordsFd(fd) {
  return walkSync(fdSource(fd), false);
}

// parseBlockHeader(bytes): the block header at the start of `bytes`, as the format module reads
// it, with liblzma's errors for what it refuses.
function parseBlockHeader(bytes) {
  return format.parseBlockHeader(bytesArgument('bytes', bytes));
}

module.exports = {
  BlockTable,
  readIndex,
  readIndexFd,
  readIndexFile,
  parseBlockHeader,
  listStreamRecords,
  listStreamRecordsFd,
  checkName,
  checkSize,
  readFdFully,
};
