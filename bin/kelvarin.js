#!/usr/bin/env node
// The kelvarin command: compress, decompress, test and list .xz files, with xz's options.
'use strict';

const { main } = require('../lib/cli/run');

const io = {
  stdin: process.stdin,
  stdout: process.stdout,
  stderr: process.stderr,
  stdinIsTerminal: Boolean(process.stdin.isTTY),
  stdoutIsTerminal: Boolean(process.stdout.isTTY),
  stderrIsTerminal: Boolean(process.stderr.isTTY),
  env: process.env,
  // The worker pool's size is the command's to choose, from its options, unless the user set it.
  // libuv reads it when the pool is first used, which happens only after the options are read.
  setPoolSize: process.env.UV_THREADPOOL_SIZE === undefined
    ? (size) => { process.env.UV_THREADPOOL_SIZE = String(size); }
    : () => {},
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
