// The .xz container format: its constants, variable-length integers, stream headers and footers,
// indexes and block headers, each read and written, the LZMA2 facts that the block layer needs
// (dictionary sizes, chunk headers) and the CRC32. Every other file asks here and spells none of
// it out; where liblzma exports a figure, it is liblzma's, under the format's name.
'use strict';

const native = require('../binding');
const errors = require('../errors');
const { crc32 } = require('./crc32');

// Every stream starts with these six bytes and its footer ends with the two after them.
const kStreamMagic = Buffer.from([0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00]);
const kFooterMagic = Buffer.from('YZ');
// The stream header and the stream footer are both this long.
const kStreamHeaderSize = native.LZMA_STREAM_HEADER_SIZE;
const kStreamFooterSize = native.LZMA_STREAM_HEADER_SIZE;
// Header, an empty index and footer: the smallest stream there is.
const kEmptyIndexSize = 8;
const kStreamSizeMin = kStreamHeaderSize + kEmptyIndexSize + kStreamFooterSize;
const kVliBytesMax = native.LZMA_VLI_BYTES_MAX;
// The byte where a block header would start that says the index starts instead.
const kIndexIndicator = 0x00;
// A block header's size is stored in its first byte in units of four, so it is at most this.
const kBlockHeaderSizeMax = 1024;
// The smallest unpadded size of a block: a 1-byte-counted header of 8 bytes cannot be less, but
// liblzma's index decoder accepts anything from 5 up, and so do these readers.
const kUnpaddedSizeMin = 5;
// Room that lzma_block_buffer_bound keeps in every block for its header fields and check: the
// size and flags bytes, both size fields at their longest, the LZMA2 filter's fields, the
// CRC32 and the largest check, rounded down to a multiple of four.
const kBlockHeadersBound = 92;
// Filter ids from 2^62 up are reserved by the format.
const kFilterIdReserved = 2n ** 62n;
// The largest value of the format's integers, and so the largest uncompressed size of a file.
const kVliMax = 2n ** 63n - 1n;

const kCheckNone = native.LZMA_CHECK_NONE;
const kCheckCrc32 = native.LZMA_CHECK_CRC32;
const kCheckCrc64 = native.LZMA_CHECK_CRC64;
const kCheckSha256 = native.LZMA_CHECK_SHA256;

// The filter ids that liblzma exports, and the BCJ filters that came with liblzma 5.4 and 5.6,
// after the ids that the native module exports.
const kFilterLzma2 = native.LZMA_FILTER_LZMA2;
const kFilterDelta = native.LZMA_FILTER_DELTA;
const kFilterX86 = native.LZMA_FILTER_X86;
const kFilterPowerpc = native.LZMA_FILTER_POWERPC;
const kFilterIa64 = native.LZMA_FILTER_IA64;
const kFilterArm = native.LZMA_FILTER_ARM;
const kFilterArmthumb = native.LZMA_FILTER_ARMTHUMB;
const kFilterSparc = native.LZMA_FILTER_SPARC;
const kFilterArm64 = 0x0a;
const kFilterRiscv = 0x0b;

// Block header flags: the filter count less one, bits reserved for a newer format, and whether
// each size field is present.
const kBlockFilterCountMask = 0x03;
const kBlockFlagsReserved = 0x3c;
const kBlockHasCompressedSize = 0x40;
const kBlockHasUncompressedSize = 0x80;

// The names xz prints for the check ids; ids 2, 3, 5 to 9 and 11 to 15 are reserved and shown as
// Unknown-N.
const kCheckNames = { 0: 'None', 1: 'CRC32', 4: 'CRC64', 10: 'SHA-256' };

function checkName(id) {
  return kCheckNames[id] || `Unknown-${id}`;
}

// The size of the check field for a check id, reserved ids included: the format fixes them in
// groups of three (4, 8, 16, 32 and 64 bytes).
function checkSize(id) {
  return id === 0 ? 0 : 4 << Math.floor((id - 1) / 3);
}

function corrupt() {
  return errors.codingError(native.LZMA_DATA_ERROR);
}

function unsupported() {
  return errors.codingError(native.LZMA_OPTIONS_ERROR);
}

// Sizes in the format are padded to multiples of four.
function ceil4(size) {
  return Math.ceil(size / 4) * 4;
}

// ---- Variable-length integers: seven bits a byte, low bits first, the top bit set on every
// byte but the last.

// Reads the integer at `position`, which must end before `end`: at most nine bytes and no
// superfluous zero byte at the end, as liblzma requires. Returns [value, position after it]; a
// value past 2^53 comes back rounded but still above Number.MAX_SAFE_INTEGER, since every
// partial sum only grows. Throws LZMA_DATA_ERROR.
function readVli(bytes, position, end) {
  let value = 0;
  for (let i = 0; i < kVliBytesMax; i++) {
    if (position >= end) throw corrupt();
    const byte = bytes[position++];
    value += (byte & 0x7f) * 2 ** (7 * i);
    if ((byte & 0x80) === 0) {
      if (byte === 0 && i > 0) throw corrupt();
      return [value, position];
    }
  }
  throw corrupt();
}

// The same integer as a BigInt, for filter ids, which may exceed 2^53: read and checked by
// readVli, then added up again exactly.
function readVliBig(bytes, position, end) {
  const [, next] = readVli(bytes, position, end);
  let value = 0n;
  for (let i = next - 1; i >= position; i--) value = (value << 7n) | BigInt(bytes[i] & 0x7f);
  return [value, next];
}

// The position after the integer that readVliFast read last.
let vliEnd = 0;

// readVli without an array per call, for the records of an index, which may number tens of
// millions: the value is returned and the position after it left in vliEnd.
function readVliFast(bytes, position, end) {
  let value = 0;
  let scale = 1;
  for (let i = 0; i < kVliBytesMax; i++) {
    if (position >= end) throw corrupt();
    const byte = bytes[position++];
    value += (byte & 0x7f) * scale;
    if ((byte & 0x80) === 0) {
      if (byte === 0 && i > 0) throw corrupt();
      vliEnd = position;
      return value;
    }
    scale *= 128;
  }
  throw corrupt();
}

// The same integer as a BigInt, exact past 2^53, from bytes that readVliFast has accepted.
function vliBigAt(bytes, position) {
  let next = position;
  while (bytes[next] & 0x80) next++;
  let value = 0n;
  for (let i = next; i >= position; i--) value = (value << 7n) | BigInt(bytes[i] & 0x7f);
  vliEnd = next + 1;
  return value;
}

// The position after the integer that starts at `position`, which is well formed or runs on to
// `end`; `end` at most.
function skipVli(bytes, position, end) {
  while (position < end && bytes[position] & 0x80) position++;
  return position + 1;
}

// Appends the integer `value` (a safe integer, or a BigInt) to the array of bytes `bytes`.
function writeVli(bytes, value) {
  if (typeof value === 'bigint') {
    while (value >= 0x80n) {
      bytes.push(Number(value & 0x7fn) | 0x80);
      value >>= 7n;
    }
    bytes.push(Number(value));
    return;
  }
  while (value >= 0x80) {
    bytes.push((value % 0x80) | 0x80);
    value = Math.floor(value / 0x80);
  }
  bytes.push(value);
}

// ---- Stream header and footer: the magic bytes, two bytes of stream flags (the check id in
// the low bits of the second, every other bit reserved) and their CRC32; the footer also holds
// the index's size in units of four, less one.

// The check id that stream flags name.
function flagsCheck(flags) {
  return flags[1] & 0x0f;
}

// Whether stream flags set only bits this format version knows.
function flagsSupported(flags) {
  return flags[0] === 0 && (flags[1] & 0xf0) === 0;
}

// The two stream-flag bytes of a stream header, as a view.
function headerFlags(header) {
  return header.subarray(6, 8);
}

// Whether `bytes` begin with the stream magic, by the native test that the public isXZ is.
function hasStreamMagic(bytes) {
  return native.isXZ(bytes);
}

// The stream header at the start of `bytes`: { flags, check } (flags a view into `bytes`), or
// null when the bytes are too short, lack the magic, set reserved flag bits or fail the CRC32.
function parseStreamHeader(bytes) {
  if (bytes.length < kStreamHeaderSize || !hasStreamMagic(bytes)) return null;
  const flags = headerFlags(bytes);
  if (!flagsSupported(flags) || crc32(flags) !== readUInt32(bytes, 8)) return null;
  return { flags, check: flagsCheck(flags) };
}

// The stream header of a stream with the check `check`.
function writeStreamHeader(check) {
  const header = Buffer.alloc(kStreamHeaderSize);
  kStreamMagic.copy(header);
  header[7] = check;
  header.writeUInt32LE(crc32(header.subarray(6, 8)), 8);
  return header;
}

// The 12 bytes of a stream footer, read as they are: { indexSize (the backward size in bytes),
// flags, crcValid, magicValid }.
function parseStreamFooter(footer) {
  return {
    indexSize: (readUInt32(footer, 4) + 1) * 4,
    flags: footer.subarray(8, 10),
    crcValid: crc32(footer.subarray(4, 10)) === readUInt32(footer, 0),
    magicValid: footer[10] === kFooterMagic[0] && footer[11] === kFooterMagic[1],
  };
}

// Writes into `footer` (12 bytes) the footer of a stream with the stream flags `flags` whose
// index is `indexSize` bytes long.
function writeStreamFooter(footer, flags, indexSize) {
  footer.writeUInt32LE(indexSize / 4 - 1, 4);
  footer[8] = flags[0];
  footer[9] = flags[1];
  footer.writeUInt32LE(crc32(footer.subarray(4, 10)), 0);
  kFooterMagic.copy(footer, 10);
}

function readUInt32(bytes, at) {
  return (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24)) >>> 0;
}

// ---- The index: the indicator, the record count, each block's unpadded and uncompressed size,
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
  let position = vliEnd;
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
    uncompressedSize += readVliFast(index, vliEnd, end);
    position = vliEnd;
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
    if (bigint) uncompressed += vliBigAt(index, vliEnd);
    else uncompressed += readVliFast(index, vliEnd, end);
    uncompressedEnd[i] = uncompressed;
    position = vliEnd;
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
    position = vliEnd;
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

// The number of bytes of `value` as a variable-length integer.
function vliSize(value) {
  let size = 1;
  while (value >= 0x80) {
    value = Math.floor(value / 0x80);
    size++;
  }
  return size;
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

// ---- Block headers: the size byte, the flags, the optional compressed and uncompressed sizes,
// each filter's id, properties size and properties, zero padding and the CRC32.

// The size of a block header from its first byte (which must not be kIndexIndicator).
function blockHeaderSize(firstByte) {
  return (firstByte + 1) * 4;
}

// The block header at the start of `bytes`, checked the way liblzma's lzma_block_header_decode
// checks it and in the same order, so that the error is the one liblzma gives: the CRC32 first
// (LZMA_DATA_ERROR), then reserved flag bits and non-zero padding (LZMA_OPTIONS_ERROR, as a
// newer format could use them), and malformed fields (LZMA_DATA_ERROR). Whether liblzma supports
// a filter and its properties is not judged here: liblzma refuses an unknown filter as soon as
// it meets it (LZMA_OPTIONS_ERROR), so a header that also has a malformed field after it gets
// LZMA_DATA_ERROR here. Sizes past 2^53 are refused as corrupt, as in the index.
function parseBlockHeader(bytes) {
  if (bytes.length === 0 || bytes[0] === kIndexIndicator) throw corrupt();
  const headerSize = blockHeaderSize(bytes[0]);
  if (headerSize > bytes.length) throw corrupt();
  const end = headerSize - 4;
  if (crc32(bytes, 0, end) !== readUInt32(bytes, end)) throw corrupt();

  // The streams and the command line parse one header a block, and blocks may be tiny: the
  // fields are read with readVliFast, without an array a field.
  const flags = bytes[1];
  if (flags & kBlockFlagsReserved) throw unsupported();
  let position = 2;
  let compressedSize = null;
  let uncompressedSize = null;
  if (flags & kBlockHasCompressedSize) {
    compressedSize = readVliFast(bytes, position, end);
    position = vliEnd;
    if (compressedSize === 0 || compressedSize > Number.MAX_SAFE_INTEGER) throw corrupt();
  }
  if (flags & kBlockHasUncompressedSize) {
    uncompressedSize = readVliFast(bytes, position, end);
    position = vliEnd;
    if (uncompressedSize > Number.MAX_SAFE_INTEGER) throw corrupt();
  }
  const filters = [];
  for (let i = 0; i <= (flags & kBlockFilterCountMask); i++) {
    const idAt = position;
    const roughId = readVliFast(bytes, position, end);
    position = vliEnd;
    // A rounded id is above the safe integers, as is every id that needs the exact figure.
    const id = roughId > Number.MAX_SAFE_INTEGER ? vliBigAt(bytes, idAt) : roughId;
    position = vliEnd;
    if (id >= kFilterIdReserved) throw corrupt();
    const propertiesSize = readVliFast(bytes, position, end);
    position = vliEnd;
    if (propertiesSize > end - position) throw corrupt();
    // No filter has an id past 2^53; liblzma would not know it either.
    if (typeof id === 'bigint') throw unsupported();
    filters.push({
      id,
      propertiesSize,
      properties: Buffer.from(bytes.subarray(position, position + propertiesSize)),
    });
    position += propertiesSize;
  }
  for (; position < end; position++) {
    if (bytes[position] !== 0x00) throw unsupported();
  }
  return { headerSize, compressedSize, uncompressedSize, filters };
}

// One filter's fields as a block header holds them: id, size of properties, properties.
function filterFlags({ id, properties }) {
  const fields = [];
  writeVli(fields, id);
  writeVli(fields, properties.length);
  return Buffer.concat([Buffer.from(fields), properties]);
}

// The block header of the filter chain `filters` ({ id, properties }), without size fields,
// padded with zeros and closed by its CRC32; null when it would not fit.
function writeBlockHeader(filters) {
  const fields = Buffer.concat(filters.map(filterFlags));
  const size = ceil4(2 + fields.length + 4);
  if (size > kBlockHeaderSizeMax) return null;
  const header = Buffer.alloc(size);
  header[0] = size / 4 - 1;
  header[1] = filters.length - 1;
  fields.copy(header, 2);
  header.writeUInt32LE(crc32(header.subarray(0, size - 4)), size - 4);
  return header;
}

// The block header at the start of `bytes` without its size fields: the flags lose their size
// bits and the header gets more padding in place of the fields, with its CRC32 made anew. The
// fields must be well formed (a stream decoder has read them); a size field that runs on past
// the header only leaves a copy that parseBlockHeader refuses.
function withoutSizeFields(bytes) {
  const end = blockHeaderSize(bytes[0]) - 4;
  let position = 2;
  for (const bit of [kBlockHasCompressedSize, kBlockHasUncompressedSize]) {
    if ((bytes[1] & bit) === 0) continue;
    position = skipVli(bytes, position, end);
  }
  const copy = Buffer.alloc(end + 4);
  copy[0] = bytes[0];
  copy[1] = bytes[1] & ~(kBlockHasCompressedSize | kBlockHasUncompressedSize);
  copy.set(bytes.subarray(Math.min(position, end), end), 2);
  copy.writeUInt32LE(crc32(copy.subarray(0, end)), end);
  return copy;
}

// The size fields of a block header that liblzma has accepted, as BigInts (null where left
// out), exact past 2^53 where parseBlockHeader refuses them.
function blockHeaderSizeFields(bytes) {
  const sizes = { compressedSize: null, uncompressedSize: null };
  let position = 2;
  if (bytes[1] & kBlockHasCompressedSize) {
    sizes.compressedSize = vliBigAt(bytes, position);
    position = vliEnd;
  }
  if (bytes[1] & kBlockHasUncompressedSize) sizes.uncompressedSize = vliBigAt(bytes, position);
  return sizes;
}

// The largest block that liblzma may give out for `size` bytes of input, as
// lzma_block_buffer_bound reckons it: LZMA2's data with a header per 64 KiB chunk and the end
// marker, padded to four bytes, plus room for the largest block header fields and check.
function blockBufferBound(size) {
  return kBlockHeadersBound + ceil4(lzma2StoredSize(size));
}

// The size of `size` bytes as LZMA2 data of uncompressed chunks: a header per 64 KiB chunk and
// the end marker (lzma2_bound in liblzma), which is also the most it lets LZMA2 data take.
function lzma2StoredSize(size) {
  return size + Math.ceil(size / kLzma2ChunkMax) * kLzma2UncompressedHeaderSize + 1;
}

// The filter chain of a block that liblzma stores in uncompressed chunks when its data does not
// compress: LZMA2 alone, with the smallest dictionary (4 KiB, properties byte 0), whatever the
// stream's chain is, as nothing in the block needs a dictionary or a filter.
const kStoredFilters = [{ id: kFilterLzma2, properties: Buffer.from([0]) }];

// The header of a block of `size` bytes stored in uncompressed LZMA2 chunks, as liblzma's
// threaded encoder writes it: the chain above and both size fields, at the size they need.
function storedBlockHeader(size) {
  const compressedSize = lzma2StoredSize(size);
  const fields = kStoredFilters.reduce((sum, filter) => sum + filterFlags(filter).length, 0);
  const headerSize = ceil4(2 + vliSize(compressedSize) + vliSize(size) + fields + 4);
  return writeSizedBlockHeader(kStoredFilters, compressedSize, size, headerSize);
}

// Writes the header of an uncompressed LZMA2 chunk of `size` bytes (1 to 64 KiB) into `bytes`
// at `at`: the control byte, which for the first chunk of a block also resets the dictionary,
// and the size less one, big-endian.
function writeUncompressedChunkHeader(bytes, at, first, size) {
  bytes[at] = first ? 0x01 : 0x02;
  bytes[at + 1] = (size - 1) >> 8;
  bytes[at + 2] = (size - 1) & 0xff;
}

// The size that liblzma's multi-threaded encoder reserves for the header of each block when its
// blocks hold `blockSize` bytes: the header of the filter chain `filters` ({ id, properties })
// with both size fields, the compressed one as large as the largest block of that size can be.
// Every block's header is written at that size, its real sizes padded with zeros, so a shorter
// block keeps the long header.
function reservedBlockHeaderSize(filters, blockSize) {
  const fields = filters.reduce((sum, filter) => sum + filterFlags(filter).length, 0);
  return ceil4(2 + vliSize(blockBufferBound(blockSize)) + vliSize(blockSize) + fields + 4);
}

// The block header of the filter chain `filters` with both size fields, padded with zeros to
// `headerSize` bytes (at least what the fields take) and closed by its CRC32.
function writeSizedBlockHeader(filters, compressedSize, uncompressedSize, headerSize) {
  const fields = [];
  writeVli(fields, compressedSize);
  writeVli(fields, uncompressedSize);
  const header = Buffer.alloc(headerSize);
  header[0] = headerSize / 4 - 1;
  header[1] = (filters.length - 1) | kBlockHasCompressedSize | kBlockHasUncompressedSize;
  header.set(fields, 2);
  Buffer.concat(filters.map(filterFlags)).copy(header, 2 + fields.length);
  header.writeUInt32LE(crc32(header.subarray(0, headerSize - 4)), headerSize - 4);
  return header;
}

// ---- LZMA2

// LZMA2 chunks hold at most this much input, and an uncompressed chunk's header is this long.
const kLzma2ChunkMax = 65536;
const kLzma2UncompressedHeaderSize = 3;

// The largest dictionary-size byte of the LZMA2 properties.
const kLzma2DictByteMax = 40;

// The dictionary size that an LZMA2 properties byte stands for: 2 or 3 times a power of two
// from 4 KiB, and 40 for the largest 32-bit size; null for a byte past 40, which liblzma refuses.
function lzma2DictionarySize(byte) {
  if (byte > kLzma2DictByteMax) return null;
  if (byte === kLzma2DictByteMax) return 2 ** 32 - 1;
  return (2 + (byte & 1)) * 2 ** (Math.floor(byte / 2) + 11);
}

// The size of the LZMA2 chunk whose header starts at `at`, header included, where `byteAt(i)`
// gives the byte at i or -1 when it has not arrived: 1 for the end marker, 0 when the header has
// not all arrived, -1 when the byte at `at` is no chunk header. An uncompressed chunk's header
// holds its size less one in two bytes; an LZMA chunk's holds five bits of its uncompressed size
// in the control byte, two more bytes of it, its compressed size less one in two bytes, and a
// properties byte when the control byte asks for new properties.
function lzma2ChunkSize(byteAt, at) {
  const control = byteAt(at);
  if (control === -1) return 0;
  if (control === 0x00) return 1;
  if (control === 0x01 || control === 0x02) {
    if (byteAt(at + 2) === -1) return 0;
    return 3 + ((byteAt(at + 1) << 8) | byteAt(at + 2)) + 1;
  }
  if (control >= 0x80) {
    if (byteAt(at + 4) === -1) return 0;
    return 5 + (control >= 0xc0 ? 1 : 0) + ((byteAt(at + 3) << 8) | byteAt(at + 4)) + 1;
  }
  return -1;
}

// The length of the LZMA2 data that starts at `start` in `bytes`, its end marker included, read
// from its chunk headers; -1 when the chunks run past `end` or a byte is no chunk header.
function lzma2DataSize(bytes, start, end) {
  return lzma2DataSizeAt((i) => (i < end ? bytes[i] : -1), start, end);
}

// lzma2DataSize over bytes that `byteAt(i)` gives (-1 past `end`), for data held in pieces.
function lzma2DataSizeAt(byteAt, start, end) {
  let at = start;
  for (;;) {
    const size = lzma2ChunkSize(byteAt, at);
    if (size <= 0) return -1;
    at += size;
    if (at > end) return -1;
    if (size === 1) return at - start;
  }
}

module.exports = {
  kStreamMagic,
  kFooterMagic,
  kStreamHeaderSize,
  kStreamFooterSize,
  kStreamSizeMin,
  kIndexIndicator,
  kBlockHeaderSizeMax,
  kCheckNone,
  kCheckCrc32,
  kCheckCrc64,
  kCheckSha256,
  kFilterLzma2,
  kFilterDelta,
  kFilterX86,
  kFilterPowerpc,
  kFilterIa64,
  kFilterArm,
  kFilterArmthumb,
  kFilterSparc,
  kFilterArm64,
  kFilterRiscv,
  checkName,
  checkSize,
  ceil4,
  readVli,
  readVliBig,
  writeVli,
  flagsCheck,
  flagsSupported,
  headerFlags,
  hasStreamMagic,
  parseStreamHeader,
  writeStreamHeader,
  parseStreamFooter,
  scanIndex,
  fillIndexRecords,
  exactUncompressedSize,
  kVliMax,
  streamTail,
  IndexCheck,
  blockHeaderSize,
  parseBlockHeader,
  filterFlags,
  writeBlockHeader,
  withoutSizeFields,
  blockHeaderSizeFields,
  blockBufferBound,
  reservedBlockHeaderSize,
  writeSizedBlockHeader,
  lzma2DataSize,
  lzma2DataSizeAt,
  lzma2StoredSize,
  storedBlockHeader,
  kLzma2ChunkMax,
  kLzma2UncompressedHeaderSize,
  writeUncompressedChunkHeader,
  lzma2DictionarySize,
  lzma2ChunkSize,
  crc32,
};
