#!/usr/bin/env node
// Runs the whole test suite against the AddressSanitizer/UBSan build of the module.
//
// The shipped loader (lib/binding.js) knows only the release build. test/helpers/sanitizer-build.js
// is preloaded with --require into every Node process of the run (through NODE_OPTIONS, which
// child processes inherit) and puts the sanitizer build in the loader's place in the require
// cache. It needs the release build's file to resolve that place, so both builds are made.
//
// Node itself is not instrumented, so the sanitizer runtime is preloaded into every Node process
// the tests start (the environment is inherited by child processes). Leak detection is off here
// because Node leaves allocations behind at exit by design; leaks of the module are looked for
// separately, under valgrind. allocator_may_return_null lets a huge allocation that liblzma asks
// for on hostile input fail as it would without the sanitizer instead of aborting the run.
'use strict';

const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');

for (const variant of [[], ['--sanitize']]) {
  const built = spawnSync(process.execPath, [path.join(__dirname, 'ensure-built.js'), ...variant], {
    cwd: root,
    stdio: 'inherit',
  });
  if (built.status !== 0) process.exit(built.status === null ? 1 : built.status);
}

const preload = path.join(root, 'test', 'helpers', 'sanitizer-build.js');
const compiler = process.env.CXX || 'g++';
const asan = execFileSync(compiler, ['-print-file-name=libasan.so']).toString().trim();
const ubsan = execFileSync(compiler, ['-print-file-name=libubsan.so']).toString().trim();

const env = {
  ...process.env,
  LD_PRELOAD: [asan, ubsan, process.env.LD_PRELOAD].filter(Boolean).join(' '),
  ASAN_OPTIONS: 'detect_leaks=0:allocator_may_return_null=1:abort_on_error=1',
  UBSAN_OPTIONS: 'halt_on_error=1:print_stacktrace=1',
  NODE_OPTIONS: [`--require=${JSON.stringify(preload)}`, process.env.NODE_OPTIONS]
    .filter(Boolean)
    .join(' '),
  KELVARIN_SANITIZE: '1',
};
const chosen = process.argv.slice(2).filter((a) => a !== '--');
const files = chosen.length
  ? chosen
  : fs
      .readdirSync(path.join(root, 'test'))
      .filter((name) => name.endsWith('.test.js'))
      .map((name) => path.join('test', name));
const r = spawnSync(process.execPath, ['--test', ...files], {
  cwd: root,
  env,
  stdio: 'inherit',
});
process.exit(r.status === null ? 1 : r.status);
