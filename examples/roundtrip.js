#!/usr/bin/env node
// Compresses a file to .xz with the native stream class, decompresses it again and checks that
// the bytes match. Usage: node examples/roundtrip.js [FILE]   (default: this package's README)
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const native = require('../lib/binding');

const CHUNK = 64 * 1024;

// Drives one stream with codeSync until liblzma reports the end of the stream.
function run(stream, input) {
  const chunks = [];
  const out = Buffer.allocUnsafe(CHUNK);
  let offset = 0;
  for (;;) {
    const action = offset < input.length ? native.LZMA_RUN : native.LZMA_FINISH;
    const avail = Math.min(CHUNK, input.length - offset);
    const [ret, inLeft, outLeft] =
      action === native.LZMA_RUN
        ? stream.codeSync(action, input, offset, avail, out, 0)
        : stream.codeSync(action, null, 0, 0, out, 0);
    if (action === native.LZMA_RUN) offset += avail - inLeft;
    chunks.push(Buffer.from(out.subarray(0, CHUNK - outLeft)));
    if (ret === native.LZMA_STREAM_END) break;
    if (ret !== native.LZMA_OK) throw new Error(`liblzma returned ${ret}`);
  }
  stream.close();
  return Buffer.concat(chunks);
}

const file = process.argv[2] || path.join(__dirname, '..', 'README.md');
const original = fs.readFileSync(file);
const options = { check: native.LZMA_CHECK_CRC64, preset: 6, filters: [native.LZMA_FILTER_LZMA2] };
const compressed = run(new native.LZMA(native.STREAM_ENCODE, { ...options, threads: 1 }), original);
const restored = run(new native.LZMA(native.STREAM_DECODE, options), compressed);

if (!restored.equals(original)) {
  console.error('round trip FAILED: the bytes differ');
  process.exit(1);
}
console.log(
  `${path.basename(file)}: ${original.length} bytes -> ${compressed.length} bytes .xz -> ` +
    `${restored.length} bytes, identical (liblzma ${native.versionString()})`,
);
