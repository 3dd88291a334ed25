// The upstream xz test files through every form of the JavaScript API: good files decode to the
// manifest's sha256 and length, bad and unsupported files fail with the manifest's code. Files of
// the same kinds made here with the xz tool run everywhere, the corpus or not.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { promisify } = require('node:util');
const kelvarin = require('..');
const promises = require('../lib/promises');
const corpus = require('./helpers/corpus');
const { emptyStream, readFooter, flip, xz } = require('./helpers/xz-fixtures');
const { chunksOf, pipeThrough } = require('./helpers/streams');

// Small input chunks, so that errors arrive mid-stream as well as at the end.
const viaStream = (input) => pipeThrough(kelvarin.createUnxz(), chunksOf(input, 7));

const forms = {
  sync: async (input) => kelvarin.unxzSync(input),
  callback: (input) => promisify(kelvarin.unxz)(input),
  promise: (input) => promises.unxz(input),
  stream: viaStream,
};

describe('corpus', { skip: corpus.manifestSkipNote, timeout: 60000 }, () => {
  const rows = corpus.manifest;
  test('the manifest lists the files', () => assert.ok(rows.length > 0));
  for (const [form, run] of Object.entries(forms)) {
    test(`every file through ${form}`, async () => {
      for (const row of rows) {
        const input = corpus.read(row.file);
        if (row.decode_expectation === 'ok') {
          const output = await run(input);
          assert.equal(output.length, Number(row.uncompressed_length), row.file);
          const sha = crypto.createHash('sha256').update(output).digest('hex');
          assert.equal(sha, row.uncompressed_sha256, row.file);
        } else {
          await assert.rejects(run(input), (error) => {
            assert.equal(error.code, row.decode_expectation, row.file);
            assert.equal(error.errno, kelvarin.constants[row.decode_expectation]);
            return true;
          });
        }
      }
    });
  }
});

describe('the other formats of the corpus', { skip: corpus.skipNote, timeout: 60000 }, () => {
  test('are not .xz in any form', async () => {
    for (const name of corpus.otherFormats()) {
      const input = corpus.read(name);
      for (const run of Object.values(forms)) {
        await assert.rejects(run(input), { code: 'LZMA_FORMAT_ERROR' }, name);
      }
    }
  });
});

describe('files made by the xz tool, in every form', { timeout: 60000 }, () => {
  const lines = Array.from({ length: 3000 }, (_, i) => `line ${i}: ${'kelvarin '.repeat(i % 7)}\n`);
  const text = Buffer.from(lines.join(''));
  const tail = text.subarray(0, 1000);
  const good = xz([], text);
  const sha = xz(['-C', 'sha256'], tail);
  // The last byte of the block's CRC64, just before the index.
  const checkByte = good.length - 12 - readFooter(good).backwardSize - 1;
  const rows = [
    ['one stream, CRC64', good, text],
    ['no check', xz(['-C', 'none'], text), text],
    ['CRC32', xz(['-C', 'crc32'], text), text],
    ['SHA-256', sha, tail],
    ['many blocks', xz(['--block-size=8192'], text), text],
    ['an empty stream', xz([], Buffer.alloc(0)), Buffer.alloc(0)],
    ['two empty streams with stream padding between them',
      Buffer.concat([emptyStream(), Buffer.alloc(4), emptyStream()]), Buffer.alloc(0)],
    ['stream padding after the stream', Buffer.concat([good, Buffer.alloc(8)]), text],
    ['concatenated streams with stream padding between them',
      Buffer.concat([good, Buffer.alloc(4), sha]), Buffer.concat([text, tail])],
    ['truncated by one byte', good.subarray(0, good.length - 1), 'LZMA_BUF_ERROR'],
    ['truncated inside the block', good.subarray(0, good.length >> 1), 'LZMA_BUF_ERROR'],
    ['a corrupt check', flip(good, checkByte), 'LZMA_DATA_ERROR'],
    ['a corrupt block header', flip(good, 13), 'LZMA_DATA_ERROR'],
    ['a corrupt stream footer', flip(good, -12), 'LZMA_DATA_ERROR'],
  ];
  for (const [name, input, expected] of rows) {
    test(name, async () => {
      for (const [form, run] of Object.entries(forms)) {
        if (Buffer.isBuffer(expected)) {
          assert.ok((await run(input)).equals(expected), `${name} through ${form}`);
        } else {
          await assert.rejects(run(input), { code: expected, errno: kelvarin.constants[expected] }, form);
        }
      }
    });
  }
});
