// Writes .xz files whose index lists very many blocks without holding their data: the stream
// header, a hole where the blocks would be, then a valid index of the records asked for and the
// stream footer. Such a file is as large as its records say, but sparse on disk; its blocks are
// zeros and never decode, so it serves only for reading, listing and refusing indexes.
'use strict';

const fs = require('node:fs');
const fixtures = require('./xz-fixtures');

// Writes to `file` a one-stream file of `count` blocks, each of `unpaddedSize` bytes (rounded up
// to four in the file) and `uncompressedSize` decoded bytes (a number or a BigInt), with check
// `check`. Returns the file's size.
function writeLargeIndex(file, { count, unpaddedSize = 8, uncompressedSize = 100,
  check = fixtures.CHECK.none }) {
  const unpadded = fixtures.vli(unpaddedSize);
  const uncompressed = fixtures.vli(uncompressedSize);
  const counted = fixtures.vli(count);
  const recordsLength = count * (unpadded.length + uncompressed.length);
  const bodyLength = Math.ceil((1 + counted.length + recordsLength) / 4) * 4;
  const index = Buffer.alloc(bodyLength + 4);
  index[0] = 0x00;
  counted.copy(index, 1);
  let at = 1 + counted.length;
  for (let i = 0; i < count; i++) {
    unpadded.copy(index, at);
    uncompressed.copy(index, at + unpadded.length);
    at += unpadded.length + uncompressed.length;
  }
  index.writeUInt32LE(fixtures.crc32(index.subarray(0, bodyLength)), bodyLength);
  const blocksSize = count * Math.ceil(unpaddedSize / 4) * 4;
  const fd = fs.openSync(file, 'w');
  try {
    fs.writeSync(fd, fixtures.streamHeader(check), 0, 12, 0);
    fs.writeSync(fd, index, 0, index.length, 12 + blocksSize);
    const footer = fixtures.streamFooter(check, index.length);
    fs.writeSync(fd, footer, 0, footer.length, 12 + blocksSize + index.length);
  } finally {
    fs.closeSync(fd);
  }
  return 12 + blocksSize + index.length + 12;
}

module.exports = { writeLargeIndex };
