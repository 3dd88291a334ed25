// Block headers, read and written, and the LZMA2 facts that the block layer needs: dictionary
// sizes, chunk headers, the size of stored data.
'use strict';

const { crc32 } = require('./crc32');
const {
  ceil4, corrupt, kBlockFilterCountMask, kBlockFlagsReserved, kBlockHasCompressedSize,
  kBlockHasUncompressedSize, kBlockHeaderSizeMax, kBlockHeadersBound, kFilterIdReserved,
  kFilterLzma2, kIndexIndicator, readUInt32, readVliFast, skipVli, unsupported, vliBigAt, vliRead,
  vliSize, writeVli,
} = require('./container');

// Block headers: the size byte, the flags, the optional compressed and uncompressed sizes,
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
    position = vliRead.end;
    if (compressedSize === 0 || compressedSize > Number.MAX_SAFE_INTEGER) throw corrupt();
  }
  if (flags & kBlockHasUncompressedSize) {
    uncompressedSize = readVliFast(bytes, position, end);
    position = vliRead.end;
    if (uncompressedSize > Number.MAX_SAFE_INTEGER) throw corrupt();
  }
  const filters = [];
  for (let i = 0; i <= (flags & kBlockFilterCountMask); i++) {
    const idAt = position;
    const roughId = readVliFast(bytes, position, end);
    position = vliRead.end;
    // A rounded id is above the safe integers, as is every id that needs the exact figure.
    const id = roughId > Number.MAX_SAFE_INTEGER ? vliBigAt(bytes, idAt) : roughId;
    position = vliRead.end;
    if (id >= kFilterIdReserved) throw corrupt();
    const propertiesSize = readVliFast(bytes, position, end);
    position = vliRead.end;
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
    position = vliRead.end;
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
  blockHeaderSize, parseBlockHeader, filterFlags, writeBlockHeader, withoutSizeFields,
  blockHeaderSizeFields, blockBufferBound, reservedBlockHeaderSize, writeSizedBlockHeader,
  lzma2DataSize, lzma2DataSizeAt, lzma2StoredSize, storedBlockHeader, kLzma2ChunkMax,
  kLzma2UncompressedHeaderSize, writeUncompressedChunkHeader, lzma2DictionarySize, lzma2ChunkSize,
};
