// The upstream xz test files through every form of the JavaScript API: good files decode to the
// manifest's sha256 and length, bad and unsupported files fail with the manifest's code.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { promisify } = require('node:util');
const { Readable, Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');
const kelvarin = require('..');
const promises = require('../lib/promises');

const dir = path.join(__dirname, '..', '..', 'shared', 'xz-test-files');
const corpusDir = fs.existsSync(dir) ? dir : '/work/shared/xz-test-files';
const manifestPath = path.join(corpusDir, 'MANIFEST.tsv');

function readManifest() {
  const [header, ...lines] = fs.readFileSync(manifestPath, 'utf8').trim().split('\n');
  const columns = header.split('\t');
  return lines.map((line) => Object.fromEntries(line.split('\t').map((v, i) => [columns[i], v])));
}

async function viaStream(input) {
  const out = [];
  // Small input chunks, so that errors arrive mid-stream as well as at the end.
  const chunks = [];
  for (let i = 0; i < input.length; i += 7) chunks.push(input.subarray(i, i + 7));
  await pipeline(Readable.from(chunks), kelvarin.createUnxz(), new Writable({
    write(chunk, encoding, callback) {
      out.push(chunk);
      callback();
    },
  }));
  return Buffer.concat(out);
}

const forms = {
  sync: async (input) => kelvarin.unxzSync(input),
  callback: (input) => promisify(kelvarin.unxz)(input),
  promise: (input) => promises.unxz(input),
  stream: viaStream,
};

describe('corpus', { skip: !fs.existsSync(manifestPath) && 'the xz test files are not here', timeout: 60000 }, () => {
  const rows = fs.existsSync(manifestPath) ? readManifest() : [];
  test('the manifest lists the files', () => assert.ok(rows.length > 0));
  for (const [form, run] of Object.entries(forms)) {
    test(`every file through ${form}`, async () => {
      for (const row of rows) {
        const input = fs.readFileSync(path.join(corpusDir, row.file));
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

  test('the other formats are not .xz in any form', async () => {
    const others = path.join(corpusDir, 'other-formats');
    for (const name of fs.readdirSync(others)) {
      const input = fs.readFileSync(path.join(others, name));
      for (const run of Object.values(forms)) {
        await assert.rejects(run(input), { code: 'LZMA_FORMAT_ERROR' }, name);
      }
    }
  });
});
