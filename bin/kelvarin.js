#!/usr/bin/env node
// The kelvarin command: compress, decompress, test and list .xz files, with xz's options.
'use strict';

// Node 22.1 and later keep the compiled code of the modules in a cache of their own (in the
// system's temporary folder unless NODE_COMPILE_CACHE names another), which shortens every run
// after the first.
const nodeModule = require('node:module');
if (typeof nodeModule.enableCompileCache === 'function') nodeModule.enableCompileCache();

const path = require('node:path');
const { main } = require('../lib/cli/run.js');
const { standardStreams } = require('../lib/cli/stdio.js');
const { loaderMessage } = require('../lib/errors.js');

// The name the command was run as: run through a link named unxz or xzcat, it acts as they do,
// and its messages begin with that name. The file's own ".js" is no part of the name.
const program = path.basename(process.argv[1] || 'kelvarin').replace(/\.js$/, '') || 'kelvarin';

// The standard streams are used as plain descriptors; process.stdin, process.stdout and
// process.stderr are never touched, since making them opens pipes as sockets.
const io = standardStreams({
  program,
  env: process.env,
  // The worker pool's size is the command's to choose, from its options, unless the user set it.
  // libuv reads it when the pool is first used, which happens only after the options are read.
  setPoolSize: process.env.UV_THREADPOOL_SIZE === undefined
    ? (size) => { process.env.UV_THREADPOOL_SIZE = String(size); }
    : () => {},
});

// xz answers SIGALRM and SIGUSR1 with the progress of the file being coded and otherwise lets
// them pass; without a listener from the start, Node would end the process on the first and
// start its inspector on the second. The progress display adds listeners of its own.
if (process.platform !== 'win32') {
  for (const signal of ['SIGALRM', 'SIGUSR1']) process.on(signal, () => {});
}

let settled = false;
// Should the event loop ever empty with work unfinished, the exit must not look like success.
process.on('exit', () => {
  if (!settled) {
    io.stderr.writeSync(`${program}: Internal error (the work stopped before it was done)\n`);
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
    // The loader's errors (no module for the platform, a broken build) are the user's to mend
    // and say so on one line; any other error is the program's fault and comes with its stack.
    const known = loaderMessage(error);
    io.stderr.write(`${program}: ${known ?? (error && error.stack ? error.stack : error)}\n`);
    process.exitCode = 1;
  },
);
