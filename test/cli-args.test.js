// The command line's options: how they parse (grouped, repeated, last one wins), the values of
// -T, -C and --memlimit, usage errors with their exit status, --help and --version.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { parseCommandLine, parseMemlimit } = require('../lib/cli/args');
const native = require('../lib/binding');
const { version } = require('../package.json');
const { kelvarin } = require('./helpers/cli');

const T = { timeout: 60_000 };

describe('parsing', () => {
  const cases = [
    [[], { mode: 'compress', preset: 6, keep: false, files: [] }],
    [['-dkv', 'a.xz'], { mode: 'decompress', keep: true, verbosity: 1, files: ['a.xz'] }],
    [['-9e', '-T0', 'f'], { preset: 9, extreme: true, threads: 0, files: ['f'] }],
    [['-T4', '--threads=3'], { threads: 3 }],
    [['-1', '-7', '-3'], { preset: 3 }],
    [['-d', '-z', '-t'], { mode: 'test' }],
    [['--uncompress', '--list'], { mode: 'list' }],
    [['-cf', '--check=sha256'], { stdout: true, force: true, check: 'sha256' }],
    [['-C', 'none'], { check: 'none' }],
    [['-qq', '-vv'], { quietness: 2, verbosity: 2 }],
    [['--memlimit', '64MiB'], { memlimit: 64 * 2 ** 20 }],
    [['-M', '0'], { memlimit: undefined }],
    [['--', '-d', '-'], { mode: 'compress', files: ['-d', '-'] }],
    [['--to-stdout', '-h', '-V'], { stdout: true, help: true, version: true }],
  ];
  for (const [argv, expected] of cases) {
    test(argv.join(' ') || '(nothing)', () => {
      const settings = parseCommandLine(argv);
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(settings[key], value, key);
    });
  }
});

describe('--memlimit values', () => {
  const ram = 8 * 2 ** 30;
  const good = [
    ['12345', 12345], ['4k', 4096], ['4K', 4096], ['4KiB', 4096], ['4KB', 4096],
    ['3m', 3 * 2 ** 20], ['3MiB', 3 * 2 ** 20], ['2G', 2 * 2 ** 30], ['2GiB', 2 * 2 ** 30],
    ['50%', ram / 2], ['100%', ram], ['1%', Math.floor(ram / 100)], ['0', undefined],
    ['max', undefined],
  ];
  for (const [text, bytes] of good) {
    test(text, () => assert.equal(parseMemlimit(text, ram), bytes));
  }
  const bad = [
    ['12x', /Invalid multiplier suffix/],
    ['4TiB', /Invalid multiplier suffix/],
    ['abc', /Value is not a non-negative decimal integer/],
    ['-5', /Value is not a non-negative decimal integer/],
    ['0%', /Value of the option `memlimit%' must be in the range \[1, 100\]/],
    ['101%', /Value of the option `memlimit%' must be in the range \[1, 100\]/],
  ];
  for (const [text, message] of bad) {
    test(`refuses ${text}`, () => assert.throws(() => parseMemlimit(text, ram), { message }));
  }
});

describe('usage errors exit with status 1', () => {
  const cases = [
    [['--frobnicate'], ["kelvarin: unrecognized option '--frobnicate'",
      "kelvarin: Try `kelvarin --help' for more information."]],
    [['-kx'], ["kelvarin: invalid option -- 'x'", "kelvarin: Try `kelvarin --help' for more information."]],
    [['-T'], ["kelvarin: option requires an argument -- 'T'",
      "kelvarin: Try `kelvarin --help' for more information."]],
    [['--check'], ["kelvarin: option '--check' requires an argument",
      "kelvarin: Try `kelvarin --help' for more information."]],
    [['-T', 'many'], ['kelvarin: many: Value is not a non-negative decimal integer']],
    [['-C', 'md5'], ['kelvarin: md5: Unsupported integrity check type']],
    [['--memlimit=9q'], ['kelvarin: q: Invalid multiplier suffix',
      "kelvarin: Valid suffixes are `KiB' (2^10), `MiB' (2^20), and `GiB' (2^30)."]],
  ];
  for (const [argv, lines] of cases) {
    test(argv.join(' '), T, () => {
      const run = kelvarin(argv);
      assert.equal(run.status, 1);
      assert.equal(run.stderr, `${lines.join('\n')}\n`);
      assert.equal(run.stdout.length, 0);
    });
  }
});

describe('--help and --version', () => {
  test('--help lists every option and exits with 0', T, () => {
    const run = kelvarin(['--help']);
    assert.equal(run.status, 0);
    const help = run.stdout.toString();
    assert.match(help, /^Usage: kelvarin \[OPTION\]\.\.\. \[FILE\]\.\.\.\n/);
    for (const option of ['-z, --compress', '-d, --decompress', '-t, --test', '-l, --list',
      '-k, --keep', '-f, --force', '-c, --stdout', '-0 ... -9', '-e, --extreme',
      '-T, --threads=NUM', '-C, --check=CHECK', '-M, --memlimit=LIMIT', '-q, --quiet',
      '-v, --verbose', '-h, --help', '-V, --version']) {
      assert.ok(help.includes(`  ${option}`), option);
    }
    assert.ok(help.split('\n').every((line) => line.length <= 79), 'fits 80 columns');
  });

  test('-V gives the package version and the linked liblzma version', T, () => {
    const run = kelvarin(['-V']);
    assert.equal(run.status, 0);
    assert.equal(run.stdout.toString(), `kelvarin ${version}\nliblzma ${native.versionString()}\n`);
  });

  // XZ_VERSION is that of xz 5.4.1, whose options and messages the tool follows; liblzma's is
  // the one linked. -V before --robot is the plain form, as the options after it are not read.
  const robotCases = [
    [['--robot', '--version'], `XZ_VERSION=50040012\nLIBLZMA_VERSION=${native.versionNumber()}\n`],
    [['--robot', '-V', '-V'], `XZ_VERSION=50040012\nLIBLZMA_VERSION=${native.versionNumber()}\n`],
    [['-V', '--robot'], `kelvarin ${version}\nliblzma ${native.versionString()}\n`],
  ];
  for (const [argv, expected] of robotCases) {
    test(`${argv.join(' ')} prints xz's lines`, T, () => {
      const run = kelvarin(argv);
      assert.deepEqual([run.status, run.stdout.toString(), run.stderr], [0, expected, '']);
    });
  }
});
