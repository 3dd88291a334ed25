// The .xz container's basics: its constants (magic bytes, sizes, check and filter ids, block
// header flags), variable-length integers, and stream headers and footers, each read and
// written. The indexes (stream-index.js) and block headers (block.js) are read with these;
// lib/format/xz.js gathers all of it for the rest of lib/.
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

// The position after the integer that readVliFast or vliBigAt read last.
const vliRead = { end: 0 };

// readVli without an array per call, for the records of an index, which may number tens of
// millions: the value is returned and the position after it left in vliRead.end.
function readVliFast(bytes, position, end) {
  let value = 0;
  let scale = 1;
  for (let i = 0; i < kVliBytesMax; i++) {
    if (position >= end) throw corrupt();
    const byte = bytes[position++];
    value += (byte & 0x7f) * scale;
    if ((byte & 0x80) === 0) {
      if (byte === 0 && i > 0) throw corrupt();
      vliRead.end = position;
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
  vliRead.end = next + 1;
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

// The number of bytes of `value` as a variable-length integer.
function vliSize(value) {
  let size = 1;
  while (value >= 0x80) {
    value = Math.floor(value / 0x80);
    size++;
  }
  return size;
}

module.exports = {
  kStreamMagic, kFooterMagic, kStreamHeaderSize, kStreamFooterSize, kStreamSizeMin,
  kIndexIndicator, kBlockHeaderSizeMax, kCheckNone, kCheckCrc32, kCheckCrc64, kCheckSha256,
  kFilterLzma2, kFilterDelta, kFilterX86, kFilterPowerpc, kFilterIa64, kFilterArm,
  kFilterArmthumb, kFilterSparc, kFilterArm64, kFilterRiscv, checkName, checkSize, ceil4, readVli,
  readVliBig, writeVli, flagsCheck, flagsSupported, headerFlags, hasStreamMagic,
  parseStreamHeader, writeStreamHeader, parseStreamFooter, kVliMax, corrupt,
  kBlockFilterCountMask, kBlockFlagsReserved, kBlockHasCompressedSize, kBlockHasUncompressedSize,
  kBlockHeadersBound, kEmptyIndexSize, kFilterIdReserved, kUnpaddedSizeMin, kVliBytesMax,
  readUInt32, readVliFast, skipVli, unsupported, vliBigAt, vliRead, vliSize, writeStreamFooter,
};
