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
    // A project's package.json, which Deno looks for before it resolves from node_modules.
    fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'readme-examples', private: true }));
  });

  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  test('there are examples, each naming its file', () => {
    assert.ok(blocks.length > 0);
    for (const code of blocks) assert.match(code, /^\/\/ \S+\.[cm]js\b/, code.split('\n')[0]);
  });

  // Each example also runs under Deno with the flags the README gives for it, where a Deno
  // binary is named by KELVARIN_DENO (CI installs one from npm and names it).
  const deno = process.env.KELVARIN_DENO;
  const denoFlags = /^deno run ((?:--allow-[\w=-]+ )+)\S+\.[cm]js$/m.exec(readme)?.[1].trim().split(' ');
  const denoSkip = deno ? false : 'no Deno: KELVARIN_DENO names its binary (.ci/run sets it)';

  test("the README gives Deno's flags", () => assert.ok(denoFlags, 'a `deno run --allow-... FILE.mjs` line'));

  for (const code of blocks) {
    const name = /^\/\/ (\S+\.[cm]js)\b/.exec(code)?.[1] ?? 'unnamed.js';
    test(`${name} under Deno, with the README's flags`, { skip: denoSkip }, () => {
      const file = path.join(dir, name);
      fs.writeFileSync(file, code);
      const run = spawnSync(deno, ['run', ...denoFlags, file], {
        cwd: dir,
        encoding: 'utf8',
        timeout: 60_000,
        env: { ...process.env, DENO_NO_UPDATE_CHECK: '1', NO_COLOR: '1' },
      });
      assert.equal(run.error, undefined);
      assert.equal(run.status, 0, run.stderr);
      assert.notEqual(run.stdout, '');
    });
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
