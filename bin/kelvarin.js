#!/usr/bin/env node
// The kelvarin command: compress, decompress, test and list .xz files, with xz's options.
'use strict';

// One worker-pool thread, unless the user chose otherwise. The tool codes on the main thread and
// the pool only reads and writes files, one request at a time; with more threads successive
// requests land on different cores, which makes decompressing slower rather than faster. This
// must be set before anything uses the pool.
if (process.env.UV_THREADPOOL_SIZE === undefined) process.env.UV_THREADPOOL_SIZE = '1';

const { main } = require('../lib/cli/run');

const io = {
  stdin: process.stdin,
  stdout: process.stdout,
  stderr: process.stderr,
  stdinIsTerminal: Boolean(process.stdin.isTTY),
  stdoutIsTerminal: Boolean(process.stdout.isTTY),
  stderrIsTerminal: Boolean(process.stderr.isTTY),
};

let settled = false;
// Should the event loop ever empty with work unfinished, the exit must not look like success.
process.on('exit', () => {
  if (!settled) {
    process.stderr.write('kelvarin: Internal error (the work stopped before it was done)\n');
    process.exitCode = 1;
  }
});

main(process.argv.slice(2), io).then(
  (status) => {
    settled = true;
    process.exitCode = status;
  },
  (error) => {
    settled = true;
    process.stderr.write(`kelvarin: ${error && error.stack ? error.stack : error}\n`);
    process.exitCode = 1;
  },
);
