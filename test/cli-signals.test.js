// Signals and limits that end the command line: each of the six signals after which xz removes
// its partial output does the same here, and the process then dies by that signal; a file size
// limit (SIGXFSZ) and a reader of standard output that goes away (SIGPIPE); and SIGTERM ends a
// multi-threaded compression soon, with nothing left behind; and a signal ends it at once while
// a terminal that takes no more output holds it up. All run the tool as a child process.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { BIN, makeTempDir, removeTempDir, haveCommand, shellWord } = require('./helpers/cli');
const { sampleText } = require('./helpers/samples');

const T = { timeout: 180_000 };
// A hung child fails its test when this runs out; no test measures how long the work took.
const WATCHDOG_MS = 60_000;

let dir;
let counter = 0;
before(() => {
  dir = makeTempDir('kelvarin-signals-');
});
after(() => removeTempDir(dir));

function freshDir() {
  const sub = path.join(dir, String(++counter));
  fs.mkdirSync(sub);
  return sub;
}

// Random bytes from a seed, so that the data does not compress and takes a while at -9.
function randomBytes(size, seed) {
  const key = crypto.createHash('sha256').update(String(seed)).digest();
  const cipher = crypto.createCipheriv('aes-256-ctr', key, Buffer.alloc(16));
  return cipher.update(Buffer.alloc(size));
}

// Starts the tool in `cwd`; resolves `exited` with { code, signal }, or rejects if the watchdog
// had to kill it.
function start(args, { cwd, shell = null, stdio = 'ignore', watchdogMs = WATCHDOG_MS }) {
  const child = shell === null
    ? spawn(process.execPath, [BIN, ...args], { cwd, stdio })
    : spawn('sh', ['-c', `${shell}; exec "$0" "$@"`, process.execPath, BIN, ...args], { cwd, stdio });
  let watchdogFired = false;
  const watchdog = setTimeout(() => {
    watchdogFired = true;
    child.kill('SIGKILL');
  }, watchdogMs);
  const exited = new Promise((resolve, reject) => child.on('exit', (code, signal) => {
    clearTimeout(watchdog);
    if (watchdogFired) reject(new Error('the child did not end by itself before the watchdog'));
    else resolve({ code, signal });
  }));
  return { child, exited };
}

async function waitFor(condition, exited) {
  let done = false;
  exited.then(() => {
    done = true;
  }, () => {
    done = true;
  });
  while (!done && !condition()) await new Promise((resolve) => setTimeout(resolve, 10));
  assert.ok(!done, 'the child ended before the signal could be sent');
}

const fileHasData = (file) => () => fs.existsSync(file) && fs.statSync(file).size > 0;

describe('signals remove the partial output, then end the process by the same signal', () => {
  const input = randomBytes(12 * 1024 * 1024, 1);
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGPIPE', 'SIGXCPU', 'SIGXFSZ']) {
    test(signal, T, async () => {
      const sub = freshDir();
      fs.writeFileSync(path.join(sub, 'data'), input);
      const { child, exited } = start(['-9', 'data'], { cwd: sub });
      await waitFor(fileHasData(path.join(sub, 'data.xz')), exited);
      child.kill(signal);
      assert.deepEqual(await exited, { code: null, signal });
      assert.deepEqual(fs.readdirSync(sub), ['data']);
      assert.ok(fs.readFileSync(path.join(sub, 'data')).equals(input), 'the input is intact');
    });
  }

  test('a file size limit ends the output with SIGXFSZ and removes it', T, async () => {
    const sub = freshDir();
    fs.writeFileSync(path.join(sub, 'data'), input);
    // 64 blocks of 512 bytes; the output goes past that soon.
    const { exited } = start(['-0', 'data'], { cwd: sub, shell: 'ulimit -f 64' });
    assert.deepEqual(await exited, { code: null, signal: 'SIGXFSZ' });
    assert.deepEqual(fs.readdirSync(sub), ['data']);
  });

  test('a reader of standard output that goes away ends the process with SIGPIPE', T, async () => {
    const sub = freshDir();
    fs.writeFileSync(path.join(sub, 'data.xz'), execFileSync('xz', ['-0', '-c'], { input, maxBuffer: 1 << 26 }));
    const { child, exited } = start(['-dc', 'data.xz'], { cwd: sub, stdio: ['ignore', 'pipe', 'ignore'] });
    child.stdout.once('data', () => child.stdout.destroy());
    assert.deepEqual(await exited, { code: null, signal: 'SIGPIPE' });
    assert.deepEqual(fs.readdirSync(sub), ['data.xz']);
  });
});

test('SIGTERM ends a multi-threaded -9 compression of a large file soon', T, async () => {
  // All of it falls in the first block of -9 (three times its 64 MiB dictionary), which one
  // thread compresses while the coding loop waits on it at LZMA_FINISH; the loop must still let
  // the signal's handler run.
  const sub = freshDir();
  const input = randomBytes(48 * 1024 * 1024, 2);
  fs.writeFileSync(path.join(sub, 'big'), input);
  // Compressing all of it takes far longer than this watchdog, which an answer to the signal
  // leaves far behind.
  const { child, exited } = start(['-9', '-T4', '-k', 'big'], { cwd: sub, watchdogMs: 30_000 });
  await waitFor(() => fs.existsSync(path.join(sub, 'big.xz')), exited);
  // Past the reading of the input, into the wait for the block.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  child.kill('SIGTERM');
  assert.deepEqual(await exited, { code: null, signal: 'SIGTERM' });
  assert.deepEqual(fs.readdirSync(sub), ['big']);
  assert.ok(fs.readFileSync(path.join(sub, 'big')).equals(input), 'the input is intact');
});

// The number of write(2) in /proc/PID/task/TID/syscall, on the architectures where it is known.
const kWriteSyscall = { x64: 1, arm64: 64, riscv64: 64, loong64: 64, ia32: 4, arm: 4, ppc64: 4,
  s390x: 4 }[process.arch];

// Whether a thread of process `pid` is inside a write to descriptor `fd`.
function writingTo(pid, fd) {
  let threads;
  try {
    threads = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return false;
  }
  return threads.some((thread) => {
    try {
      const [call, first] = fs.readFileSync(`/proc/${pid}/task/${thread}/syscall`, 'latin1').split(' ');
      return Number(call) === kWriteSyscall && Number(first) === fd;
    } catch {
      return false;
    }
  });
}

function terminalSkip() {
  if (process.platform !== 'linux' || kWriteSyscall === undefined) return 'needs Linux\'s /proc/PID/task/TID/syscall';
  if (!haveCommand('script')) return 'needs script(1) for a terminal';
  try {
    fs.readFileSync('/proc/self/syscall');
  } catch {
    return 'cannot read /proc/PID/syscall here';
  }
  return false;
}

// The tool runs under script(1) on a terminal that takes no more output: one stopped with ^S
// before the tool writes anything, or one whose other side nobody reads once script(1)'s own
// output is full. Once a thread of the tool is inside a write to the terminal, the signal goes
// to it alone. The terminal is never started again, nor read until the shell around the tool
// has recorded its exit status, so the tool must end while its output is still held. The status
// is the one a shell sees (xz, which waits for a terminal on standard output in poll(), ends so
// too); the shell's own words on the child's end stay off the terminal. On standard error xz
// would wait in its write as long as the terminal does; the tool ends at once there too.
describe('a signal ends the process while a terminal holds its output', { skip: terminalSkip() }, () => {
  const input = randomBytes(12 * 1024 * 1024, 3);
  const text = sampleText(8 * 1024 * 1024, 4);
  const packed = execFileSync('xz', ['-0', '-c'], { input: text, maxBuffer: 1 << 26 });
  // [signal, arguments, the descriptor that is the terminal, 'stopped' or 'unread']
  const cases = [
    ['SIGINT', ['-dc', 'big.xz'], 1, 'stopped'],
    ['SIGTERM', ['-dc', 'big.xz'], 1, 'stopped'],
    ['SIGHUP', ['-dc', 'big.xz'], 1, 'stopped'],
    ['SIGINT', ['-dc', 'big.xz'], 1, 'unread'],
    ['SIGTERM', ['-dc', 'big.xz'], 1, 'unread'],
    // The progress display on standard error; the partial output is removed.
    ['SIGINT', ['-9', '-v', '-k', 'data'], 2, 'stopped'],
    ['SIGTERM', ['-9', '-v', '-k', 'data'], 2, 'stopped'],
  ];

  for (const [signal, args, fd, hold] of cases) {
    test(`${signal} with ${args.join(' ')} on a terminal that is ${hold}`, T, async () => {
      const sub = freshDir();
      fs.writeFileSync(path.join(sub, 'big.xz'), packed);
      fs.writeFileSync(path.join(sub, 'data'), input);
      const tool = [process.execPath, BIN, ...args].map(shellWord).join(' ');
      // The tool's standard error is given back inside the child: a shell that reports a
      // child's death by a signal (dash's "Terminated") writes it to the standard error of the
      // command it waited for, which must not be the held terminal.
      const line = `exec 3>&2 2>/dev/null; sh -c ${shellWord('echo $$ > pid; exec 2>&3 3>&- "$0" "$@"')} ${tool}; ` +
        'echo $? > status';
      const child = spawn('script', ['-qec', line, '/dev/null'], { cwd: sub, stdio: ['pipe', 'pipe', 'ignore'] });
      // XOFF: the terminal takes no more output until an XON that never comes.
      if (hold === 'stopped') child.stdin.write('\x13');
      let pid = null;
      let watchdogFired = false;
      const watchdog = setTimeout(() => {
        watchdogFired = true;
        // script(1) first: once it is gone, the terminal's hang-up ends whatever is left on it,
        // even when the tool is gone already and the shell around it is what hangs.
        child.kill('SIGKILL');
        if (pid !== null) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {
            // The tool has ended already.
          }
        }
      }, WATCHDOG_MS);
      const exited = new Promise((resolve) => child.on('exit', resolve));
      const pidFile = path.join(sub, 'pid');
      const statusFile = path.join(sub, 'status');
      await waitFor(() => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'latin1').endsWith('\n'), exited);
      pid = Number(fs.readFileSync(pidFile, 'latin1'));
      await waitFor(() => writingTo(pid, fd), exited);
      process.kill(pid, signal);
      while (!watchdogFired && !fs.existsSync(statusFile)) await new Promise((resolve) => setTimeout(resolve, 10));
      child.stdout.resume();
      await exited;
      clearTimeout(watchdog);
      child.stdin.destroy();
      assert.ok(!watchdogFired, 'the tool did not end before the terminal took its output');
      assert.equal(fs.readFileSync(statusFile, 'latin1'), `${128 + os.constants.signals[signal]}\n`);
      assert.deepEqual(fs.readdirSync(sub).sort(), ['big.xz', 'data', 'pid', 'status']);
      assert.ok(fs.readFileSync(path.join(sub, 'data')).equals(input), 'the input is intact');
    });
  }
});

// Whether process `pid` has a handler for `signal`, as /proc/PID/status shows it.
function catches(pid, signal) {
  try {
    const mask = /^SigCgt:\s*([0-9a-f]+)$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'latin1'));
    return mask !== null && ((BigInt(`0x${mask[1]}`) >> BigInt(os.constants.signals[signal] - 1)) & 1n) === 1n;
  } catch {
    return false;
  }
}

// With one worker-pool thread, a read of standard input from a terminal must not hold up what
// goes to standard error: the progress line that SIGALRM asks for comes while the read waits
// for more to be typed. The line shows a ratio once the first typed line has been compressed;
// until one does, the signal is sent again. The rest is typed only after it came.
test('SIGALRM\'s progress line comes while standard input waits on a terminal, with one pool thread', {
  ...T, skip: terminalSkip(),
}, async () => {
  const sub = freshDir();
  const tool = [process.execPath, BIN, '-c'].map(shellWord).join(' ');
  const line = `sh -c ${shellWord('echo $$ > pid; exec "$0" "$@"')} ${tool} > out.xz`;
  const child = spawn('script', ['-qec', line, '/dev/null'], { cwd: sub, stdio: ['pipe', 'pipe', 'ignore'],
    env: { ...process.env, UV_THREADPOOL_SIZE: '1' } });
  let shown = '';
  child.stdout.on('data', (chunk) => {
    shown += chunk.toString('latin1');
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const watchdog = setTimeout(() => child.kill('SIGKILL'), WATCHDOG_MS);
  const pidFile = path.join(sub, 'pid');
  await waitFor(() => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'latin1').endsWith('\n'), exited);
  const pid = Number(fs.readFileSync(pidFile, 'latin1'));
  // Until the tool listens for SIGALRM, the signal would end it.
  await waitFor(() => catches(pid, 'SIGALRM'), exited);
  child.stdin.write('abc\n');
  await waitFor(() => {
    if (/ = \d+\.\d+ /.test(shown)) return true;
    process.kill(pid, 'SIGALRM');
    return false;
  }, exited);
  // ^D ends the input.
  child.stdin.write('def\n\x04');
  await exited;
  clearTimeout(watchdog);
  child.stdin.destroy();
  assert.equal(execFileSync('xz', ['-dc', path.join(sub, 'out.xz')]).toString(), 'abc\ndef\n');
});
