// The side-by-side table with a corpus like an xz release's own test files, which hold .lzma and
// .lz files beside the .xz ones: made here in a folder of their own (with `xz --format=lzma`,
// and an lzip member put together by hand) and given to test/cli-side-by-side.test.js through
// the corpus variable. Its damaged-file rows must pass: those in formats that kelvarin does not
// decode as documented differences, found by what the file holds, the others against xz.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir, removeTempDir } = require('./helpers/cli');
const { sampleText } = require('./helpers/samples');
const fx = require('./helpers/xz-fixtures');
const corpus = require('./helpers/corpus');

const SIDE_BY_SIDE = path.join(__dirname, 'cli-side-by-side.test.js');
const T = { timeout: 120_000 };

// An lzip member (version 1) around the LZMA data of a .lzma file that xz wrote for `input`:
// "LZIP", the version, the dictionary size as a power of two, the data with its end marker, and
// the CRC32 and size of `input` and the member's own size.
function lzipMember(input, alone) {
  const head = Buffer.from([0x4c, 0x5a, 0x49, 0x50, 0x01, 23]);
  const data = alone.subarray(13);
  const trailer = Buffer.alloc(20);
  trailer.writeUInt32LE(fx.crc32(input), 0);
  trailer.writeBigUInt64LE(BigInt(input.length), 4);
  trailer.writeBigUInt64LE(BigInt(head.length + data.length + trailer.length), 12);
  return Buffer.concat([head, data, trailer]);
}

function flipped(bytes, offset) {
  const copy = Buffer.from(bytes);
  copy[offset] ^= 0x55;
  return copy;
}

// What `xz -dc` says of `bytes`: its exit status and message.
function xzAnswer(bytes) {
  const run = fx.xzRun(['-dc'], { input: bytes });
  return { status: run.status, stderr: run.stderr.toString().replace(/^xz: \(stdin\): /, '') };
}

describe('side by side with a corpus that holds .lzma and .lz files', () => {
  let dir;
  const made = {};

  before(() => {
    dir = makeTempDir('kelvarin-formats-');
    const input = sampleText(30000, 3);
    const alone = execFileSync('xz', ['--format=lzma', '-c'], { input });
    const lz = lzipMember(input, alone);
    // The member is sound: only the byte flipped below damages it.
    assert.ok(execFileSync('xz', ['-dc'], { input: lz }).equals(input));
    const xz = execFileSync('xz', ['-c'], { input });
    Object.assign(made, {
      'good-1.lzma': alone,
      'good-1.lz': lz,
      'bad-middle.lzma': flipped(alone, alone.length >> 1),
      // A .lzma file under the name of an .xz one.
      'bad-lzma-data.xz': flipped(alone, alone.length - 20),
      'bad-crc32.lz': flipped(lz, lz.length - 20),
      // Magic bytes that are not lzip's: xz does not recognize the file either.
      'bad-magic.lz': flipped(lz, 3),
      'bad-middle.xz': flipped(xz, xz.length >> 1),
    });
    for (const [name, bytes] of Object.entries(made)) fs.writeFileSync(path.join(dir, name), bytes);
  });

  after(() => removeTempDir(dir));

  test('the .lzma and .lz rows differ from xz as documented, the others match it', T, () => {
    // xz decodes the damaged .lzma and .lz files up to the damage, where kelvarin does not
    // recognize them: without their documented difference those rows would fail.
    for (const name of ['bad-middle.lzma', 'bad-lzma-data.xz', 'bad-crc32.lz']) {
      const { status, stderr } = xzAnswer(made[name]);
      assert.equal(status, 1, name);
      assert.match(stderr, /^(Compressed data is corrupt|Unexpected end of input)\n$/, name);
    }
    assert.deepEqual(xzAnswer(made['bad-magic.lz']), { status: 1, stderr: 'File format not recognized\n' });

    // The child runs as a test runner of its own, writing its report to standard output, not
    // as a child of this one.
    const env = { ...process.env, [corpus.ENV]: dir };
    delete env.NODE_TEST_CONTEXT;
    const run = spawnSync(process.execPath, ['--test', '--test-reporter=tap',
      '--test-name-pattern=^-dc of ', SIDE_BY_SIDE], {
      env,
      encoding: 'utf8',
      timeout: T.timeout,
    });
    assert.equal(run.status, 0, run.stdout);
    const badNames = Object.keys(made).filter((name) => name.startsWith('bad-'));
    for (const name of badNames) {
      assert.match(run.stdout, new RegExp(`^ +ok \\d+ - -dc of ${name.replace(/\./g, '\\.')}$`, 'm'), name);
    }
    assert.match(run.stdout, new RegExp(`^# pass ${badNames.length}$`, 'm'));
    assert.match(run.stdout, /^# fail 0$/m);
  });
});
