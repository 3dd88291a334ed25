// The index of a stream: scanned and read into the block table's typed arrays, written for a
// run of blocks with the stream footer after it, and checked byte by byte as liblzma's stream
// decoder checks it.
'use strict';

const { crc32 } = require('./crc32');
const {
  ceil4, corrupt, kEmptyIndexSize, kIndexIndicator, kStreamFooterSize, kUnpaddedSizeMin,
  kVliBytesMax, readUInt32, readVliFast, skipVli, vliBigAt, vliRead, vliSize, writeStreamFooter,
  writeVli,
} = require('./container');

// The index: the indicator, the record count, each block's unpadded and uncompressed size,
// zero padding to a multiple of four and the CRC32 of all of that.

// Scans an index whose bytes are exactly `index` (the footer's backward size). Nothing here is
// trusted yet: it only has to be safe to read and consistent in itself, and it tells how large
// the stream's blocks are, `room` at most. No record is kept: fillIndexRecords reads them again
// when they are wanted. `unsafe` says that an uncompressed size or their sum exceeds 2^53, so
// that those figures cannot be exact as numbers. Throws LZMA_DATA_ERROR.
function scanIndex(index, room) {
  const end = index.length - 4;
  if (index.length < kEmptyIndexSize || index.length % 4 !== 0 || index[0] !== kIndexIndicator) {
    throw corrupt();
  }
  const count = readVliFast(index, 1, end);
  let position = vliRead.end;
  // Each record takes at least two bytes of the index and eight bytes of blocks before it, `room`
  // at most: a count that cannot fit is refused before any loop.
  if (count > (end - position) / 2 || count > room / 8) throw corrupt();
  const recordsAt = position;
  let blocksSize = 0;
  let uncompressedSize = 0;
  for (let i = 0; i < count; i++) {
    const unpadded = readVliFast(index, position, end);
    if (unpadded < kUnpaddedSizeMin || unpadded > Number.MAX_SAFE_INTEGER) throw corrupt();
    blocksSize += ceil4(unpadded);
    // No file holds more than 2^53 bytes, so larger blocks cannot be there.
    if (blocksSize > Number.MAX_SAFE_INTEGER) throw corrupt();
    uncompressedSize += readVliFast(index, vliRead.end, end);
    position = vliRead.end;
  }
  while (position % 4 !== 0) {
    if (position >= end || index[position++] !== 0x00) throw corrupt();
  }
  // The records must end exactly where the backward size says, right before the CRC32.
  if (position !== end || crc32(index.subarray(0, end)) !== readUInt32(index, end)) {
    throw corrupt();
  }
  const unsafe = !Number.isSafeInteger(uncompressedSize);
  return { count, recordsAt, blocksSize, uncompressedSize, unsafe };
}

// Reads the records of an index that scanIndex accepted (`scanned` its result) into the arrays
// `unpaddedEnd` and `uncompressedEnd` from entry `first` on: where each block's unpadded bytes
// end, for blocks that start at `blocksAt`, and where its decoded bytes end, for output that
// starts at `uncompressedAt` (a BigInt when `uncompressedEnd` holds BigInts). Returns where the
// output ends.
function fillIndexRecords(index, scanned, unpaddedEnd, uncompressedEnd, first, blocksAt,
  uncompressedAt) {
  const end = index.length - 4;
  const bigint = typeof uncompressedAt === 'bigint';
  let position = scanned.recordsAt;
  let compressed = blocksAt;
  let uncompressed = uncompressedAt;
  for (let i = first; i < first + scanned.count; i++) {
    const unpadded = readVliFast(index, position, end);
    unpaddedEnd[i] = compressed + unpadded;
    compressed += ceil4(unpadded);
    if (bigint) uncompressed += vliBigAt(index, vliRead.end);
    else uncompressed += readVliFast(index, vliRead.end, end);
    uncompressedEnd[i] = uncompressed;
    position = vliRead.end;
  }
  return uncompressed;
}

// The sum of the uncompressed sizes of an index that scanIndex accepted (`scanned` its result),
// as a BigInt: exact where scanIndex's own sum is not.
function exactUncompressedSize(index, scanned) {
  if (!scanned.unsafe) return BigInt(scanned.uncompressedSize);
  const end = index.length - 4;
  let position = scanned.recordsAt;
  let sum = 0n;
  for (let i = 0; i < scanned.count; i++) {
    position = skipVli(index, position, end);
    sum += vliBigAt(index, position);
    position = vliRead.end;
  }
  return sum;
}

// The index of a stream with these block records ({ unpaddedSize, uncompressedSize }), CRC32
// included, as an array of bytes.
function writeIndex(records) {
  const index = [kIndexIndicator];
  writeVli(index, records.length);
  for (const { unpaddedSize, uncompressedSize } of records) {
    writeVli(index, unpaddedSize);
    writeVli(index, uncompressedSize);
  }
  while (index.length % 4 !== 0) index.push(0x00);
  return index;
}

// The index of a stream with these block records and the stream footer after it, for a stream
// whose header carries the two stream-flag bytes `flags`.
function streamTail(flags, records) {
  const index = writeIndex(records);
  const indexSize = index.length + 4;
  const tail = Buffer.alloc(indexSize + kStreamFooterSize);
  tail.set(index);
  tail.writeUInt32LE(crc32(tail.subarray(0, index.length)), index.length);
  writeStreamFooter(tail.subarray(indexSize), flags, indexSize);
  return tail;
}

// The largest unpadded size liblzma's index decoder takes: the largest integer the format can
// hold, rounded down to a multiple of four.
const kUnpaddedSizeMax = 2 ** 63 - 4;

// A stream's index read as liblzma's stream decoder reads it, byte by byte, against the records
// of the blocks decoded before it: it tells at which byte liblzma refuses the index, so that a
// decoder that checks the index itself refuses it at that same byte, and a cut index short of
// it is only cut. liblzma checks the record count as soon as it is read and each size as it is
// read (against the blocks' totals), the records themselves once the byte after their padding
// is there (it compares sums and a hash of them), and the CRC32 byte by byte.
class IndexCheck {
  // `records` are the blocks' { unpaddedSize, uncompressedSize }, in file order.
  constructor(records) {
    this.records = records;
    this.totals = { blocksSize: 0, uncompressedSize: 0, listSize: 0 };
    for (const { unpaddedSize, uncompressedSize } of records) {
      addRecord(this.totals, unpaddedSize, uncompressedSize);
    }
    this.sums = { blocksSize: 0, uncompressedSize: 0, listSize: 0 };
    this.state = 'indicator';
    this.bytes = [];
    this.vli = 0;
    this.vliBytes = 0;
    this.read = 0;
    this.unpadded = 0;
    this.same = true;
    this.padding = 0;
    this.crc = 0;
    this.crcBytes = 0;
    // The index's size, once it is read whole and good.
    this.length = undefined;
    // How many bytes the last push() took.
    this.used = 0;
  }

  // Takes the next bytes of the index. Returns 'error' at the byte that liblzma refuses,
  // 'done' after the last byte of a good index, else 'more'; `used` says how many bytes it took.
  push(bytes) {
    for (let i = 0; i < bytes.length; i++) {
      const verdict = this.byte(bytes[i]);
      if (verdict !== 'more') {
        this.used = i + 1;
        return verdict;
      }
    }
    this.used = bytes.length;
    return 'more';
  }

  byte(b) {
    if (this.state === 'compare') {
      if (!this.same) return 'error';
      this.crc = crc32(Buffer.from(this.bytes));
      this.state = 'crc';
    }
    if (this.state !== 'crc') this.bytes.push(b);
    switch (this.state) {
      case 'indicator':
        if (b !== kIndexIndicator) return 'error';
        this.state = 'count';
        return 'more';
      case 'count':
      case 'unpadded':
      case 'uncompressed':
        return this.vliByte(b);
      case 'padding':
        if (b !== 0x00) return 'error';
        this.padding--;
        if (this.padding === 0) this.state = 'compare';
        return 'more';
      case 'crc':
        if (((this.crc >>> (8 * this.crcBytes)) & 0xff) !== b) return 'error';
        this.crcBytes++;
        if (this.crcBytes < 4) return 'more';
        this.length = this.bytes.length + 4;
        return 'done';
      default:
        return 'error';
    }
  }

  // One byte of a variable-length integer, read by liblzma's rules (at most kVliBytesMax bytes,
  // no superfluous zero byte at its end), and the field it completes.
  vliByte(b) {
    this.vli += (b & 0x7f) * 2 ** (7 * this.vliBytes);
    this.vliBytes++;
    if (b & 0x80) return this.vliBytes === kVliBytesMax ? 'error' : 'more';
    if (b === 0x00 && this.vliBytes > 1) return 'error';
    const value = this.vli;
    this.vli = 0;
    this.vliBytes = 0;
    return this.field(value);
  }

  field(value) {
    if (this.state === 'count') {
      if (value !== this.records.length) return 'error';
      return value === 0 ? this.startPadding() : this.next('unpadded');
    }
    if (this.state === 'unpadded') {
      if (value < kUnpaddedSizeMin || value > kUnpaddedSizeMax) return 'error';
      this.unpadded = value;
      return this.next('uncompressed');
    }
    const want = this.records[this.read];
    if (want.unpaddedSize !== this.unpadded || want.uncompressedSize !== value) this.same = false;
    addRecord(this.sums, this.unpadded, value);
    const { sums, totals } = this;
    if (sums.blocksSize > totals.blocksSize || sums.uncompressedSize > totals.uncompressedSize ||
      sums.listSize > totals.listSize) {
      return 'error';
    }
    this.read++;
    return this.read === this.records.length ? this.startPadding() : this.next('unpadded');
  }

  next(state) {
    this.state = state;
    return 'more';
  }

  startPadding() {
    this.padding = (4 - ((1 + vliSize(this.records.length) + this.sums.listSize) % 4)) % 4;
    this.state = this.padding === 0 ? 'compare' : 'padding';
    return 'more';
  }
}

// Adds a record to the sums that liblzma keeps of an index.
function addRecord(sums, unpaddedSize, uncompressedSize) {
  sums.blocksSize += ceil4(unpaddedSize);
  sums.uncompressedSize += uncompressedSize;
  sums.listSize += vliSize(unpaddedSize) + vliSize(uncompressedSize);
}

module.exports = {
  scanIndex, fillIndexRecords, exactUncompressedSize, streamTail, IndexCheck,
};
