// The command line's options beyond the basics, where a side-by-side run with xz cannot show
// the behaviour: holes in a sparse output, --flush-timeout on a pipe that pauses, blocks of
// --block-size with several threads, the thread count that -T0 and `threads: 0` fit to the
// memory, metadata that cannot be set, and how the new options parse.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const native = require('../lib/binding');
const options = require('../lib/options');
const { parseCommandLine } = require('../lib/cli/args');
const { encoderSettings } = require('../lib/cli/file-coding');
const { copyMetadata } = require('../lib/cli/file-io');
const { listStreams } = require('../lib/api/list-streams');
const { kelvarin, makeTempDir, removeTempDir } = require('./helpers/cli');
const { sampleText } = require('./helpers/samples');

const T = { timeout: 60_000 };
const text = sampleText(100 * 1024, 9);

let dir;
before(() => {
  dir = makeTempDir('kelvarin-options-');
});
after(() => removeTempDir(dir));

// Collects what a Messages-like object is told.
function recorder() {
  const said = { notes: [], warnings: [], errors: [] };
  return {
    said,
    note: (line) => said.notes.push(line),
    warning: (line) => said.warnings.push(line),
    error: (line) => said.errors.push(line),
  };
}

describe('sparse output', () => {
  const data = Buffer.concat([text.subarray(0, 3000), Buffer.alloc(4 * 1024 * 1024), text.subarray(0, 3000),
    Buffer.alloc(2 * 1024 * 1024)]);
  const packed = execFileSync('xz', ['-c', '-0'], { input: data, maxBuffer: 1 << 26 });
  for (const [name, args, sparse] of [['holes by default', [], true], ['none with --no-sparse', ['--no-sparse'], false]]) {
    test(name, T, () => {
      const sub = fs.mkdtempSync(path.join(dir, 'sparse-'));
      fs.writeFileSync(path.join(sub, 'z.xz'), packed);
      const run = kelvarin(['-d', ...args, 'z.xz'], { cwd: sub });
      assert.equal(run.status, 0, run.stderr);
      const out = path.join(sub, 'z');
      assert.ok(fs.readFileSync(out).equals(data), 'the same bytes, the zeros at the end included');
      const stored = fs.statSync(out).blocks * 512;
      if (sparse) assert.ok(stored < 1024 * 1024, `${stored} bytes stored`);
      else assert.ok(stored >= data.length, `${stored} bytes stored`);
    });
  }
});

describe('--flush-timeout', () => {
  for (const threads of ['1', '2']) {
    test(`what came before a pause can be decoded before the input ends, -T${threads}`, T, async () => {
      const child = spawn(process.execPath, [path.join(__dirname, '..', 'bin', 'kelvarin.js'),
        '--flush-timeout=50', `-T${threads}`, '-c'], { stdio: ['pipe', 'pipe', 'inherit'] });
      const chunks = [];
      child.stdout.on('data', (chunk) => chunks.push(chunk));
      const part = text.subarray(0, 5000);
      child.stdin.write(part);
      // Decodes what has come out so far; a flushed stream gives the part, short of its end.
      const decodedSoFar = () => spawnSync('xz', ['-dc'], { input: Buffer.concat(chunks) }).stdout;
      for (let tries = 0; tries < 1000 && !decodedSoFar().equals(part); tries++) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.ok(decodedSoFar().equals(part), 'the part came out while the input was still open');
      child.stdin.end(text.subarray(5000, 9000));
      await new Promise((resolve) => child.on('close', resolve));
      assert.ok(execFileSync('xz', ['-dc'], { input: Buffer.concat(chunks) }).equals(text.subarray(0, 9000)));
    });
  }
});

// With one worker-pool thread, a read of standard input that waits for more must not hold up
// the write of what a flush timeout brought out: the writer here sends the rest only once the
// reader has decoded the first part. Before that was so, the two waited for each other until
// the watchdog ended them. A shell's `|` puts a pipe on the side it stands, where the test's own
// ends are sockets.
describe('--flush-timeout with one worker-pool thread', () => {
  const { shellWord } = require('./helpers/cli');
  const command = [process.execPath, path.join(__dirname, '..', 'bin', 'kelvarin.js'),
    '--flush-timeout=50', '-c'].map(shellWord).join(' ');
  const layouts = [
    ['input through a pipe', `cat | ${command}`],
    ['output through a pipe', `${command} | cat`],
    ['both through pipes', `cat | ${command} | cat`],
  ];
  for (const [name, shell] of layouts) {
    test(name, T, async () => {
      const child = spawn('sh', ['-c', shell], { stdio: ['pipe', 'pipe', 'inherit'],
        env: { ...process.env, UV_THREADPOOL_SIZE: '1' } });
      const chunks = [];
      const decodedSoFar = () => spawnSync('xz', ['-dc'], { input: Buffer.concat(chunks) }).stdout;
      const first = Buffer.from('abc');
      let watchdog;
      const flushed = await new Promise((resolve) => {
        child.stdout.on('data', (chunk) => {
          chunks.push(chunk);
          if (decodedSoFar().equals(first)) resolve(true);
        });
        watchdog = setTimeout(() => resolve(false), 30_000);
        child.stdin.write(first);
      });
      clearTimeout(watchdog);
      child.stdin.end('def');
      const status = await new Promise((resolve) => child.on('close', resolve));
      assert.ok(flushed, 'the flushed part came out before the rest of the input was sent');
      assert.equal(status, 0);
      assert.equal(execFileSync('xz', ['-dc'], { input: Buffer.concat(chunks) }).toString(), 'abcdef');
    });
  }
});

test('--block-size ends a block after each SIZE bytes, with several threads too', T, () => {
  for (const threads of ['-T1', '-T3']) {
    const run = kelvarin(['--block-size=16KiB', threads, '-c'], { input: text });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(listStreams(run.stdout).blockCount, Math.ceil(text.length / 16384), threads);
    assert.ok(execFileSync('xz', ['-dc'], { input: run.stdout }).equals(text));
  }
});

describe('the thread count that fits the memory', () => {
  const limit = Math.floor(os.totalmem() / 4);
  const need = (threads, preset) => options.encoderMemusage({ threads, preset,
    blockSize: options.defaultBlockSize(preset) });

  // The thread count that `xz -PRESET -T0` settles on, in its own words at -vv: xz fits the
  // threads to a quarter of the RAM too.
  function xzThreads(preset) {
    const env = { ...process.env, LC_ALL: 'C' };
    delete env.XZ_OPT;
    delete env.XZ_DEFAULTS;
    const { stderr } = spawnSync('xz', [`-${preset}`, '-T0', '-vv', '-c'], { input: 'x', env, encoding: 'utf8' });
    if (/Switching to single-threaded mode|Reduced the number of threads from \d+ to one\./.test(stderr)) return 1;
    const said = /Reduced the number of threads from \d+ to (\d+) /.exec(stderr) ?? /Using up to (\d+) threads\./.exec(stderr);
    assert.ok(said, stderr);
    return Number(said[1]);
  }

  test('threads: 0 in the API takes as many cores as fit a quarter of the RAM, as xz -T0 does', () => {
    for (const preset of [1, 6, 9]) {
      const { threads } = options.encoderOptions({ threads: 0, preset });
      assert.ok(threads >= 1 && threads <= os.availableParallelism());
      assert.equal(threads, xzThreads(preset), `preset ${preset}`);
    }
  });

  test('-T0 in the command line does the same and says so', () => {
    const messages = recorder();
    const chosen = encoderSettings(parseCommandLine(['-9', '-T0']), messages);
    const cores = os.availableParallelism();
    if (chosen.threads < cores) {
      assert.deepEqual(messages.said.notes, [`Reduced the number of threads from ${cores} to ` +
        `${chosen.threads} to not exceed the memory usage limit of ${Math.ceil(limit / 2 ** 20)} MiB`]);
    } else {
      assert.deepEqual(messages.said.notes, []);
    }
    assert.equal(chosen.native.threads, chosen.threads);
  });

  test('the estimate is what the encoder needs: one thread is the preset\'s own need', () => {
    assert.equal(options.encoderMemusage({ threads: 1, preset: 6, blockSize: 1 }),
      native.easyEncoderMemusage(6));
    assert.ok(need(2, 6) > 2 * native.easyEncoderMemusage(6));
  });
});

test('metadata that cannot be set is a warning, and the output stays', async () => {
  const messages = recorder();
  const refuse = (name) => async () => {
    const error = new Error(`${name} refused`);
    error.code = 'EPERM';
    throw error;
  };
  const calls = { fchown: async () => {}, fstat: async () => ({ gid: 0 }), fchmod: refuse('fchmod'),
    futimes: refuse('futimes') };
  await copyMetadata(3, 'out.xz', { uid: 0, gid: 0, mode: 0o100644, atime: 0, mtime: 0 }, messages, calls);
  assert.deepEqual(messages.said.warnings, ['out.xz: Cannot set the file permissions: Operation not permitted']);
  assert.deepEqual(messages.said.errors, []);
});

describe('parsing the options', () => {
  const cases = [
    [['-S', '.pack', '--single-stream', '--no-sparse'], { suffix: '.pack', singleStream: true, sparse: false }],
    [['--files'], { filesFrom: { name: '-', delimiter: '\n' } }],
    [['--files0=list'], { filesFrom: { name: 'list', delimiter: '\0' } }],
    [['-F', 'xz', '-Q', '--robot', '-lvv'], { format: 'xz', noWarn: true, robot: true, mode: 'list', verbosity: 2 }],
    [['--fast'], { preset: 0 }],
    [['--best', '-e'], { preset: 9, extreme: true }],
    [['--memlimit-compress=1MiB', '--memlimit-decompress=2MiB', '--memlimit-mt-decompress=3MiB'],
      { memlimitCompress: 2 ** 20, memlimit: 2 ** 21, memlimitMtDecompress: 3 * 2 ** 20 }],
    [['-M', '5M'], { memlimitCompress: 5 * 2 ** 20, memlimit: 5 * 2 ** 20, memlimitMtDecompress: 5 * 2 ** 20 }],
    [['--no-adjust', '--flush-timeout=250'], { autoAdjust: false, flushTimeout: 250 }],
    [['--block-size=3GiB'], { blockSize: 3 * 2 ** 30 }],
    [['--block-size=7k'], { blockSize: 7 * 1024 }],
    [['--x86', '--arm64', '--lzma2=preset=4e'], { chain: [{ name: 'x86' }, { name: 'arm64' },
      { name: 'lzma2', preset: 4, extreme: true }] }],
    [['--x86', '--lzma2', '-3'], { chain: null, preset: 3 }],
    [['-T0'], { threads: 0, threadsAutomatic: true }],
    [['--decomp', '--kee'], { mode: 'decompress', keep: true }],
    [['-H', '-h'], { immediate: 'long-help' }],
    [['--info-memory', '-M', '1G'], { immediate: 'info-memory', memlimit: undefined }],
  ];
  for (const [argv, expected] of cases) {
    test(argv.join(' '), () => {
      const settings = parseCommandLine(argv);
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(settings[key], value, key);
    });
  }

  test('XZ_DEFAULTS, then XZ_OPT, then the command line', () => {
    const settings = parseCommandLine(['-3'], { XZ_DEFAULTS: '-1 -C crc32 -k', XZ_OPT: ' -2\t-e ' });
    assert.deepEqual([settings.preset, settings.check, settings.keep, settings.extreme], [3, 'crc32', true, true]);
  });
});
