// The progress line as a user sees it on a terminal: `xz -v` and `xz -dv` run under a
// pseudo-terminal made by script(1), once with kelvarin first on PATH as `xz` and once with xz
// itself. The output goes through a pipe to a reader that takes it at a fixed rate, so that each
// run lasts a few seconds and shows lines of its own while the coding goes on. The two programs'
// timing differs, so the lines are compared by shape: the percentage rises from well below the
// end, the compressed and uncompressed figures of each line stand in the file's own ratio, and
// the final line is xz's but for its speed and time.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const fs = require('node:fs');
const path = require('node:path');
const { BIN, makeTempDir, removeTempDir, shellWord } = require('./helpers/cli');
const { spawnAsync } = require('./helpers/child');
const { mixedData } = require('./helpers/samples');

const T = { timeout: 120_000 };
const MiB = 1024 * 1024;
const haveScript = spawnSync('script', ['--version']).status === 0;
const NO_SCRIPT = haveScript ? false : 'script(1) is not installed (Debian: bsdutils)';

// Each run lasts about this long, bound by the reader's rate, however fast the coding is; the
// line is rewritten once a second.
const kRunSeconds = 3.6;

// A reader that takes standard input at about the rate (bytes a second) given as its argument
// and throws it away; with a second argument "tell", it writes one byte to its standard output
// once the first data has come.
const kSlowReader = `
const fs = require('node:fs');
const rate = Number(process.argv[2]);
let tell = process.argv[3] === 'tell';
const buffer = Buffer.alloc(64 * 1024);
const sleeper = new Int32Array(new SharedArrayBuffer(4));
const start = Date.now();
let total = 0;
for (;;) {
  let n;
  try {
    n = fs.readSync(0, buffer, 0, buffer.length, null);
  } catch (error) {
    if (error.code === 'EAGAIN') continue;
    throw error;
  }
  if (n === 0) break;
  if (tell) {
    fs.writeSync(1, 'x');
    tell = false;
  }
  total += n;
  const ahead = (total / rate) * 1000 - (Date.now() - start);
  if (ahead > 0) Atomics.wait(sleeper, 0, 0, ahead);
}
`;

// A progress line's fields: the percentage (100 for the final line, NaN when the size is not
// known), the compressed and uncompressed figures in bytes as shown, the ratio the program
// computed from its exact counts, and the text up to and with the ratio.
const kUnits = { B: 1, KiB: 1024, MiB: MiB, GiB: 1024 * MiB };
const kLine = /^ +(\d+\.\d|100|---) % +(\d+(?:\.\d)?) (B|KiB|MiB|GiB) \/ (\d+(?:\.\d)?) (B|KiB|MiB|GiB) [=>] (\d\.\d{3})/;

// The lines after the heading that names the file, or, for standard input read alone, without
// one, as xz writes them.
function progressLines(output, name) {
  const heading = name === null ? '' : `${name} (1/1)\r\n`;
  assert.ok(output.startsWith(heading), JSON.stringify(output.slice(0, 80)));
  return output.slice(heading.length).split(/[\r\n]+/).filter((text) => text.trim() !== '')
    .map((text) => {
      const match = kLine.exec(text);
      assert.ok(match, `not a progress line: ${JSON.stringify(text)}`);
      return {
        percent: Number(match[1]),
        compressed: Number(match[2]) * kUnits[match[3]],
        uncompressed: Number(match[4]) * kUnits[match[5]],
        ratio: Number(match[6]),
        figures: match[0],
      };
    });
}

describe('progress on a terminal, kelvarin as xz on PATH beside xz', { skip: NO_SCRIPT, concurrency: true }, () => {
  let dir;
  let links;
  let realXz;
  const sizes = {};

  before(() => {
    dir = makeTempDir('kelvarin-progress-clients-');
    links = path.join(dir, 'links');
    fs.mkdirSync(links);
    fs.symlinkSync(BIN, path.join(links, 'xz'));
    fs.symlinkSync(process.execPath, path.join(links, 'node'));
    realXz = execFileSync('sh', ['-c', 'command -v xz'], { encoding: 'utf8' }).trim();
    fs.writeFileSync(path.join(dir, 'slow.js'), kSlowReader);
    const data = mixedData(48 * MiB, 5);
    fs.writeFileSync(path.join(dir, 'data'), data);
    // Blocks that the threads decode side by side.
    const packed = execFileSync('xz', ['-c', '-3', '-T0', '--block-size=2MiB'], { input: data, maxBuffer: 1 << 30 });
    fs.writeFileSync(path.join(dir, 'data.xz'), packed);
    const fast = execFileSync('xz', ['-c', '-1', '-T1'], { input: data, maxBuffer: 1 << 30 });
    Object.assign(sizes, { data: data.length, packed: packed.length, fast: fast.length });
  });

  after(() => removeTempDir(dir));

  // Runs `xz args | reader` on a terminal, with `input` (a file name) as standard input when
  // given: `kelvarin` as xz through the link folder, or xz itself. Returns the progress lines.
  async function onTerminal(program, { args, name, input }, rate) {
    const reader = [process.execPath, path.join(dir, 'slow.js'), Math.round(rate)].map(shellWord);
    const xz = program === 'kelvarin' ? 'xz' : realXz;
    const redirect = input === undefined ? '' : ` < ${shellWord(input)}`;
    const command = `${[xz, ...args].map(shellWord).join(' ')}${redirect} | ${reader.join(' ')}`;
    const env = { ...process.env, PATH: `${links}:${process.env.PATH}` };
    if (program !== 'kelvarin') env.PATH = process.env.PATH;
    delete env.XZ_OPT;
    delete env.XZ_DEFAULTS;
    const run = await spawnAsync('script', ['-qec', command, '/dev/null'], { cwd: dir, env, timeout: T.timeout });
    assert.equal(run.status, 0, run.stdout.toString());
    return progressLines(run.stdout.toString(), name);
  }

  // [name, { args, name of the file shown (null for none), input }, its uncompressed and
  // compressed sizes with the output's bytes a second]
  const cases = [
    ['-dv with three threads', { args: ['-dv', '-T3', '-c', 'data.xz'], name: 'data.xz' },
      () => [sizes.data, sizes.packed, sizes.data / kRunSeconds]],
    ['-dv with one thread', { args: ['-dv', '-T1', '-c', 'data.xz'], name: 'data.xz' },
      () => [sizes.data, sizes.packed, sizes.data / kRunSeconds]],
    ['-dv with three threads from standard input: no heading, the size unknown',
      { args: ['-dv', '-T3'], name: null, input: 'data.xz' },
      () => [sizes.data, sizes.packed, sizes.data / kRunSeconds]],
    ['-v with one thread', { args: ['-v', '-T1', '-1', '-c', 'data'], name: 'data' },
      () => [sizes.data, sizes.fast, sizes.fast / kRunSeconds]],
  ];

  for (const [label, run, figures] of cases) {
    test(label, T, async () => {
      const [uncompressed, compressed, rate] = figures();
      const ratio = compressed / uncompressed;
      const [ours, theirs] = await Promise.all(['kelvarin', 'xz'].map((program) =>
        onTerminal(program, run, rate)));
      for (const [program, lines] of [['kelvarin', ours], ['xz', theirs]]) {
        const running = lines.slice(0, -1);
        assert.ok(running.length >= 2, `${program}: ${running.length} lines before the end`);
        // What was coded: the ratio of the counts stands near the file's ratio, within what a
        // block's own ratio allows, once a megabyte is out (the file's first 32 KiB pack to 1.6
        // times its ratio, its first megabyte to 0.94 times). The figures shown agree with it
        // where they are large enough for their rounding to 0.1 MiB not to matter: a line that
        // comes early, on a loaded machine, may show 0.0 MiB / 0.1 MiB.
        const measured = running.filter((line) => line.uncompressed >= MiB);
        assert.ok(measured.length >= 1, `${program}: no line past the first megabyte`);
        for (const line of measured) {
          const where = `${program}: ${line.figures}, the file's ratio ${ratio.toFixed(3)}`;
          assert.ok(Math.abs(line.ratio / ratio - 1) < 0.2, where);
          if (line.compressed >= 2 * MiB) {
            assert.ok(Math.abs(line.compressed / line.uncompressed / line.ratio - 1) < 0.1, where);
          }
        }
        if (run.input !== undefined) {
          // Without a size, the percentage is "---" until the end.
          assert.ok(running.every((line) => Number.isNaN(line.percent)), program);
          continue;
        }
        // Real percentages from early on, not 99.9 % from the start. They rise, though they may
        // stay for a line while the decoders wait for the output to be taken.
        assert.ok(running[0].percent < 80, `${program}: first line at ${running[0].percent} %`);
        assert.ok(running.at(-1).percent > running[0].percent, `${program}: no rise`);
        for (const [i, line] of running.entries()) {
          assert.ok(i === 0 || line.percent >= running[i - 1].percent, `${program}: ${line.figures}`);
          assert.ok(line.percent < 100);
        }
      }
      assert.equal(ours.at(-1).figures, theirs.at(-1).figures);
      assert.equal(ours.at(-1).percent, 100);
    });
  }

  // Runs `xz -dc data.xz` into the reader, standard error not a terminal, and sends it SIGALRM
  // and then SIGUSR1 while it decodes. Returns its exit status and standard error.
  async function signalled(program) {
    const reader = spawn(process.execPath,
      [path.join(dir, 'slow.js'), Math.round(sizes.data / kRunSeconds), 'tell'],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    const readerExited = new Promise((resolve) => reader.on('close', resolve));
    const decoding = new Promise((resolve) => reader.stdout.once('data', resolve));
    const [command, prefix] = program === 'kelvarin' ? [process.execPath, [BIN]] : [realXz, []];
    const child = spawn(command, [...prefix, '-dc', '-T1', 'data.xz'],
      { cwd: dir, stdio: ['ignore', reader.stdin, 'pipe'] });
    reader.stdin.destroy();
    const stderr = [];
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    const exited = new Promise((resolve) => child.on('close', (...outcome) => resolve(outcome)));
    // Once output flows, and well within the run, which the reader makes last several seconds.
    await decoding;
    await sleep(500);
    child.kill('SIGALRM');
    await sleep(500);
    child.kill('SIGUSR1');
    const [status, signal] = await exited;
    await readerExited;
    return { status, signal, stderr: Buffer.concat(stderr).toString() };
  }

  test('SIGALRM and SIGUSR1 without -v: a line of its own for each, after the heading', T, async () => {
    const [ours, theirs] = await Promise.all(['kelvarin', 'xz'].map(signalled));
    const shape = /^data\.xz \(1\/1\)\n(?:\r +\d+\.\d % +\d+\.\d MiB \/ \d+\.\d MiB = \d\.\d{3} .*\r\n){2}$/;
    assert.deepEqual([theirs.status, theirs.signal], [0, null]);
    assert.match(theirs.stderr, shape);
    assert.deepEqual([ours.status, ours.signal], [0, null], ours.stderr);
    assert.match(ours.stderr, shape);
  });
});
