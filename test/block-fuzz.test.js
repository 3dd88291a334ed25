// A short seeded round of the block layer's fuzzing (fuzz/block-fuzz.js): multi-block files
// that xz made, forged in their index records, block headers, checks, stream flags, footers
// and lengths, through every parallel path, each compared with one thread; and every tenth
// case threaded compression of random, half-compressible and compressible data, blocks of
// random data among them only just stored or only just compressed, each compared with xz. The round runs in a
// child process (scripts/fuzz-js.js), so that a case that ends the process is a finding too;
// its cases are shared among a few such processes that run at once, each taking a range.
// Each path is a test of its own; a failure lists its cases with the line that replays each.
//
// Run another round with KELVARIN_FUZZ_SEED=<seed> node --test test/block-fuzz.test.js
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnAsync } = require('./helpers/child');
const { PATHS } = require('../fuzz/block-paths');

// The round in the suite is always the same one, so that a run of the suite says the same
// thing on every machine; `npm run fuzz:js` runs new seeds for as long as it is given.
const seed = process.env.KELVARIN_FUZZ_SEED
  ? Number(process.env.KELVARIN_FUZZ_SEED) >>> 0
  : 20261221;
const CASES = 200;
const CLI_EVERY = 10;
const ENCODE_EVERY = 10;
// Random data is stored from about 10 MiB blocks with SHA-256 on; larger blocks take long.
const EDGE_MAX = 11 * 1024 * 1024;
const PROCESSES = 4;

// The paths of the round, from the fuzzer's own table: a path is checked under the label its
// findings carry, and a finding under a label not in the table fails the round.
const labels = Object.values(PATHS);

describe(`the block layer's paths against one thread on forged files (seed ${seed})`, () => {
  let round = null;
  // The summary of one range of cases, from the last line of its process.
  const part = async (first, count) => {
    const script = path.join(__dirname, '..', 'scripts', 'fuzz-js.js');
    const run = await spawnAsync(process.execPath, [script, '--seed', String(seed), '--first', String(first),
      '--cases', String(count), '--cli-every', String(CLI_EVERY), '--encode-every', String(ENCODE_EVERY),
      '--edge-max', String(EDGE_MAX), '--json'], { encoding: 'utf8' });
    const last = run.stdout.trim().split('\n').pop();
    assert.ok(last && last.startsWith('{'), `cases ${first} on: the round ended without its summary: ${run.stderr}`);
    return JSON.parse(last);
  };
  const roundOf = () => {
    round ??= (async () => {
      const size = Math.ceil(CASES / PROCESSES);
      const parts = await Promise.all(Array.from({ length: PROCESSES }, (_, i) =>
        part(i * size, Math.min(size, CASES - i * size))));
      const whole = {
        cases: parts.reduce((n, p) => n + p.cases, 0),
        findings: parts.flatMap((p) => p.findings),
      };
      console.log(`block-fuzz seed ${seed}: ${whole.cases} cases, ${whole.findings.length} with findings`);
      return whole;
    })();
    return round;
  };

  test(`${CASES} forged files run through every path`, { timeout: 300_000 }, async (t) => {
    t.diagnostic(`seed ${seed}; replay with KELVARIN_FUZZ_SEED=${seed}`);
    assert.equal((await roundOf()).cases, CASES);
  });

  test('every finding names a path of the fuzzer\'s table', async () => {
    const unknown = (await roundOf()).findings.flatMap((finding) => finding.found
      .filter(([where]) => !labels.includes(where))
      .map(([where, what]) => `case ${finding.n} (${finding.name}), path "${where}": ${what}`));
    assert.deepEqual(unknown, []);
  });

  for (const label of labels) {
    test(label, async () => {
      const cases = [];
      for (const finding of (await roundOf()).findings) {
        for (const [where, what] of finding.found) {
          if (where === label) cases.push(`case ${finding.n} (${finding.name}): ${what}\n  replay: ${finding.replay}`);
        }
      }
      assert.equal(cases.length, 0, `${cases.length} cases differ (seed ${seed}):\n${cases.slice(0, 10).join('\n')}`);
    });
  }
});
