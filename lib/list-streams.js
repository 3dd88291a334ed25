// Lists the streams of an .xz file the way `xz --list` does: from the file's end, one stream at a
// time, reading only footers, indexes and headers. Works on a Buffer or on an open file.
'use strict';

const fs = require('node:fs');
const binding = require('./binding');

const HEADER_SIZE = 12;
const FOOTER_SIZE = 12;
const HEADER_MAGIC = Buffer.from([0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00]);
const PADDING_CHUNK = 4096;

// The names xz prints for the check ids; ids 4 to 15 are reserved and shown as Unknown-N.
const CHECK_NAMES = { 0: 'None', 1: 'CRC32', 4: 'CRC64', 10: 'SHA-256' };

function checkName(id) {
  return CHECK_NAMES[id] || `Unknown-${id}`;
}

// Errors carry xz's own wording, so the command line can print them as they are.
function listError(code, message, cause) {
  const error = new Error(message, cause === undefined ? undefined : { cause });
  error.code = code;
  return error;
}

function corrupt(cause) {
  return listError('LZMA_DATA_ERROR', 'Compressed data is corrupt', cause);
}

// Reads one variable-length integer of the index; returns [value, nextPosition]. Values above
// 2^53 lose precision, which only matters for sizes no real file has.
function readVli(bytes, position) {
  let value = 0;
  for (let i = 0; i < 9; i++) {
    if (position >= bytes.length) throw corrupt();
    const byte = bytes[position++];
    value += (byte & 0x7f) * 2 ** (7 * i);
    if ((byte & 0x80) === 0) return [value, position];
  }
  throw corrupt();
}

// The blocks' total size that an index (without its footer) records: each block's unpadded size
// rounded up to a multiple of four. It tells where the stream starts; liblzma then checks the index
// itself, its CRC32 included, when parseFileIndex reads the stream.
function blocksSizeFromIndex(index) {
  if (index.length < 8 || index[0] !== 0x00) throw corrupt();
  let [count, position] = readVli(index, 1);
  let total = 0;
  for (; count > 0; count--) {
    let unpadded;
    [unpadded, position] = readVli(index, position);
    [, position] = readVli(index, position);
    total += Math.ceil(unpadded / 4) * 4;
    if (total > Number.MAX_SAFE_INTEGER) throw corrupt();
  }
  return total;
}

// The shared walk. `size` is the file's length, `read(offset, length)` returns those bytes, and
// `describe(start, end, head, tail)` runs parseFileIndex on the stream spanning [start, end),
// given its header `head` and its index plus footer `tail`.
function walkStreams(size, read, describe) {
  if (size === 0) throw listError('LZMA_FORMAT_ERROR', 'File is empty');
  if (size < HEADER_SIZE + FOOTER_SIZE) {
    throw listError('LZMA_FORMAT_ERROR', 'Too small to be a valid .xz file');
  }
  if (!read(0, HEADER_MAGIC.length).equals(HEADER_MAGIC)) {
    throw listError('LZMA_FORMAT_ERROR', 'File format not recognized');
  }

  const found = [];
  let end = size;
  while (end > 0) {
    // Stream padding: zero bytes in groups of four. A footer never ends in a zero byte, and the
    // file starts with the header magic, so this stops at the previous stream's footer.
    const paddingEnd = end;
    end = skipPadding(end, read);
    if (end < HEADER_SIZE + FOOTER_SIZE) throw corrupt();

    const footer = read(end - FOOTER_SIZE, FOOTER_SIZE);
    if (footer[10] !== 0x59 || footer[11] !== 0x5a) throw corrupt();
    const indexSize = (footer.readUInt32LE(4) + 1) * 4;
    if (indexSize > end - HEADER_SIZE - FOOTER_SIZE) throw corrupt();
    const indexStart = end - FOOTER_SIZE - indexSize;
    const tail = read(indexStart, indexSize + FOOTER_SIZE);
    const blocksSize = blocksSizeFromIndex(tail.subarray(0, indexSize));
    const start = indexStart - blocksSize - HEADER_SIZE;
    if (start < 0) throw corrupt();

    let figures;
    try {
      figures = describe(start, end, read(start, HEADER_SIZE), tail);
    } catch (error) {
      throw corrupt(error);
    }
    if (figures.compressedSize !== blocksSize || figures.streamCount !== 1) throw corrupt();

    found.push({
      blockCount: figures.blockCount,
      compressedOffset: start,
      compressedSize: end - start,
      uncompressedSize: figures.uncompressedSize,
      check: figures.check,
      checkName: checkName(figures.check),
      padding: paddingEnd - end,
      blocksSize,
      indexSize,
    });
    end = start;
  }

  found.reverse();
  let uncompressedOffset = 0;
  const streams = found.map((stream, i) => {
    const record = {
      number: i + 1,
      blockCount: stream.blockCount,
      compressedOffset: stream.compressedOffset,
      uncompressedOffset,
      compressedSize: stream.compressedSize,
      uncompressedSize: stream.uncompressedSize,
      check: stream.check,
      checkName: stream.checkName,
      padding: stream.padding,
      blocksSize: stream.blocksSize,
      indexSize: stream.indexSize,
    };
    uncompressedOffset += stream.uncompressedSize;
    return record;
  });
  return summarize(streams, size);
}

// Moves `end` back over zero bytes in whole groups of four, reading a chunk at a time.
function skipPadding(end, read) {
  while (end >= 4) {
    const length = Math.min(PADDING_CHUNK, end - (end % 4));
    const chunk = read(end - length, length);
    let zeros = 0;
    while (zeros + 4 <= length && chunk.readUInt32LE(length - zeros - 4) === 0) zeros += 4;
    end -= zeros;
    if (zeros < length) break;
  }
  return end;
}

function summarize(streams, size) {
  const checks = [...new Set(streams.map((s) => s.check))].sort((a, b) => a - b);
  return {
    streams,
    streamCount: streams.length,
    blockCount: streams.reduce((sum, s) => sum + s.blockCount, 0),
    compressedSize: size,
    uncompressedSize: streams.reduce((sum, s) => sum + s.uncompressedSize, 0),
    padding: streams.reduce((sum, s) => sum + s.padding, 0),
    checks,
    checkNames: checks.map(checkName),
  };
}

// listStreams(buffer): every stream of an .xz file held in memory. Each stream's bytes are handed
// to parseFileIndex in place, as a view of `buffer`.
function listStreams(buffer) {
  if (!Buffer.isBuffer(buffer) && !(buffer instanceof Uint8Array)) {
    const error = new TypeError(
      'The "buffer" argument must be an instance of Buffer or Uint8Array. ' +
        `Received ${describeValue(buffer)}`,
    );
    error.code = 'ERR_INVALID_ARG_TYPE';
    throw error;
  }
  const bytes = Buffer.isBuffer(buffer)
    ? buffer
    : Buffer.from(buffer.buffer, buffer.byteOffset, buffer.byteLength);
  return walkStreams(
    bytes.length,
    (offset, length) => bytes.subarray(offset, offset + length),
    (start, end) => binding.parseFileIndex(bytes.subarray(start, end)),
  );
}

// listStreamsFd(fd): the same walk over an open file, with positioned reads of only the footers,
// indexes, headers and padding. parseFileIndex gets each stream's header, index and footer joined,
// which is all it reads of a stream.
function listStreamsFd(fd) {
  const size = fs.fstatSync(fd).size;
  const read = (offset, length) => {
    const bytes = Buffer.alloc(length);
    let done = 0;
    while (done < length) {
      const n = fs.readSync(fd, bytes, done, length - done, offset + done);
      if (n === 0) throw corrupt();
      done += n;
    }
    return bytes;
  };
  return walkStreams(size, read, (start, end, head, tail) =>
    binding.parseFileIndex(Buffer.concat([head, tail])),
  );
}

function describeValue(value) {
  if (value === null) return 'null';
  if (typeof value === 'object') return `an instance of ${value.constructor?.name ?? 'Object'}`;
  return `type ${typeof value} (${String(value)})`;
}

module.exports = { listStreams, listStreamsFd, checkName };
