// The CRC32 of the .xz format (IEEE 802.3, reflected), as its headers, indexes and footers use
// it: zlib's where Node has it (20.15 and later), else from a table.
'use strict';

const zlib = require('node:zlib');

let table = null;

function tableCrc32(bytes) {
  if (table === null) {
    table = new Int32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      table[n] = c;
    }
  }
  let crc = -1;
  for (let i = 0; i < bytes.length; i++) crc = table[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ -1) >>> 0;
}

const crc32 = typeof zlib.crc32 === 'function' ? (bytes) => zlib.crc32(bytes) : tableCrc32;

module.exports = { crc32 };
