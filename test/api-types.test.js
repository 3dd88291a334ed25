// The hand-written declarations: test/types/usage.ts, which uses every public form, and
// test/types/binding-usage.ts, which uses the native module through `kelvarin/lib/binding`, must
// compile with `tsc --noEmit` under `strict` (and their marked misuses must stay errors).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');

test('the declarations compile against the usage files', {
  skip: !fs.existsSync(tsc) && 'typescript is not installed (npm install gives it)',
  timeout: 120000,
}, () => {
  const result = spawnSync(process.execPath, [tsc, '--noEmit', '-p', path.join(root, 'test', 'types')], {
    cwd: root,
    encoding: 'utf8',
  });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});
