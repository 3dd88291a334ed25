// Peak memory of a child process. Preloaded into a child (node -r this file), it writes the
// process's maximum resident set size, in bytes, to the file that PEAK_RSS_FILE names when the
// process exits; runMeasured() starts such a child and reads it back.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnAsync } = require('./child');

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

// Runs `node args...` with this file preloaded. Returns the status, the output, and `peak`,
// the child's peak RSS in bytes.
function runMeasured(args, { cwd, input, timeout = 120_000 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-peak-'));
  const file = path.join(dir, 'peak');
  try {
    const run = spawnSync(process.execPath, ['-r', __filename, ...args], {
      cwd,
      input: input === undefined ? Buffer.alloc(0) : input,
      env: { ...process.env, PEAK_RSS_FILE: file },
      timeout,
      maxBuffer: 1 << 30,
    });
    if (run.error) throw run.error;
    const peak = fs.existsSync(file) ? Number(fs.readFileSync(file, 'utf8')) : NaN;
    return { status: run.status, signal: run.signal, stdout: run.stdout,
      stderr: run.stderr.toString(), peak };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The same as runMeasured, without blocking the test process, so that independent cases can
// run their children side by side.
async function runMeasuredAsync(args, { cwd, input, timeout = 120_000 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-peak-'));
  const file = path.join(dir, 'peak');
  try {
    const run = await spawnAsync(process.execPath, ['-r', __filename, ...args], {
      cwd,
      input: input === undefined ? Buffer.alloc(0) : input,
      env: { ...process.env, PEAK_RSS_FILE: file },
      timeout,
    });
    if (run.error) throw run.error;
    const peak = fs.existsSync(file) ? Number(fs.readFileSync(file, 'utf8')) : NaN;
    return { status: run.status, signal: run.signal, stdout: run.stdout,
      stderr: run.stderr.toString(), peak };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { runMeasured, runMeasuredAsync };
