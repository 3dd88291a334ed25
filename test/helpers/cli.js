// Shared helpers for the command line's tests: running bin/kelvarin.js as a child process,
// under a pseudo-terminal when needed, and temporary directories with files in them.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const BIN = path.join(__dirname, '..', '..', 'bin', 'kelvarin.js');
const CHILD_TIMEOUT_MS = 60_000;

// Runs the tool with `args` in `cwd`; `input` goes to its standard input. Returns the status,
// and standard output as a Buffer, standard error as text.
function kelvarin(args, { cwd, input } = {}) {
  const run = spawnSync(process.execPath, [BIN, ...args], {
    cwd,
    input: input === undefined ? Buffer.alloc(0) : input,
    timeout: CHILD_TIMEOUT_MS,
    maxBuffer: 1 << 28,
  });
  if (run.error) throw run.error;
  return { status: run.status, signal: run.signal, stdout: run.stdout, stderr: run.stderr.toString() };
}

// Quotes one word for /bin/sh.
function shellWord(word) {
  return `'${String(word).replace(/'/g, "'\\''")}'`;
}

// Runs the tool under a pseudo-terminal made by script(1), so that its standard streams are
// terminals unless `redirect` (shell redirections such as '> out.xz') says otherwise. Returns
// the status and everything the terminal received.
function kelvarinOnTerminal(args, { cwd, redirect = '' } = {}) {
  const command = [process.execPath, BIN, ...args].map(shellWord).join(' ');
  const run = spawnSync('script', ['-qec', `${command} ${redirect}`, '/dev/null'], {
    cwd,
    input: '',
    timeout: CHILD_TIMEOUT_MS,
    maxBuffer: 1 << 26,
  });
  if (run.error) throw run.error;
  return { status: run.status, output: run.stdout.toString() };
}

// A fresh temporary directory; the caller removes it with removeTempDir.
function makeTempDir(prefix = 'kelvarin-cli-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function removeTempDir(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
}

// Text that compresses the way real text does: words from a small vocabulary in a varying order.
function sampleText(bytes, seed = 1) {
  const words = ['stream', 'block', 'index', 'footer', 'header', 'padding', 'check', 'filter',
    'preset', 'dictionary', 'match', 'literal', 'the', 'of', 'a', 'and', 'to', 'in'];
  let state = seed;
  const parts = [];
  let length = 0;
  while (length < bytes) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    const word = words[(state >>> 16) % words.length];
    parts.push(word);
    length += word.length + 1;
  }
  return Buffer.from(parts.join(' ')).subarray(0, bytes);
}

module.exports = { BIN, kelvarin, kelvarinOnTerminal, makeTempDir, removeTempDir, sampleText };
