// The JavaScript examples of README.md run as printed: each block is written to the file its first
// line names (.cjs or .mjs), in a project where `kelvarin` is this repository, and run with node.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const blocks = [...readme.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((m) => m[1]);

describe('README examples', () => {
  let dir;

  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-readme-'));
    fs.mkdirSync(path.join(dir, 'node_modules'));
    fs.symlinkSync(root, path.join(dir, 'node_modules', 'kelvarin'), 'dir');
  });

  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  test('there are examples, each naming its file', () => {
    assert.ok(blocks.length > 0);
    for (const code of blocks) assert.match(code, /^\/\/ \S+\.[cm]js\b/, code.split('\n')[0]);
  });

  for (const code of blocks) {
    const name = /^\/\/ (\S+\.[cm]js)\b/.exec(code)?.[1] ?? 'unnamed.js';
    test(name, () => {
      const file = path.join(dir, name);
      fs.writeFileSync(file, code);
      const run = spawnSync(process.execPath, [file], { cwd: dir, encoding: 'utf8', timeout: 60_000 });
      assert.equal(run.error, undefined);
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stderr, '');
      assert.notEqual(run.stdout, '');
    });
  }
});
