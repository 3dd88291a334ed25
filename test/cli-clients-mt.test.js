// Programs that call xz for threaded compression, with kelvarin first on PATH as xz, unxz and
// xzcat: GNU tar with XZ_OPT naming threads and a block size, dpkg-source with one thread
// (which passes -T+1), and the progress line of a threaded compression on a terminal. Each
// result is compared with the same program run with xz; a test whose program is missing skips
// with a note.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { BIN, haveCommand, kelvarinOnTerminal, makeTempDir, removeTempDir } = require('./helpers/cli');
const { mixedData, noise } = require('./helpers/samples');

const missing = (program) => !haveCommand(program) && `${program} is not installed`;
const kTimeout = 120000;

describe('clients of threaded compression', () => {
  let dir;
  let links;
  // The environment of a client run: kelvarin first on PATH, or xz's own, and nothing of the
  // caller's xz settings.
  const env = (withKelvarin, extra = {}) => {
    const base = { ...process.env, LC_ALL: 'C', ...extra };
    delete base.XZ_DEFAULTS;
    if (extra.XZ_OPT === undefined) delete base.XZ_OPT;
    if (withKelvarin) base.PATH = `${links}${path.delimiter}${process.env.PATH}`;
    return base;
  };

  before(() => {
    dir = makeTempDir('kelvarin-clients-mt-');
    links = path.join(dir, 'bin');
    fs.mkdirSync(links);
    for (const name of ['xz', 'unxz', 'xzcat']) fs.symlinkSync(BIN, path.join(links, name));
  });
  after(() => removeTempDir(dir));

  // Each row: XZ_OPT and the files of the tree. The second is a tree with a file that is
  // compressed already, so that the archive's second block, all of it that file's data, does
  // not compress and is stored.
  const tarRows = [
    ['-T2 --block-size=512KiB', { 'a.bin': () => mixedData(1536 * 1024, 1),
      'b.txt': () => mixedData(300 * 1024, 2) }],
    ['-T2 -0 --check=sha256 --block-size=11MiB', { 'a.gz': () => noise(23 * 1024 * 1024, 5),
      'b.txt': () => mixedData(300 * 1024, 6) }],
  ];
  tarRows.forEach(([xzOpt, files], row) => {
    test(`tar -cJf with XZ_OPT='${xzOpt}' writes xz's bytes`,
      { skip: missing('tar') || missing('xz'), timeout: kTimeout }, () => {
        const top = path.join(dir, `tar${row}`);
        const tree = path.join(top, 'tree');
        fs.mkdirSync(tree, { recursive: true });
        for (const [name, make] of Object.entries(files)) fs.writeFileSync(path.join(tree, name), make());
        const tarArgs = (out) => ['--sort=name', '--mtime=@1700000000', '--owner=0', '--group=0',
          '--numeric-owner', '-cJf', out, '-C', top, 'tree'];
        const outputs = {};
        for (const [name, withKelvarin] of [['ours', true], ['theirs', false]]) {
          const out = path.join(dir, `${name}.tar.xz`);
          const run = spawnSync('tar', tarArgs(out),
            { env: env(withKelvarin, { XZ_OPT: xzOpt }), encoding: 'utf8' });
          assert.equal(run.status, 0, run.stderr);
          outputs[name] = fs.readFileSync(out);
        }
        assert.ok(outputs.ours.equals(outputs.theirs),
          `${outputs.ours.length} bytes against xz's ${outputs.theirs.length}`);
      });
  });

  test('dpkg-source --threads-max=1 -b builds, and its .tar.xz is xz\'s',
    { skip: missing('dpkg-source') || missing('xz'), timeout: kTimeout }, () => {
      const tarballs = {};
      for (const [name, withKelvarin] of [['ours', true], ['theirs', false]]) {
        const work = path.join(dir, `dpkg-${name}`);
        const source = path.join(work, 'hello-1.0');
        fs.mkdirSync(path.join(source, 'debian', 'source'), { recursive: true });
        fs.writeFileSync(path.join(source, 'debian', 'source', 'format'), '3.0 (native)\n');
        fs.writeFileSync(path.join(source, 'debian', 'control'), [
          'Source: hello', 'Section: misc', 'Priority: optional',
          'Maintainer: Test <test@example.invalid>', 'Standards-Version: 4.6.2', '',
          'Package: hello', 'Architecture: all', 'Description: test package',
          ' A tiny package for a test.', ''].join('\n'));
        fs.writeFileSync(path.join(source, 'debian', 'changelog'), [
          'hello (1.0) unstable; urgency=low', '', '  * Initial release.', '',
          ' -- Test <test@example.invalid>  Mon, 21 Dec 2026 10:00:00 +0000', ''].join('\n'));
        fs.writeFileSync(path.join(source, 'README'), mixedData(200 * 1024, 3));
        const run = spawnSync('dpkg-source', ['--threads-max=1', '-b', 'hello-1.0'], {
          cwd: work,
          env: env(withKelvarin, { SOURCE_DATE_EPOCH: '1700000000' }),
          encoding: 'utf8',
        });
        assert.equal(run.status, 0, run.stderr);
        tarballs[name] = fs.readFileSync(path.join(work, 'hello_1.0.tar.xz'));
      }
      assert.ok(tarballs.ours.equals(tarballs.theirs),
        `${tarballs.ours.length} bytes against xz's ${tarballs.theirs.length}`);
    });

  test('-k -v -T3 on a terminal shows the percentage coded so far during the run',
    { skip: missing('script'), timeout: kTimeout }, () => {
      // Three blocks at a slow preset: each thread's block is under way for several seconds,
      // well past the first line, which comes after a second, and the lines shown meanwhile
      // count what was coded of them.
      const file = path.join(dir, 'progress.bin');
      fs.writeFileSync(file, mixedData(24 * 1024 * 1024, 4));
      const run = kelvarinOnTerminal(['-k', '-v', '-f', '-T3', '-6e', '--block-size=8MiB', file]);
      assert.equal(run.status, 0, run.output);
      const percents = [...run.output.matchAll(/\r\s*([0-9.]+) %/g)].map((m) => Number(m[1]));
      // A threaded encoder that took in the whole input at once would show 99.9 % throughout.
      assert.ok(percents.some((p) => p > 0 && p < 90), run.output);
      assert.equal(percents[percents.length - 1], 100, run.output);
    });
});
