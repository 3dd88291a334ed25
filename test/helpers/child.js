// Child processes for tests that run many of them: spawnAsync answers as spawnSync does, but
// without blocking the test process, so that independent cases can run their children side by
// side.
'use strict';

const { spawn } = require('node:child_process');

// Runs `command` with `args` and resolves to { status, signal, stdout, stderr, error } as
// spawnSync returns them. `input` is written to the child's standard input, which is then
// closed; it may be a promise, written when it resolves, so that a child can start before its
// input is ready (a rejected one only closes the input). The outputs are Buffers, or strings
// when `encoding` is given; they are kept whole, so spawnSync's `maxBuffer` is taken and
// ignored. A child still running after `timeout` milliseconds is killed, and `error` then has
// the code ETIMEDOUT, as with spawnSync. A command that cannot be started resolves with the
// error and no status.
function spawnAsync(command, args, { input, encoding, timeout, killSignal = 'SIGTERM', maxBuffer, ...options } = {}) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { ...options, stdio: 'pipe' });
    const stdout = [];
    const stderr = [];
    let error;
    let timer = null;
    const text = (chunks) => (encoding ? Buffer.concat(chunks).toString(encoding) : Buffer.concat(chunks));
    const finish = (status, signal) => {
      if (timer !== null) clearTimeout(timer);
      resolve({ status, signal, stdout: text(stdout), stderr: text(stderr), error });
    };
    child.on('error', (e) => {
      error ??= e;
      // A command that never started emits no 'close'.
      if (child.pid === undefined) finish(null, null);
    });
    if (child.pid === undefined) return;
    child.stdout.on('data', (chunk) => stdout.push(chunk));
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    // A child that exits without reading all of its input makes the write fail with EPIPE,
    // which spawnSync ignores too.
    child.stdin.on('error', () => {});
    Promise.resolve(input).then((bytes) => child.stdin.end(bytes), () => child.stdin.end());
    if (timeout) {
      timer = setTimeout(() => {
        error ??= Object.assign(new Error(`spawn ${command} ETIMEDOUT`), { code: 'ETIMEDOUT' });
        child.kill(killSignal);
      }, timeout);
    }
    child.on('close', finish);
  });
}

module.exports = { spawnAsync };
