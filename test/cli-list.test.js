// `kelvarin -l` and `-lv` against the xz tool: the table of `xz -l` line for line, the figures of
// `xz --robot -l` and `-lvv`, totals over several files, and files that cannot be listed.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { kelvarin, makeTempDir, removeTempDir, sampleText } = require('./helpers/cli');

const corpus = require('./helpers/corpus');
const T = { timeout: 120_000 };

let dir;
const files = {};
// Files copied from the corpus; the tests that use any of them skip without it.
const FROM_CORPUS = ['good-0catpad-empty.xz', 'good-1-check-none.xz', 'unsupported-check.xz',
  'bad-1-block_header-3.xz'];
const corpusSkip = (names) => (names.some((name) => FROM_CORPUS.includes(name)) && corpus.skipNote) || false;

before(() => {
  dir = makeTempDir('kelvarin-list-cli-');
  const text = sampleText(200 * 1024);
  const make = (name, bytes) => {
    fs.writeFileSync(path.join(dir, name), bytes);
    files[name] = name;
  };
  const one = execFileSync('xz', ['-c'], { input: text });
  const small = execFileSync('xz', ['-c', '-C', 'sha256'], { input: text.subarray(0, 40) });
  const blocks = execFileSync('xz', ['-c', '--block-size=30000', '-C', 'crc32'], { input: text });
  const random = execFileSync('xz', ['-c', '-0'], { input: Buffer.from(Array.from({ length: 20000 }, (_, i) => (i * 7919) % 251)) });
  make('one.xz', one);
  make('small.xz', small);
  make('blocks.xz', blocks);
  make('random.xz', random);
  make('cat.xz', Buffer.concat([one, Buffer.alloc(16), small, blocks, Buffer.alloc(4)]));
  if (corpus.dir !== null) {
    for (const name of FROM_CORPUS) make(name, corpus.read(name));
  }
});

after(() => removeTempDir(dir));

function xz(args) {
  return spawnSync('xz', args, { cwd: dir, encoding: 'utf8' });
}

describe('the table of -l', () => {
  const sets = [
    ['one file', ['one.xz']],
    ['a file of several streams and padding', ['cat.xz']],
    ['several files with totals', ['one.xz', 'small.xz', 'blocks.xz', 'random.xz', 'cat.xz']],
    ['corpus files: empty streams, no check, an unknown check', ['good-0catpad-empty.xz',
      'good-1-check-none.xz', 'unsupported-check.xz', 'bad-1-block_header-3.xz']],
  ];
  for (const [name, names] of sets) {
    test(`${name}: the same lines as xz -l`, { ...T, skip: corpusSkip(names) }, () => {
      const run = kelvarin(['-l', ...names], { cwd: dir });
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stdout.toString(), xz(['-l', ...names]).stdout);
    });
  }
});

// The stream rows of `kelvarin -lv` for one file, as arrays of fields.
function verboseStreamRows(output) {
  const lines = output.split('\n');
  const start = lines.findIndex((line) => line.startsWith('    Stream    Blocks'));
  const rows = [];
  for (let i = start + 1; i < lines.length && /^ +\d/.test(lines[i]); i++) {
    rows.push(lines[i].trim().split(/ +/));
  }
  return rows;
}

describe('-lv', () => {
  for (const name of ['one.xz', 'cat.xz', 'blocks.xz', 'good-0catpad-empty.xz', 'unsupported-check.xz']) {
    test(`${name}: per-stream figures equal xz --robot -lvv`, { ...T, skip: corpusSkip([name]) }, () => {
      const run = kelvarin(['-lv', name], { cwd: dir });
      assert.equal(run.status, 0, run.stderr);
      const robot = xz(['--robot', '-lvv', name]);
      const expected = robot.stdout.split('\n').filter((line) => line.startsWith('stream\t'))
        .map((line) => line.split('\t').slice(1));
      assert.deepEqual(verboseStreamRows(run.stdout.toString()), expected);
    });
  }

  test('the file and totals blocks read as xz -lv writes them', T, () => {
    const names = ['one.xz', 'cat.xz'];
    const ours = kelvarin(['-lv', ...names], { cwd: dir }).stdout.toString();
    // xz -lv also lists every block, which kelvarin leaves out; drop those sections to compare.
    const theirs = xz(['-lv', ...names]).stdout.replace(/ {2}Blocks:\n(?: {4}.*\n)+/g, '');
    assert.equal(ours, theirs);
  });

  test('the file line of xz --robot -l agrees with the -lv figures', T, () => {
    const ours = kelvarin(['-lv', 'cat.xz'], { cwd: dir }).stdout.toString();
    const [, streams, blocks, compressed, uncompressed, , check, padding] =
      xz(['--robot', '-l', 'cat.xz']).stdout.split('\n').find((l) => l.startsWith('file\t')).split('\t');
    const field = (label) => new RegExp(`^  ${label}: +(.*)$`, 'm').exec(ours)[1];
    assert.equal(field('Streams'), streams);
    assert.equal(field('Blocks'), blocks);
    assert.match(field('Compressed size'), new RegExp(`\\(${compressed} B\\)$`));
    assert.match(field('Uncompressed size'), new RegExp(`\\(${uncompressed} B\\)$`));
    assert.equal(field('Check').replace(/, /g, ','), check);
    assert.equal(field('Stream Padding'), `${padding} B`);
  });
});

describe('files that cannot be listed', () => {
  test('errors are reported and the other files still listed', T, () => {
    fs.writeFileSync(path.join(dir, 'text.xz'), 'not compressed at all, just plain words\n');
    fs.writeFileSync(path.join(dir, 'cut.xz'), fs.readFileSync(path.join(dir, 'one.xz')).subarray(0, 100));
    fs.writeFileSync(path.join(dir, 'nothing.xz'), '');
    const names = ['text.xz', 'one.xz', 'cut.xz', 'missing.xz', 'nothing.xz'];
    const run = kelvarin(['-l', ...names], { cwd: dir });
    assert.equal(run.status, 1);
    assert.equal(run.stdout.toString(), xz(['-l', 'one.xz']).stdout);
    assert.equal(run.stderr, [
      'kelvarin: text.xz: File format not recognized',
      'kelvarin: cut.xz: Compressed data is corrupt',
      'kelvarin: missing.xz: No such file or directory',
      'kelvarin: nothing.xz: File is empty',
      '',
    ].join('\n'));
    // The same verdicts as xz, which words them the same way.
    const theirs = xz(['-l', ...names]).stderr.replace(/^xz: /gm, 'kelvarin: ');
    assert.equal(run.stderr, theirs);
  });

  test('a directory is skipped with a warning', T, () => {
    fs.mkdirSync(path.join(dir, 'folder.xz'), { recursive: true });
    const run = kelvarin(['-l', 'folder.xz'], { cwd: dir });
    assert.deepEqual([run.status, run.stderr], [2, 'kelvarin: folder.xz: Is a directory, skipping\n']);
  });

  test('standard input cannot be listed', T, () => {
    for (const args of [['-l'], ['-l', '-']]) {
      const run = kelvarin(args, { cwd: dir, input: fs.readFileSync(path.join(dir, 'one.xz')) });
      assert.equal(run.status, 1);
      assert.equal(run.stderr, 'kelvarin: --list does not support reading from standard input\n');
    }
  });
});
