// Peak memory of a child process. Preloaded into a child (node -r this file), it writes the
// process's maximum resident set size, in bytes, to the file that PEAK_RSS_FILE names when the
// process exits; runMeasured() starts such a child and reads it back.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnAsync } = require('./child');

// Under the sanitizer build every allocation carries the sanitizers' own bookkeeping, so a
// bound on resident memory says nothing there: the tests still run, their bounds are not held.
const rssBoundsHold = !process.env.KELVARIN_SANITIZE;

// The peak RSS of this process in bytes. Linux's VmHWM belongs to the process's own memory;
// the maximum RSS of getrusage also keeps that of the parent it was forked from, so it serves
// only where /proc does not exist.
function peakRss() {
  try {
    const status = fs.readFileSync('/proc/self/status', 'utf8');
    const kib = /^VmHWM:\s+(\d+) kB$/m.exec(status);
    if (kib !== null) return Number(kib[1]) * 1024;
  } catch {
    // No /proc: fall through.
  }
  return process.resourceUsage().maxRSS * 1024;
}

if (process.env.PEAK_RSS_FILE && require.main !== module) {
  const file = process.env.PEAK_RSS_FILE;
  process.on('exit', () => {
    fs.writeFileSync(file, String(peakRss()));
  });
}

// The child of runMeasured: its arguments, its spawn options with a fresh file for its figure,
// what it answered together with that figure, and the removal of the file.
function measuredChild(args, { cwd, input, timeout = 120_000 }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-peak-'));
  const file = path.join(dir, 'peak');
  return {
    args: ['-r', __filename, ...args],
    options: {
      cwd,
      input: input === undefined ? Buffer.alloc(0) : input,
      env: { ...process.env, PEAK_RSS_FILE: file },
      timeout,
    },
    result(run) {
      if (run.error) throw run.error;
      const peak = fs.existsSync(file) ? Number(fs.readFileSync(file, 'utf8')) : NaN;
      return { status: run.status, signal: run.signal, stdout: run.stdout,
        stderr: run.stderr.toString(), peak };
    },
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

// Runs `node args...` with this file preloaded. Returns the status, the output, and `peak`,
// the child's peak RSS in bytes.
function runMeasured(args, options = {}) {
  const child = measuredChild(args, options);
  try {
    return child.result(spawnSync(process.execPath, child.args, { ...child.options, maxBuffer: 1 << 30 }));
  } finally {
    child.remove();
  }
}

// The same as runMeasured, without blocking the test process, so that independent cases can
// run their children side by side.
async function runMeasuredAsync(args, options = {}) {
  const child = measuredChild(args, options);
  try {
    return child.result(await spawnAsync(process.execPath, child.args, child.options));
  } finally {
    child.remove();
  }
}

module.exports = { rssBoundsHold, runMeasured, runMeasuredAsync };
