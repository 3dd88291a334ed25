#!/usr/bin/env node
// Builds the libFuzzer harnesses of the plain C++ layer with clang into build-fuzz/ and runs
// each of them for a bounded time: `npm run fuzz -- SECONDS` (default 60). Both harnesses run at
// the same time, so the stage takes about SECONDS in all. A crash, a sanitizer report, a leak or
// a timeout leaves the input under fuzz/regressions/<harness>-<kind>-<sha1>, which
// test/fuzz-regressions.test.js replays, and fails the run.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { writeSeeds } = require('../fuzz/seed');

const root = path.join(__dirname, '..');
// KELVARIN_FUZZ_BUILD_DIR lets a long run use its own build while short runs go on beside it.
const buildDir = process.env.KELVARIN_FUZZ_BUILD_DIR
  ? path.resolve(process.env.KELVARIN_FUZZ_BUILD_DIR)
  : path.join(root, 'build-fuzz');
const fuzzDir = path.join(root, 'fuzz');
const regressions = path.join(fuzzDir, 'regressions');
const harnesses = ['file_index', 'coding_window'];

const seconds = Number(process.argv.slice(2).find((a) => /^\d+$/.test(a)) || 60);

function run(command, args) {
  const r = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (r.status !== 0) {
    console.error(`fuzz: ${command} ${args.join(' ')} failed`);
    process.exit(1);
  }
}

const configure = [
  '-S', root, '-B', buildDir,
  '-DKELVARIN_FUZZ=ON',
  '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
  `-DCMAKE_C_COMPILER=${process.env.CC || 'clang'}`,
  `-DCMAKE_CXX_COMPILER=${process.env.CXX_FUZZ || 'clang++'}`,
];
if (process.env.CI) configure.push('-DKELVARIN_WERROR=ON');
run('cmake', configure);
run('cmake', ['--build', buildDir, '--target', ...harnesses.map((h) => `fuzz_${h}`), '-j', '4']);

writeSeeds(fuzzDir);
fs.mkdirSync(regressions, { recursive: true });
const before = new Set(fs.readdirSync(regressions));

// A huge allocation that liblzma asks for on hostile input fails, as it would on a machine
// without that much memory, instead of aborting the run: liblzma then answers LZMA_MEM_ERROR,
// which is the outcome under test. Anything up to 2 GiB is still allowed and still counted
// against libFuzzer's own RSS and allocation limits of the same size.
const env = {
  ...process.env,
  ASAN_OPTIONS: 'allocator_may_return_null=1:max_allocation_size_mb=2048:detect_leaks=1',
  UBSAN_OPTIONS: 'halt_on_error=1:print_stacktrace=1',
};

function fuzz(harness) {
  return new Promise((resolve) => {
    const logFile = path.join(buildDir, `fuzz_${harness}.log`);
    const log = fs.createWriteStream(logFile);
    const args = [
      path.join(fuzzDir, `corpus-${harness}`),
      `-max_total_time=${seconds}`,
      '-timeout=10',
      '-rss_limit_mb=2048',
      '-max_len=65536',
      '-print_final_stats=1',
      `-artifact_prefix=${path.join(regressions, `${harness}-`)}`,
    ];
    if (process.env.KELVARIN_LIBFUZZER_SEED) args.push(`-seed=${process.env.KELVARIN_LIBFUZZER_SEED}`);
    const child = spawn(path.join(buildDir, `fuzz_${harness}`), args, { cwd: root, env });
    let text = '';
    child.stderr.on('data', (chunk) => {
      text += chunk;
      log.write(chunk);
    });
    child.stdout.on('data', (chunk) => log.write(chunk));
    child.on('close', (code, signal) => {
      log.end();
      const stat = (name) => Number((text.match(new RegExp(`stat::${name}:\\s+(\\d+)`)) || [])[1]);
      resolve({
        harness,
        ok: code === 0,
        code: code ?? signal,
        seed: Number((text.match(/INFO: Seed: (\d+)/) || [])[1]),
        executions: stat('number_of_executed_units'),
        peakRssMb: stat('peak_rss_mb'),
        logFile,
        tail: text.split('\n').slice(-40).join('\n'),
      });
    });
  });
}

Promise.all(harnesses.map(fuzz)).then((results) => {
  const found = fs.readdirSync(regressions).filter((name) => !before.has(name));
  for (const r of results) {
    console.log(
      `fuzz_${r.harness}: ${r.ok ? 'ok' : `FAILED (exit ${r.code})`}, ${r.executions} executions ` +
        `in ${seconds} s, seed ${r.seed}, peak RSS ${r.peakRssMb} MiB (log: ${path.relative(root, r.logFile)})`,
    );
    if (!r.ok) console.error(r.tail);
  }
  fs.writeFileSync(
    path.join(buildDir, 'fuzz-summary.json'),
    JSON.stringify({ seconds, results: results.map(({ tail, ...rest }) => rest), found }, null, 2),
  );
  if (found.length > 0) {
    console.error(`fuzz: new reproducers under fuzz/regressions/: ${found.join(', ')}`);
    console.error('replay one with: build-fuzz/fuzz_<harness> fuzz/regressions/<file>');
  }
  process.exit(results.every((r) => r.ok) && found.length === 0 ? 0 : 1);
});
