// Programs that call xz, run with kelvarin first on PATH as xz, unxz, xzcat and the .lzma names
// beside the same commands run with xz's own programs: man-db's `man -l` (which decompresses
// inside a seccomp sandbox), standard streams under an ioctl refusal and on non-blocking pipes,
// the names the program is run as, write errors on standard output, and the options xz does
// not take. Each test skips with a note when the client program it needs is missing.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { BIN, haveCommand, makeTempDir, removeTempDir } = require('./helpers/cli');
const { spawnAsync } = require('./helpers/child');
const { sampleText } = require('./helpers/samples');

const T = { timeout: 120_000 };
const CHILD_TIMEOUT_MS = 60_000;
const kNames = ['xz', 'unxz', 'xzcat', 'lzma', 'unlzma', 'lzcat'];


let dir;
let links;
let counter = 0;
before(() => {
  dir = makeTempDir('kelvarin-clients-');
  links = path.join(dir, 'bin');
  fs.mkdirSync(links);
  for (const name of kNames) fs.symlinkSync(BIN, path.join(links, name));
});
after(() => removeTempDir(dir));

function freshDir() {
  const sub = path.join(dir, `case-${++counter}`);
  fs.mkdirSync(sub);
  return sub;
}

// The environment of a client: kelvarin's links first on PATH (then the running Node, which
// the links' #! line finds) or xz's own programs, with no XZ_OPT of the caller's.
function clientEnv(ours, extra = {}) {
  const env = { ...process.env, LC_ALL: 'C', ...extra };
  delete env.XZ_OPT;
  delete env.XZ_DEFAULTS;
  if (ours) env.PATH = [links, path.dirname(process.execPath), process.env.PATH].join(path.delimiter);
  return env;
}

// Runs the shell command `script` in `cwd` as a client would, with our programs or xz's.
function shell(script, { ours, cwd, input, env }) {
  return spawnAsync('sh', ['-c', script], {
    cwd, env: clientEnv(ours, env), input: input === undefined ? Buffer.alloc(0) : input,
    timeout: CHILD_TIMEOUT_MS,
  });
}

// The files a command left in `cwd`, by name, with their contents.
function filesIn(cwd) {
  return Object.fromEntries(fs.readdirSync(cwd).sort()
    .map((name) => [name, fs.readFileSync(path.join(cwd, name)).toString('base64')]));
}

// Runs `script` once with xz's programs and once with ours, each in a fresh folder that
// `setup` fills alike, and returns what each gave: status, output, messages and files.
async function sideBySide(script, { setup = () => {}, input, env } = {}) {
  const results = {};
  for (const ours of [false, true]) {
    const cwd = freshDir();
    setup(cwd);
    const run = await shell(script, { ours, cwd, input, env });
    if (run.error) throw run.error;
    results[ours ? 'ours' : 'xz'] = {
      status: run.status, signal: run.signal, stdout: run.stdout.toString('base64'),
      stderr: run.stderr.toString(), files: filesIn(cwd),
    };
  }
  return results;
}

const text = sampleText(64 * 1024, 18);
const packed = execFileSync('xz', ['-c'], { input: text });

function withFiles(cwd) {
  fs.writeFileSync(path.join(cwd, 'f'), text);
  fs.writeFileSync(path.join(cwd, 'f.xz'), packed);
  fs.writeFileSync(path.join(cwd, 'g.xz'), packed);
}

describe('man -l decompresses the page inside its seccomp sandbox', () => {
  const skip = haveCommand('man') ? false : 'man (man-db) is not installed';
  // A small page of our own, compressed once as one block and once in blocks of 1 KiB, which
  // the multi-threaded decoder takes.
  const page = ['.TH KELVARIN 1 "2020-05-06" "kelvarin" "User Commands"', '.SH NAME',
    'kelvarin \\- a page that man reads through xz', '.SH DESCRIPTION',
    ...Array.from({ length: 60 }, (_, i) => `Line ${i} of the description, long enough to fill a row.`),
    ''].join('\n');
  for (const [name, args] of [['one block', []], ['blocks of 1 KiB', ['-T2', '--block-size=1KiB']]]) {
    test(name, { ...T, skip }, async () => {
      const compressed = execFileSync('xz', ['-c', ...args], { input: page });
      // man-db turns its sandbox off when this is set; the test is about running inside it.
      const env = { MANPAGER: 'cat', PAGER: 'cat', MANWIDTH: '80', MAN_DISABLE_SECCOMP: '' };
      // Under the sanitizer build the preloaded sanitizer runtime reaches every program man
      // starts, and Debian's troff frees with delete[] memory it took with malloc.
      if (process.env.KELVARIN_SANITIZE) {
        env.ASAN_OPTIONS = `${process.env.ASAN_OPTIONS || ''}:alloc_dealloc_mismatch=0`;
      }
      const results = await sideBySide('man -l page.1.xz',
        { setup: (cwd) => fs.writeFileSync(path.join(cwd, 'page.1.xz'), compressed), env });
      assert.equal(results.xz.status, 0, results.xz.stderr);
      assert.match(Buffer.from(results.xz.stdout, 'base64').toString(), /a page that man reads/);
      // The sandbox refuses sched_getparam, and the mutex that V8 (Node 22 and later) takes for
      // its trace events logs that refusal whenever a garbage collection on the main thread
      // finds that mutex held by one of V8's own threads. That line is Node's, not ours, and
      // comes or not with the timing of a collection; everything else must match.
      results.ours.stderr = results.ours.stderr
        .replace(/^\[mutex\.cc : \d+\] RAW: pthread_getschedparam failed: \d+\n/gm, '');
      assert.deepEqual(results.ours, results.xz);
    });
  }
});

describe('standard streams work where the non-blocking ioctl is refused', () => {
  // strace makes every ioctl fail as a seccomp filter that refuses it would; the check that
  // it can trace at all fails where ptrace is not allowed.
  const traced = haveCommand('strace') &&
    spawnSync('strace', ['-f', '-qq', '-o', '/dev/null', 'true']).status === 0;
  const skip = traced ? false : 'strace is missing or cannot trace here';
  const refused = 'strace -f -qq -o /dev/null -e trace=ioctl -e inject=ioctl:error=ENOSYS';
  const blocks = execFileSync('xz', ['-c', '-T2', '--block-size=8KiB'], { input: text });
  const cases = [
    ['decompressing a pipe into a pipe', 'xz -dc', packed],
    ['decompressing blocks with several threads', 'xz -dc -T4', blocks],
    ['compressing a pipe into a pipe', 'xz -c -1', text],
    ['a message on standard error', 'xz -dc missing.xz'],
    ['a usage error', 'xz --frobnicate'],
    ['a listing', 'xz -l f.xz'],
    ['the same with -v', 'xz -lv f.xz'],
    ['decompressing a file with -v', 'xz -dcv f.xz'],
  ];
  for (const [name, command, input] of cases) {
    test(name, { ...T, skip }, async () => {
      const results = await sideBySide(`${refused} ${command}`, { setup: withFiles, input });
      assert.deepEqual(results.ours, results.xz);
    });
  }

  test('node itself cannot open standard output there, so the test would see the fault', { ...T, skip }, async () => {
    const run = await shell(`${refused} "$NODE" -e "process.stdout.write('x')" | cat`,
      { ours: true, cwd: dir, env: { NODE: process.execPath } });
    assert.match(run.stderr.toString(), /ENOSYS/);
  });
});

describe('non-blocking standard streams', () => {
  // A parent may share a pipe that it made non-blocking; perl sets O_NONBLOCK on both ends the
  // child gets, and readers and writers that pause make the reads and writes find them empty
  // and full.
  const skip = haveCommand('perl') ? false : 'perl is not installed';
  const nonBlocking = 'perl -MFcntl -e \'for my $h (\\*STDIN, \\*STDOUT) { ' +
    'fcntl($h, F_SETFL, fcntl($h, F_GETFL, 0) | O_NONBLOCK) or die "fcntl: $!" } exec @ARGV\'';
  const data = Buffer.concat(Array.from({ length: 24 }, (_, i) => sampleText(128 * 1024, i)));
  const cases = [
    ['decompressing', 'xz -dc', execFileSync('xz', ['-c', '-0'], { input: data, maxBuffer: 1 << 26 })],
    ['decompressing with several threads', 'xz -dc -T3',
      execFileSync('xz', ['-c', '-0', '-T3', '--block-size=256KiB'], { input: data, maxBuffer: 1 << 26 })],
    ['compressing', 'xz -c -0', data],
  ];
  for (const [name, command, input] of cases) {
    test(name, { ...T, skip }, async () => {
      const cwd = freshDir();
      fs.writeFileSync(path.join(cwd, 'in'), input);
      const run = await shell(
        `(sleep 0.2; cat in) | ${nonBlocking} ${command} | (sleep 0.2; cat > out); echo done`,
        { ours: true, cwd });
      assert.equal(run.stderr.toString(), '');
      assert.equal(run.stdout.toString(), 'done\n');
      const out = fs.readFileSync(path.join(cwd, 'out'));
      const expected = command.includes('-d') ? data : input;
      const got = command.includes('-d') ? out : execFileSync('xz', ['-dc'], { input: out, maxBuffer: 1 << 26 });
      assert.ok(got.equals(expected), `${got.length} bytes out of ${expected.length}`);
    });
  }
});

describe('the name it was run as', () => {
  const cases = [
    ['unxz decompresses', 'unxz f.xz'],
    ['unxz -k keeps the input', 'unxz -k g.xz'],
    ['xzcat writes to standard output', 'xzcat f.xz g.xz'],
    ['xzcat reads standard input', 'xzcat < f.xz'],
    ['an option still overrides the name', 'unxz -z -k f'],
    ['a message under the name', 'unxz missing.xz f'],
    ['a usage error under the name', 'unxz --frobnicate'],
    ['-r under the name', 'xzcat -r'],
    ['lzcat with the .xz format chosen', 'lzcat --format=xz f.xz'],
  ];
  for (const [name, script] of cases) {
    test(name, T, async () => {
      const results = await sideBySide(script, { setup: withFiles });
      assert.deepEqual(results.ours, results.xz);
    });
  }

  test('the usage line of --help names the program as xz names it', T, async () => {
    const results = await sideBySide('unxz --help; xzcat -H');
    const usage = (side) => Buffer.from(side.stdout, 'base64').toString().split('\n')
      .filter((line) => line.startsWith('Usage: '));
    assert.deepEqual(usage(results.ours), usage(results.xz));
    assert.equal(usage(results.ours).length, 2);
  });

  // The .lzma format is not supported: under its names, kelvarin refuses the run unless an
  // option chooses .xz, where xz would read or write .lzma.
  test('the .lzma names refuse the run, and still show --version', T, async () => {
    for (const program of ['lzma', 'unlzma', 'lzcat']) {
      const cwd = freshDir();
      withFiles(cwd);
      const before = filesIn(cwd);
      const run = await shell(`${program} f.xz`, { ours: true, cwd });
      assert.equal(run.status, 1);
      assert.equal(run.stderr.toString(), `${program}: The .lzma format, which the name ` +
        `\`${program}' chooses, is not supported; only the .xz format is\n`);
      assert.deepEqual(filesIn(cwd), before, 'no file touched');
      const version = await shell(`${program} --version`, { ours: true, cwd });
      assert.equal(version.status, 0);
      assert.match(version.stdout.toString(), /^kelvarin /);
    }
  });
});

describe('write errors on standard output', () => {
  const skip = fs.existsSync('/dev/full') ? false : 'there is no /dev/full';
  const cases = [
    'xz -c f > /dev/full',
    'xz -dc f.xz > /dev/full',
    'xz -c -T2 f f > /dev/full',
    'xzcat f.xz g.xz > /dev/full',
    'xz -l f.xz > /dev/full',
    'xz -lvv f.xz > /dev/full',
  ];
  for (const script of cases) {
    test(script, { ...T, skip }, async () => {
      const results = await sideBySide(script, { setup: withFiles });
      assert.equal(results.xz.status, 1);
      assert.deepEqual(results.ours, results.xz);
    });
  }

  test('--version and --help', { ...T, skip }, async () => {
    for (const script of ['xz --version > /dev/full', 'xz --help > /dev/full']) {
      const results = await sideBySide(script);
      assert.deepEqual([results.ours.status, results.ours.stderr], [results.xz.status, results.xz.stderr]);
    }
  });
});

describe('a reader of standard output that went away', () => {
  // perl hands the command a pipe whose reading end is already closed, so every write fails
  // with EPIPE; xz then dies by SIGPIPE without a word, and so must kelvarin, for coded data and
  // for text alike.
  const skip = haveCommand('perl') ? false : 'perl is not installed';
  const closedPipe = 'perl -e \'pipe(R, W) or die; close R; open(STDOUT, ">&", \\*W) or die; ' +
    'close W; exec @ARGV\' sh -c';
  for (const command of ['xz -dc f.xz', 'xz -c f', 'xz -lv f.xz', 'xz --version', 'xz --long-help']) {
    test(command, { ...T, skip }, async () => {
      const results = await sideBySide(`${closedPipe} '${command}; echo "status $?" >&2'`,
        { setup: withFiles });
      assert.equal(results.xz.stderr, 'status 141\n');
      assert.deepEqual(results.ours, results.xz);
    });
  }
});

describe('options xz does not take are usage errors, as xz gives them', () => {
  // Every letter and digit as a short option, run on a little input by xz and by kelvarin under
  // the name xz. The texts of -h, -H and -V are kelvarin's own, so only their status and
  // messages are compared.
  const letters = [...'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'];
  const ownText = new Set(['h', 'H', 'V']);
  test('each letter and digit, side by side', T, async () => {
    const rows = [];
    // A few letters at a time, so that the machine is not flooded with processes.
    const queue = [...letters];
    const worker = async () => {
      while (queue.length > 0) {
        const letter = queue.shift();
        const results = await sideBySide(`xz -${letter}`, { input: 'hello\n' });
        if (ownText.has(letter)) {
          for (const side of [results.xz, results.ours]) delete side.stdout;
        }
        rows.push([letter, results]);
      }
    };
    await Promise.all(Array.from({ length: 8 }, worker));
    assert.equal(rows.length, letters.length);
    for (const [letter, results] of rows) assert.deepEqual(results.ours, results.xz, `-${letter}`);
  });

  const cases = [
    'xz --recursive f', 'xz --frobnicate', 'xz -kr f', 'xz --r f', 'xz -- -r',
    'XZ_OPT=-r xz -c f', 'xz --ke=yes f', 'xz -T',
  ];
  for (const script of cases) {
    test(script, T, async () => {
      const results = await sideBySide(script, { setup: withFiles });
      assert.deepEqual(results.ours, results.xz);
    });
  }
});
