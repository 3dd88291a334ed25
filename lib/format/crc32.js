// The CRC32 of the .xz format (IEEE 802.3, reflected), as its headers, indexes and footers use
// it: zlib's where Node has it (20.15 and later), else from a table.
'use strict';

// Inputs up to this size are summed from the table: the headers and footers that most runs of
// the command line check are this small, and zlib then need not be loaded at all.
const kTableMax = 1024;

let table = null;
let zlibCrc32;

function tableCrc32(bytes, start, end) {
  if (table === null) {
    table = new Int32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      table[n] = c;
    }
  }
  let crc = -1;
  for (let i = start; i < end; i++) crc = table[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ -1) >>> 0;
}

// The CRC32 of `bytes`, or of its bytes [start, end): a header read in place needs no view.
function crc32(bytes, start = 0, end = bytes.length) {
  if (end - start <= kTableMax) return tableCrc32(bytes, start, end);
  if (start !== 0 || end !== bytes.length) bytes = bytes.subarray(start, end);
  if (zlibCrc32 === undefined) {
    const zlib = require('node:zlib');
    zlibCrc32 = typeof zlib.crc32 === 'function' ? zlib.crc32 : null;
  }
  return zlibCrc32 === null ? tableCrc32(bytes, 0, bytes.length) : zlibCrc32(bytes);
}

module.exports = { crc32 };
