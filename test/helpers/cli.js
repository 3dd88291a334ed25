// Shared helpers for the command line's tests: running bin/kelvarin.js as a child process,
// under a pseudo-terminal when needed, and temporary directories with files in them.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnAsync } = require('./child');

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

// The same as kelvarin(), without blocking the test process, so that independent cases can run
// side by side.
async function kelvarinAsync(args, { cwd, input } = {}) {
  const run = await spawnAsync(process.execPath, [BIN, ...args], {
    cwd,
    input: input === undefined ? Buffer.alloc(0) : input,
    timeout: CHILD_TIMEOUT_MS,
  });
  if (run.error) throw run.error;
  return { status: run.status, signal: run.signal, stdout: run.stdout, stderr: run.stderr.toString() };
}

// Quotes one word for /bin/sh.
function shellWord(word) {
  return `'${String(word).replace(/'/g, "'\\''")}'`;
}

// Whether `command` can be found on PATH.
function haveCommand(command) {
  return spawnSync('sh', ['-c', `command -v ${shellWord(command)}`], { stdio: 'ignore' }).status === 0;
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

module.exports = { BIN, kelvarin, kelvarinAsync, kelvarinOnTerminal, makeTempDir, removeTempDir,
  shellWord, haveCommand };

// Side by side with xz: one command run by `xz` and by kelvarin, each in a fresh directory that
// `setup(dir)` fills alike, and what each left: exit status, standard output, standard error
// (the program's name made alike) and the files (names, kinds, modes, times and contents),
// besides the files as `setup` made them (`initial`).
const FIXED_TIME = new Date('2020-05-06T07:08:09.500Z');

function snapshot(dir) {
  const entries = [];
  const walk = (relative) => {
    for (const name of fs.readdirSync(path.join(dir, relative)).sort()) {
      const file = path.join(relative, name);
      const stats = fs.lstatSync(path.join(dir, file));
      const entry = { file, mode: (stats.mode & 0o7777).toString(8), mtimeMs: stats.mtimeMs };
      if (stats.isSymbolicLink()) entry.link = fs.readlinkSync(path.join(dir, file));
      else if (stats.isDirectory()) walk(file);
      else if (stats.isFile()) entry.content = fs.readFileSync(path.join(dir, file)).toString('base64');
      else entry.kind = 'special';
      if (stats.isSymbolicLink()) delete entry.mtimeMs;
      entries.push(entry);
    }
  };
  walk('');
  return entries;
}

function sameName(text, program) {
  return text.replace(new RegExp(`^${program}: `, 'gm'), 'PROGRAM: ')
    .replaceAll(`\`${program} --help'`, "`PROGRAM --help'");
}

// The two programs run at the same time; the promise resolves to the results of both.
async function runSideBySide({ setup = () => {}, args, input, env = {} }) {
  const results = {};
  await Promise.all(['xz', 'kelvarin'].map(async (program) => {
    const dir = makeTempDir(`side-${program}-`);
    try {
      setup(dir);
      for (const name of fs.readdirSync(dir)) {
        const file = path.join(dir, name);
        if (!fs.lstatSync(file).isSymbolicLink()) fs.utimesSync(file, FIXED_TIME, FIXED_TIME);
      }
      results.initial = snapshot(dir);
      const command = program === 'xz' ? 'xz' : process.execPath;
      const commandArgs = program === 'xz' ? args : [BIN, ...args];
      const cleanEnv = { ...process.env };
      delete cleanEnv.XZ_OPT;
      delete cleanEnv.XZ_DEFAULTS;
      const run = await spawnAsync(command, commandArgs, {
        cwd: dir, input: input === undefined ? Buffer.alloc(0) : input, timeout: CHILD_TIMEOUT_MS,
        env: { ...cleanEnv, ...env }, maxBuffer: 1 << 26,
      });
      if (run.error) throw run.error;
      results[program] = {
        status: run.status,
        signal: run.signal,
        stdout: run.stdout.toString('base64'),
        stderr: sameName(run.stderr.toString(), program),
        files: snapshot(dir),
      };
    } finally {
      removeTempDir(dir);
    }
  }));
  return results;
}

module.exports.runSideBySide = runSideBySide;
