#!/usr/bin/env node
// The fuzzing of the JavaScript block layer (fuzz/block-fuzz.js): `npm run fuzz:js -- SECONDS`
// (default 60) forges multi-block files and runs each through every parallel path against one
// thread, for that long, and prints each finding with the line that replays it, then a count of
// findings by path. `--seed S` fixes the seed (random by default); `--case N` replays case N of
// that seed alone; `--cases N` stops after N cases in place of a time; `--first F` starts at
// case F in place of case 0 (so that a round can be shared among processes); `--cli-every K` runs
// the command line on every K-th case only; `--encode-every E` (default 4, 0 for none) also
// compresses with threads on every E-th case, and `--edge-max BYTES` caps the block size of
// its cases of random data near where blocks are stored; `--json` ends the output with a line of JSON
// ({ seed, cases, findings: [{ n, name, found, replay }] }) for the test that runs a short round.
// The cases run in a child process, so that a case that brings the process down is a finding
// too: the run then goes on in a new child from the next case.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { parseArgs } = require('node:util');

const { values, positionals } = parseArgs({
  options: {
    seed: { type: 'string' },
    case: { type: 'string' },
    'cli-every': { type: 'string' },
    'encode-every': { type: 'string' },
    'edge-max': { type: 'string' },
    cases: { type: 'string' },
    first: { type: 'string' },
    json: { type: 'boolean', default: false },
    worker: { type: 'string' },
  },
  allowPositionals: true,
});

// The child: runs cases from `first` until the deadline or case `last`, one JSON line per case.
async function worker(first, deadline, last, seed, cliEvery, encodeEvery, edgeMax) {
  const { run } = require('../fuzz/block-fuzz');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-fuzz-js-'));
  const say = (record) => process.stdout.write(`${JSON.stringify(record)}\n`);
  try {
    await run({
      seed,
      first,
      more: (n) => n < last && Date.now() < deadline,
      dir,
      cliEvery,
      encodeEvery,
      edgeMax,
      onStart: (n, item) => say({ start: n, name: item.name }),
      onCase: (n, item, one, found) => say({ done: n, refused: one.code !== undefined, one: one.code ?? `${one.length} bytes`, found }),
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function runChild(first, deadline, last, seed, cliEvery, encoding, onRecord) {
  return new Promise((resolve) => {
    const args = [__filename, '--worker',
      `${first},${deadline},${last},${cliEvery},${encoding.every},${encoding.edgeMax}`,
      '--seed', String(seed)];
    const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
      stderr = (stderr + chunk).slice(-4000);
    });
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      try {
        onRecord(JSON.parse(line));
      } catch {
        // A stray line of a path under test is not the runner's.
      }
    });
    child.on('close', (status, signal) => resolve({ status, signal, stderr }));
  });
}

async function main() {
  const seconds = Number(positionals[0] || 60);
  const seed = values.seed === undefined ? (Math.random() * 2 ** 32) >>> 0 : Number(values.seed) >>> 0;
  const only = values.case !== undefined;
  const cliEvery = only ? 1 : Number(values['cli-every'] || 1);
  const encoding = {
    every: values['encode-every'] === undefined ? 4 : Number(values['encode-every']),
    edgeMax: values['edge-max'] === undefined ? Infinity : Number(values['edge-max']),
  };
  const counted = values.cases !== undefined;
  const deadline = only || counted ? Infinity : Date.now() + seconds * 1000;
  const byPath = new Map();
  let cases = 0;
  let refused = 0;
  let findings = 0;
  let next = only ? Number(values.case) : Number(values.first || 0);
  const last = only ? next + 1 : counted ? next + Number(values.cases) : Infinity;
  const list = [];
  const replay = (n) => `node scripts/fuzz-js.js --seed ${seed} --case ${n}` +
    (encoding.every === 4 ? '' : ` --encode-every ${encoding.every}`) +
    (encoding.edgeMax === Infinity ? '' : ` --edge-max ${encoding.edgeMax}`);
  const report = (n, name, found) => {
    findings++;
    list.push({ n, name, found, replay: replay(n) });
    console.log(`FINDING case ${n}: ${name}`);
    for (const [label, what] of found) {
      console.log(`  ${label}: ${what}`);
      byPath.set(label, (byPath.get(label) || 0) + 1);
    }
    console.log(`  replay: ${replay(n)}`);
  };
  const span = only ? `case ${next}` : counted ? `${last} cases` : `${seconds} s`;
  console.log(`fuzz:js seed ${seed}, ${span}`);
  for (;;) {
    let started = null;
    const result = await runChild(next, deadline, last, seed, cliEvery, encoding, (record) => {
      if (record.start !== undefined) {
        started = record;
      } else {
        cases++;
        if (record.refused) refused++;
        if (only) console.log(`case ${record.done}: ${started.name}: one thread gives ${record.one}`);
        if (record.found.length > 0) report(record.done, started.name, record.found);
        next = record.done + 1;
        started = null;
      }
    });
    if (started === null && result.status === 0) break;
    // The child died inside a case: that case is a finding, and the run goes on after it.
    cases++;
    const what = `the process ended (${result.signal ?? `exit ${result.status}`}): ${result.stderr.trim().split('\n').slice(0, 8).join(' | ')}`;
    // The label is the fuzzer's own, as for every other path (loaded here: only a death needs it).
    const { PATHS } = require('../fuzz/block-paths');
    report(started === null ? next : started.start, started === null ? '(between cases)' : started.name, [[PATHS.process, what]]);
    next = (started === null ? next : started.start) + 1;
    if (next >= last || Date.now() >= deadline) break;
  }
  console.log(`fuzz:js: ${cases} cases (${refused} refused by one thread), ${findings} with findings, seed ${seed}`);
  for (const [label, count] of [...byPath].sort((a, b) => b[1] - a[1])) console.log(`  ${count}\t${label}`);
  if (values.json) console.log(JSON.stringify({ seed, cases, findings: list }));
  process.exitCode = findings === 0 ? 0 : 1;
}

if (values.worker !== undefined) {
  const [first, deadline, last, cliEvery, encodeEvery, edgeMax] = values.worker.split(',')
    .map(Number);
  worker(first, deadline, last, Number(values.seed) >>> 0, cliEvery, encodeEvery, edgeMax)
    .catch((error) => {
      console.error(error);
      process.exitCode = 2;
    });
} else {
  main().catch((error) => {
    console.error(error);
    process.exitCode = 2;
  });
}
