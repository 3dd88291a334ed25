// The smoke suite of test/runtimes/smoke.mjs, which CI also runs under Bun and Deno, run here
// under Node, so that the suite itself stays true to the API.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

test('the runtime smoke suite passes under Node', { timeout: 120000 }, () => {
  const smoke = path.join(__dirname, 'runtimes', 'smoke.mjs');
  const r = spawnSync(process.execPath, [smoke], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /^smoke: all \d+ checks passed$/m);
});
