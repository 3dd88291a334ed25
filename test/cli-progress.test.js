// What -v shows: the formatting functions on their own, the progress line under a
// pseudo-terminal, and the summary line when standard error is not a terminal.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const display = require('../lib/cli/display');
const { kelvarin, kelvarinOnTerminal, makeTempDir, removeTempDir } = require('./helpers/cli');
const { sampleText } = require('./helpers/samples');

const T = { timeout: 120_000 };
const KiB = 1024;
const MiB = 1024 * 1024;

describe('formatting', () => {
  test('sizes', () => {
    const cases = [
      [0, {}, '0 B'], [9999, {}, '9999 B'], [10000, {}, '9.8 KiB'], [3114316, {}, '3041.3 KiB'],
      [10239897, {}, '9999.9 KiB'], [10239999, {}, '9.8 MiB'], [5 * 2 ** 40, {}, '5120.0 GiB'],
      [2 ** 60, {}, '1048576.0 TiB'],
      [3114316, { alsoBytes: true }, '3041.3 KiB (3114316 B)'], [68, { alsoBytes: true }, '68 B'],
      [0, { minUnit: 2 }, '0.0 MiB'], [1887 * KiB, { minUnit: 2 }, '1.8 MiB'],
    ];
    for (const [bytes, options, text] of cases) assert.equal(display.formatSize(bytes, options), text);
  });

  test('ratios', () => {
    const cases = [[68, 0, '---'], [60, 3, '---'], [9999, 1000, '9.999'], [10000, 1000, '---'], [9999, 10000, '1.000'],
      [3114316, 4052632, '0.768'], [0, 5, '0.000']];
    for (const [compressed, uncompressed, text] of cases) {
      assert.equal(display.formatRatio(compressed, uncompressed), text);
    }
  });

  test('speeds: none in the first three seconds, then at most three digits', () => {
    const cases = [[10 * MiB, 2999, ''], [3 * KiB / 10, 3000, '0.1 KiB/s'], [30 * KiB, 3000, '10 KiB/s'],
      [2997 * KiB, 3000, '999 KiB/s'], [6 * MiB, 3000, '2.0 MiB/s'], [300 * MiB, 3000, '100 MiB/s'],
      [3 * 2 ** 30, 3000, '1.0 GiB/s'], [3000 * 2 ** 40, 3000, '']];
    for (const [bytes, ms, text] of cases) assert.equal(display.formatSpeed(bytes, ms), text);
  });

  test('elapsed time', () => {
    const cases = [[999, ''], [1000, '0:01'], [59_999, '0:59'], [61_000, '1:01'],
      [3_599_000, '59:59'], [3_600_000, '1:00:00'], [36_061_000, '10:01:01']];
    for (const [ms, text] of cases) assert.equal(display.formatElapsed(ms), text);
  });

  test('time left: only once it means something, rounded coarser as it grows', () => {
    const rate = MiB; // bytes per second in every case below
    const left = (seconds, { total, elapsed = 10 } = {}) => {
      const bytesIn = rate * elapsed;
      return display.formatRemaining(bytesIn, total ?? bytesIn + seconds * rate, elapsed * 1000);
    };
    assert.equal(left(5, { elapsed: 7 }), '', 'under eight seconds');
    assert.equal(display.formatRemaining(100 * KiB, 10 * MiB, 20_000), '', 'under 512 KiB read');
    assert.equal(display.formatRemaining(5 * MiB, 0, 20_000), '', 'size unknown');
    assert.equal(display.formatRemaining(5 * MiB, 4 * MiB, 20_000), '', 'size was wrong');
    const cases = [[7, '7 s'], [10, '10 s'], [12, '15 s'], [50, '50 s'], [51, '1 min 0 s'],
      [125, '2 min 10 s'], [591, '10 min'], [3540, '59 min'], [3541, '1 h 0 min'],
      [7300, '2 h 10 min'], [40_000, '12 h'], [100_000, '1 d 4 h'], [900_000, '11 d'],
      [999 * 86400 + 1, '']];
    for (const [seconds, text] of cases) assert.equal(left(seconds), text, `${seconds} s`);
  });

  test('percent: never 100 % before the end', () => {
    const cases = [[0, 100, false, '0.0 %'], [50, 100, false, '50.0 %'], [100, 100, false, '99.9 %'],
      [100, 100, true, '100 %'], [5, 0, false, '--- %'], [101, 100, false, '--- %']];
    for (const [bytesIn, totalIn, done, text] of cases) {
      assert.equal(display.formatPercent(bytesIn, totalIn, done), text);
    }
  });

  test('the progress line, in fixed columns between carriage returns', () => {
    const running = { bytesIn: 12 * MiB, bytesOut: 3 * MiB, totalIn: 48 * MiB, elapsedMs: 10_000,
      done: false, compress: true };
    assert.equal(display.formatProgressLine(running),
      '\r 25.0 %          3.0 MiB / 12.0 MiB = 0.250   1.2 MiB/s       0:10         30 s\r');
    // Decompressing, bytesIn is the compressed side.
    assert.equal(display.formatProgressLine({ ...running, compress: false, bytesOut: 48 * MiB }),
      '\r 25.0 %         12.0 MiB / 48.0 MiB = 0.250   4.8 MiB/s       0:10         30 s\r');
    const finished = { bytesIn: 3, bytesOut: 60, totalIn: 3, elapsedMs: 20, done: true, compress: true };
    assert.equal(display.formatProgressLine(finished),
      `\r  100 % ${'60 B / 3 B > 9.999'.padStart(35)}   ${' '.repeat(9)} ${' '.repeat(10)}   ${' '.repeat(10)}\r`);
  });

  test('the summary line', () => {
    assert.equal(display.formatSummaryLine('big', { bytesIn: 4052632, bytesOut: 3114316,
      totalIn: 4052632, elapsedMs: 2500, done: true, compress: true }), 'big: 3041.3 KiB / 3957.6 KiB = 0.768, 0:02');
    assert.equal(display.formatSummaryLine('(stdin)', { bytesIn: 64, bytesOut: 6, totalIn: 0,
      elapsedMs: 5000, done: true, compress: false }), '(stdin): 64 B / 6 B > 9.999, 0.0 KiB/s, 0:05');
    // An empty file has no ratio, which xz shows as past its field's end.
    assert.equal(display.formatSummaryLine('empty', { bytesIn: 0, bytesOut: 32, totalIn: 0,
      elapsedMs: 10, done: true, compress: true }), 'empty: 32 B / 0 B > 9.999');
  });
});

describe('-v from the command line', () => {
  let dir;
  const text = sampleText(3 * MiB, 3);

  before(() => {
    dir = makeTempDir('kelvarin-progress-');
    fs.writeFileSync(path.join(dir, 'data.txt'), text);
  });

  after(() => removeTempDir(dir));

  // One progress line: percent, sizes and ratio, then the optional speed, elapsed and left fields.
  const LINE = /^ +(?:\d+\.\d %|100 %|--- %) +\d+\.\d [KMG]iB \/ \d+\.\d [KMG]iB [=>] \d\.\d{3} /;

  test('on a terminal: the file name, then progress lines ending at 100 %', T, () => {
    const run = kelvarinOnTerminal(['-v', '-k', '-f', '-6', 'data.txt'], { cwd: dir });
    assert.equal(run.status, 0, run.output);
    assert.ok(run.output.startsWith('data.txt (1/1)\r\n'), JSON.stringify(run.output.slice(0, 40)));
    const lines = run.output.slice('data.txt (1/1)\r\n'.length).split('\r').filter((s) => s.trim() !== '' && s !== '\n');
    assert.ok(lines.length >= 1);
    for (const line of lines) assert.match(line, LINE);
    const last = lines[lines.length - 1];
    assert.match(last, /^ {2}100 % +\d+\.\d KiB \/ 3072\.0 KiB = 0\.\d{3} /);
    assert.ok(run.output.endsWith('\r\r\n') || run.output.endsWith('\r\n'));
    assert.ok(execFileSync('xz', ['-dc', path.join(dir, 'data.txt.xz')], { maxBuffer: 1 << 26 }).equals(text));
  });

  test('on a terminal, a failure ends the progress line before its message', T, () => {
    const broken = execFileSync('xz', ['-c'], { input: text }).subarray(0, 200_000);
    fs.writeFileSync(path.join(dir, 'broken.xz'), broken);
    const run = kelvarinOnTerminal(['-v', '-t', 'broken.xz'], { cwd: dir });
    assert.equal(run.status, 1);
    assert.match(run.output, /^broken\.xz \(1\/1\)\r\n/);
    assert.match(run.output, /(?:^|\n)kelvarin: broken\.xz: Unexpected end of input\r\n$/);
  });

  test('elsewhere: one summary line per file', T, () => {
    fs.writeFileSync(path.join(dir, 'small.txt'), text.subarray(0, 5000));
    const run = kelvarin(['-v', '-k', '-f', 'data.txt', 'small.txt'], { cwd: dir });
    assert.equal(run.status, 0, run.stderr);
    const lines = run.stderr.split('\n');
    assert.equal(lines.length, 3);
    assert.match(lines[0], /^data\.txt: \d+\.\d KiB \/ 3072\.0 KiB = 0\.\d{3}(, .+)?$/);
    assert.match(lines[1], /^small\.txt: \d+ B \/ 5000 B = 0\.\d{3}(, .+)?$/);
    const stdin = kelvarin(['-v', '-d'], { input: fs.readFileSync(path.join(dir, 'small.txt.xz')) });
    assert.match(stdin.stderr, /^\(stdin\): \d+ B \/ 5000 B = 0\.\d{3}(, .+)?\n$/);
  });
});
