// What BlockHeaderReader learns of a block header from liblzma's stream decoder: the memory a
// decoder of its chain needs (checked against the memory limit under which the file decodes),
// chains that no decoder can run, and figures that stay apart when one reader sees many chains.
// The listing tests compare every figure and text with xz's own.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const native = require('../lib/binding');
const { unxzSync } = require('../lib');
const { readIndex } = require('../lib/block-index');
const { BlockHeaderReader } = require('../lib/block-header');
const fx = require('./helpers/xz-fixtures');
const { sampleText } = require('./helpers/cli');

const UINT64_MAX = 2n ** 64n - 1n;
const streamHeader = fx.streamHeader(fx.CHECK.crc32);

// A block header without sizes for `filters`, each the fields of one filter (id, size of
// properties, properties).
function blockHeader(filters) {
  const fields = filters.flat();
  const size = Math.ceil((2 + fields.length + 4) / 4) * 4;
  const bytes = Buffer.alloc(size);
  bytes[0] = size / 4 - 1;
  bytes[1] = filters.length - 1;
  Buffer.from(fields).copy(bytes, 2);
  bytes.writeUInt32LE(fx.crc32(bytes.subarray(0, size - 4)), size - 4);
  return bytes;
}

const lzma2 = (dictByte) => [0x21, 0x01, dictByte];
const delta = (distByte) => [0x03, 0x01, distByte];

describe('BlockHeaderReader', () => {
  const text = sampleText(120 * 1024, 3);
  const files = [
    ['preset 0', ['-0']],
    ['delta before LZMA2 with a 1 MiB dictionary', ['--delta=dist=4', '--lzma2=dict=1MiB']],
    ['x86 before LZMA2 with a 96 KiB dictionary', ['--x86', '--lzma2=dict=96KiB']],
    ['blocks of two threads, both sizes in each header', ['-T2', '--block-size=40KiB']],
  ];
  for (const [name, args] of files) {
    test(`${name}: the memory figure is the smallest limit under which the file decodes`, () => {
      const bytes = execFileSync('xz', ['-c', ...args], { input: text });
      const index = readIndex(bytes);
      const reader = new BlockHeaderReader();
      const usages = index.blocks.map((block) => {
        const { header } = index.streams[block.stream - 1];
        const read = reader.read(header, bytes.subarray(block.compressedOffset));
        assert.equal(read.status, native.LZMA_OK);
        return read.memoryUsage;
      });
      const usage = usages.reduce((max, u) => (u > max ? u : max));
      assert.ok(usage > 0n && usage < UINT64_MAX);
      assert.deepEqual(unxzSync(bytes, { memlimit: usage }), text);
      assert.throws(() => unxzSync(bytes, { memlimit: usage - 1n }),
        { code: 'LZMA_MEMLIMIT_ERROR' });
    });
  }

  // Headers whose every filter liblzma reads but whose chain no decoder can run: the stream
  // decoder refuses them, and the xz tool lists them with a memory need of 2^64 - 1.
  const unrunnable = [
    ['a delta filter alone', [delta(0xff)], '--delta=dist=256'],
    ['LZMA2 twice', [lzma2(0x0c), lzma2(0x00)], '--lzma2=dict=256KiB --lzma2=dict=4KiB'],
    ['a BCJ filter after LZMA2', [lzma2(0x01), [0x07, 0x00]], '--lzma2=dict=6KiB --arm'],
  ];
  for (const [name, filters, filterChain] of unrunnable) {
    test(`${name}: accepted, with no memory figure that a decoder could meet`, () => {
      const read = new BlockHeaderReader().read(streamHeader, blockHeader(filters));
      assert.equal(read.status, native.LZMA_OK);
      assert.equal(read.memoryUsage, UINT64_MAX);
      assert.equal(read.filterChain, filterChain);
    });
  }

  test('one reader keeps each chain\'s figure apart from the others\'', () => {
    // Every third dictionary byte, alone and after a delta filter, read twice by one reader,
    // against a fresh reader for each.
    const headers = [];
    for (let dictByte = 0; dictByte <= 40; dictByte += 3) {
      headers.push(blockHeader([lzma2(dictByte)]), blockHeader([delta(dictByte), lzma2(dictByte)]));
    }
    const shared = new BlockHeaderReader();
    const figures = (reader, header) => {
      const { memoryUsage, filterChain } = reader.read(streamHeader, header);
      return { memoryUsage, filterChain };
    };
    for (const header of [...headers, ...headers.slice().reverse()]) {
      assert.deepEqual(figures(shared, header), figures(new BlockHeaderReader(), header));
    }
    const distinct = new Set(headers.map((h) => figures(shared, h).memoryUsage));
    assert.equal(distinct.size, headers.length);
  });
});
