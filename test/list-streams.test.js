// listStreams and listStreamsFd against what `xz --robot -l` and `xz --robot -lvv` report: the
// corpus files, concatenated and padded files made here with the real xz, and malformed files.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { listStreams, listStreamsFd } = require('../lib/api/list-streams');

const xzCorpus = require('./helpers/corpus');
const { writeLargeIndex } = require('./helpers/large-index');
const { runMeasured, rssBoundsHold } = require('./helpers/peak-rss');
const { spawnAsync } = require('./helpers/child');

const CORPUS = xzCorpus.dir;

// Figures above 2^53 come back rounded to the nearest Number, so xz's decimal text is compared
// after the same rounding.
const num = (text) => Number(text);

// The `file` line and the `stream` lines of `xz --robot -lvv`, or null when xz refuses the file.
// The two listings run at once, in child processes that do not block this one.
async function xzRobotList(file) {
  const [run, plain] = await Promise.all([
    spawnAsync('xz', ['--robot', '-lvv', file], { encoding: 'utf8' }),
    spawnAsync('xz', ['--robot', '-l', file], { encoding: 'utf8' }),
  ]);
  if (plain.status !== 0) return null;
  const rows = (text) => text.trim().split('\n').map((line) => line.split('\t'));
  const fileRow = rows(plain.stdout).find((row) => row[0] === 'file');
  const streamRows = run.status === 0 ? rows(run.stdout).filter((row) => row[0] === 'stream') : null;
  return { fileRow, streamRows };
}

function assertMatchesXz(list, expected) {
  const [, streams, blocks, compressed, uncompressed, , check, padding] = expected.fileRow;
  assert.equal(list.streamCount, num(streams));
  assert.equal(list.blockCount, num(blocks));
  assert.equal(list.compressedSize, num(compressed));
  assert.equal(list.uncompressedSize, num(uncompressed));
  assert.equal(list.checkNames.join(','), check);
  assert.equal(list.padding, num(padding));
  if (expected.streamRows === null) return;
  assert.equal(list.streams.length, expected.streamRows.length);
  list.streams.forEach((stream, i) => {
    const [, number, sBlocks, cOffset, uOffset, cSize, uSize, , sCheck, sPadding] =
      expected.streamRows[i];
    assert.deepEqual(
      [stream.number, stream.blockCount, stream.compressedOffset, stream.uncompressedOffset,
        stream.compressedSize, stream.uncompressedSize, stream.checkName, stream.padding],
      [num(number), num(sBlocks), num(cOffset), num(uOffset), num(cSize), num(uSize), sCheck,
        num(sPadding)],
    );
  });
}

function listFile(file) {
  const fd = fs.openSync(file, 'r');
  try {
    return listStreamsFd(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Each case reads one corpus file, so the cases run side by side.
describe('listStreams on the corpus', { skip: xzCorpus.skipNote, concurrency: true }, () => {
  const files = CORPUS !== null
    ? fs.readdirSync(CORPUS).filter((name) => name.endsWith('.xz')).sort()
    : [];

  test('the corpus is there', () => {
    assert.ok(files.length > 60, `expected the corpus in ${CORPUS}`);
  });

  for (const name of files) {
    test(name, async () => {
      const file = path.join(CORPUS, name);
      const expected = await xzRobotList(file);
      const bytes = fs.readFileSync(file);
      if (expected === null) {
        assert.throws(() => listStreams(bytes), { code: /^LZMA_(DATA|FORMAT)_ERROR$/ });
        assert.throws(() => listFile(file), { code: /^LZMA_(DATA|FORMAT)_ERROR$/ });
        return;
      }
      const list = listStreams(bytes);
      assertMatchesXz(list, expected);
      assert.deepEqual(listFile(file), list);
    });
  }
});

describe('listStreams on files made with xz', () => {
  let dir;
  const part = {};

  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-list-'));
    const text = Buffer.from('Stream by stream, the index tells where each one starts.\n'.repeat(500));
    part.crc64 = execFileSync('xz', ['-c', '-6'], { input: text });
    part.sha256 = execFileSync('xz', ['-c', '-1', '-C', 'sha256'], { input: text.subarray(0, 999) });
    part.none = execFileSync('xz', ['-c', '-0', '-C', 'none'], { input: Buffer.alloc(0) });
    // Several blocks in one stream: --block-size cuts the input.
    part.blocks = execFileSync('xz', ['-c', '--block-size=4000', '-C', 'crc32'], { input: text });
  });

  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  const zeros = (n) => Buffer.alloc(n);
  const cases = [
    ['one stream', () => [part.crc64]],
    ['several blocks in one stream', () => [part.blocks]],
    ['three streams with three checks', () => [part.crc64, part.sha256, part.none]],
    ['padding between and after streams', () =>
      [part.sha256, zeros(8), part.blocks, zeros(4), part.crc64, zeros(12)]],
    ['an empty stream between two others', () => [part.blocks, part.none, zeros(4096 + 4), part.crc64]],
    ['padding longer than one read chunk', () => [part.crc64, zeros(3 * 4096 + 8)]],
  ];

  for (const [name, pieces] of cases) {
    test(name, async () => {
      const bytes = Buffer.concat(pieces());
      const file = path.join(dir, `${name.replace(/\W+/g, '-')}.xz`);
      fs.writeFileSync(file, bytes);
      const expected = await xzRobotList(file);
      assert.ok(expected !== null, 'xz lists the file');
      const list = listStreams(bytes);
      assertMatchesXz(list, expected);
      assert.deepEqual(listFile(file), list);
      // The decoded length agrees with the listed uncompressed size.
      assert.equal(execFileSync('xz', ['-dc', file], { maxBuffer: 1 << 26 }).length,
        list.uncompressedSize);
    });
  }

  test('a Uint8Array that is a window of a larger buffer', () => {
    const bytes = Buffer.concat([zeros(5), part.crc64, part.sha256, zeros(3)]);
    const view = new Uint8Array(bytes.buffer, bytes.byteOffset + 5, bytes.length - 8);
    const list = listStreams(view);
    assert.equal(list.streamCount, 2);
    assert.equal(list.compressedSize, part.crc64.length + part.sha256.length);
    assert.equal(list.streams[1].compressedOffset, part.crc64.length);
  });

  const failures = [
    ['empty', () => zeros(0), 'LZMA_FORMAT_ERROR', 'File is empty'],
    ['shorter than header and footer', () => part.none.subarray(0, 23), 'LZMA_FORMAT_ERROR',
      'Too small to be a valid .xz file'],
    ['not .xz', () => Buffer.from('plain text, long enough to be looked at\n'), 'LZMA_FORMAT_ERROR',
      'File format not recognized'],
    ['padding before the first stream', () => Buffer.concat([zeros(4), part.crc64]),
      'LZMA_FORMAT_ERROR', 'File format not recognized'],
    ['truncated by one byte', () => part.crc64.subarray(0, -1), 'LZMA_DATA_ERROR',
      'Compressed data is corrupt'],
    ['padding not a multiple of four', () => Buffer.concat([part.crc64, zeros(3)]),
      'LZMA_DATA_ERROR', 'Compressed data is corrupt'],
    ['garbage before the last stream', () => Buffer.concat([part.crc64, zeros(3), part.none]),
      'LZMA_DATA_ERROR', 'Compressed data is corrupt'],
    ['a damaged index byte', () => {
      const bytes = Buffer.from(part.blocks);
      bytes[bytes.length - 12 - 6] ^= 0x01;
      return bytes;
    }, 'LZMA_DATA_ERROR', 'Compressed data is corrupt'],
    ['a backward size larger than the file', () => {
      const bytes = Buffer.from(part.none);
      bytes.writeUInt32LE(0xffff, bytes.length - 8);
      return bytes;
    }, 'LZMA_DATA_ERROR', 'Compressed data is corrupt'],
  ];

  for (const [name, make, code, message] of failures) {
    test(`refuses: ${name}`, () => {
      const bytes = make();
      assert.throws(() => listStreams(bytes), { code, message });
      const file = path.join(dir, `bad-${name.replace(/\W+/g, '-')}.xz`);
      fs.writeFileSync(file, bytes);
      assert.throws(() => listFile(file), { code, message });
      assert.notEqual(spawnSync('xz', ['--robot', '-l', file]).status, 0, 'xz refuses it too');
    });
  }

  test('refuses what is not a Buffer', () => {
    for (const value of [undefined, 'abc', [1, 2, 3], new ArrayBuffer(24)]) {
      assert.throws(() => listStreams(value), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
    }
  });
});

describe('listStreams on large indexes', () => {
  const MiB = 1024 * 1024;
  let dir;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-list-large-'));
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  // Sparse files of one stream whose index lists these records; what is listed is compared with
  // xz, and the peak RSS of a child that lists the file with its bound.
  const cases = [
    ['20 M records of 100 bytes', { count: 20_000_000 }, 560 * MiB],
    ['three records of 2^60 + 1 bytes, past 2^53 in all', { count: 3, uncompressedSize: 2n ** 60n + 1n },
      100 * MiB],
    ['one record of 2^63 - 1 bytes', { count: 1, uncompressedSize: 2n ** 63n - 1n }, 100 * MiB],
  ];
  for (const [name, records, bound] of cases) {
    test(name, async () => {
      const file = path.join(dir, 'large.xz');
      writeLargeIndex(file, records);
      const script = `
        const fs = require('node:fs');
        const { listStreamsFd } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'api', 'list-streams'))});
        const fd = fs.openSync(${JSON.stringify(file)}, 'r');
        process.stdout.write(JSON.stringify(listStreamsFd(fd)));`;
      const run = runMeasured(['-e', script]);
      assert.equal(run.status, 0, run.stderr);
      const list = JSON.parse(run.stdout);
      const expected = await xzRobotList(file);
      assert.ok(expected !== null, 'xz lists the file');
      assertMatchesXz(list, { fileRow: expected.fileRow, streamRows: null });
      const size = fs.statSync(file).size;
      const indexSize = size - 24 - records.count * 8;
      // The public shape: the streams without their header bytes.
      assert.deepEqual(list.streams, [{
        number: 1, compressedOffset: 0, compressedSize: size, uncompressedOffset: 0,
        uncompressedSize: list.uncompressedSize, check: 0, checkName: 'None', padding: 0,
        blockCount: records.count, blocksSize: records.count * 8, indexSize,
      }]);
      assert.ok(!rssBoundsHold || run.peak < bound, `peak RSS ${run.peak / MiB} MiB`);
    });
  }
});
