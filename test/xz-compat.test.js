// Compatibility with the xz command-line tool in both directions, and the upstream corpus
// decoded through the native stream class.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { native, encode, decode } = require('./helpers/native');
const { mixedData } = require('./helpers/samples');
const corpus = require('./helpers/corpus');

const CHECKS = {
  none: native.LZMA_CHECK_NONE,
  crc32: native.LZMA_CHECK_CRC32,
  crc64: native.LZMA_CHECK_CRC64,
  sha256: native.LZMA_CHECK_SHA256,
};
const { xz } = require('./helpers/xz-fixtures');

describe('compatibility with the xz tool', () => {
  const data = mixedData(3 << 20, 11);
  const small = mixedData(200000, 5);
  // Each row: what we ask the encoder for, and the xz arguments that mean the same.
  const rows = [
    ['preset 0, no check', { preset: 0, check: CHECKS.none }, ['-0', '--check=none'], small],
    ['preset 1, CRC32', { preset: 1, check: CHECKS.crc32 }, ['-1', '--check=crc32'], data],
    ['preset 6, CRC64', { preset: 6 }, ['-6'], data],
    ['preset 6, SHA-256', { preset: 6, check: CHECKS.sha256 }, ['-6', '--check=sha256'], small],
    ['preset 3 extreme', { preset: 3 | native.LZMA_PRESET_EXTREME }, ['-3e'], small],
    ['x86 filter before LZMA2', { filters: [native.LZMA_FILTER_X86, native.LZMA_FILTER_LZMA2] },
      ['--x86', '--lzma2=preset=6'], small],
    ['four threads', { preset: 1, threads: 4 }, ['-1', '-T4'], data],
    ['empty input', {}, ['-6'], Buffer.alloc(0)],
  ];
  for (const [label, options, args, input] of rows) {
    test(label, () => {
      const ours = encode(input, options);
      assert.equal(ours.ret, native.LZMA_STREAM_END);
      // The encoder is liblzma's, so its output is the xz tool's byte for byte.
      assert.ok(ours.output.equals(xz(['-c', ...args], input)), 'same bytes as xz');
      assert.ok(xz(['-dc'], ours.output).equals(input), 'xz decodes ours');
      const back = decode(xz(['-c', ...args], input));
      assert.equal(back.ret, native.LZMA_STREAM_END);
      assert.ok(back.output.equals(input), 'we decode xz');
    });
  }

  test('concatenated streams and stream padding from xz decode as one', () => {
    const a = xz(['-c', '-1'], small);
    const b = xz(['-c', '--check=sha256'], data.subarray(0, 100000));
    const joined = Buffer.concat([a, Buffer.alloc(8), b, Buffer.alloc(4)]);
    const back = decode(joined, {}, 4096);
    assert.equal(back.ret, native.LZMA_STREAM_END);
    assert.ok(back.output.equals(Buffer.concat([small, data.subarray(0, 100000)])));
  });

  test('many blocks from a multi-threaded xz', () => {
    const blocks = xz(['-c', '-1', '-T4', '--block-size=65536'], data);
    assert.ok(decode(blocks, {}, 16384).output.equals(data));
  });
});

describe('the upstream corpus through the native decoder', { skip: corpus.skipNote }, () => {
  test('every .xz file ends as its manifest says', { skip: corpus.manifestSkipNote }, () => {
    const rows = corpus.manifest;
    assert.ok(rows.length > 60);
    for (const row of rows) {
      const { ret, output } = decode(corpus.read(row.file), {}, 1 << 20);
      if (row.decode_expectation === 'ok') {
        assert.equal(ret, native.LZMA_STREAM_END, row.file);
        assert.equal(output.length, Number(row.uncompressed_length), row.file);
        const sha = crypto.createHash('sha256').update(output).digest('hex');
        assert.equal(sha, row.uncompressed_sha256, row.file);
      } else {
        assert.equal(ret, native[row.decode_expectation], `${row.file}: ${row.decode_expectation}`);
      }
    }
  });

  test('other formats are not .xz', () => {
    const files = corpus.otherFormats();
    assert.ok(files.length > 0);
    for (const name of files) {
      assert.equal(decode(corpus.read(name)).ret, native.LZMA_FORMAT_ERROR, name);
    }
  });
});
