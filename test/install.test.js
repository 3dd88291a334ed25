// Installing the package as a user would: `npm pack` (which builds the prebuilt module), then
// `npm install` of the tarball into a new project on a PATH that holds only node, npm and a few
// shell tools, with no compiler, CMake or pkg-config on it. The install must compile nothing,
// bring at most five packages, and give a module that codes and carries its own liblzma; with
// no module for the platform the loader says how to build one, and `npm rebuild` builds it.
// A broken prebuilt module leads the install script to a build from source, a broken local
// build is reported and built again, and building the prebuilt module again replaces its file
// rather than writing into it.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { spawnAsync } = require('./helpers/child');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const kSkip = process.env.KELVARIN_SANITIZE
  ? 'the package ships the release build, not the sanitizer build'
  : process.platform !== 'linux' && 'the prebuilt module is made for Linux';

// The npm that runs this suite (npm test sets npm_execpath), else the one beside node.
function npmCli() {
  if (process.env.npm_execpath && /npm-cli\.js$/.test(process.env.npm_execpath)) {
    return process.env.npm_execpath;
  }
  const which = spawnSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' });
  return fs.realpathSync(which.stdout.trim());
}

// A folder of links to node, npm and the shell tools that npm's scripts may call: the whole PATH
// of a machine without a build toolchain.
function barePath(dir) {
  fs.mkdirSync(dir);
  fs.symlinkSync(process.execPath, path.join(dir, 'node'));
  fs.symlinkSync(npmCli(), path.join(dir, 'npm'));
  for (const tool of ['sh', 'env', 'cat', 'ls', 'mkdir', 'rm', 'mv', 'cp', 'uname']) {
    const found = spawnSync('sh', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).stdout.trim();
    if (found) fs.symlinkSync(found, path.join(dir, tool));
  }
  return dir;
}

// The package folders under node_modules, scoped ones counted one by one.
function installedPackages(nodeModules) {
  const names = [];
  for (const entry of fs.readdirSync(nodeModules)) {
    if (entry.startsWith('.')) continue;
    if (entry.startsWith('@')) {
      for (const inner of fs.readdirSync(path.join(nodeModules, entry))) names.push(`${entry}/${inner}`);
    } else {
      names.push(entry);
    }
  }
  return names;
}

const probe = `
  const kelvarin = require('kelvarin');
  const data = Buffer.from('kelvarin from the tarball '.repeat(1000));
  const packed = kelvarin.xzSync(data, { preset: 1 });
  const loaded = Object.keys(require.cache).find((file) => file.endsWith('.node'));
  process.stdout.write(JSON.stringify({
    same: kelvarin.unxzSync(packed).equals(data),
    smaller: packed.length < data.length,
    version: kelvarin.versionString(),
    loaded,
  }));
`;

describe('installing the packed package', { skip: kSkip, timeout: 600000, concurrency: true }, () => {
  let work;
  let tarball;
  let env;

  // Each case installs into a project of its own, so the cases run side by side, their
  // commands in child processes that do not block this one.
  const run = (command, args, cwd, extra = {}) =>
    spawnAsync(command, args, { cwd, encoding: 'utf8', env: { ...env, ...extra } });

  const project = (name) => {
    const dir = path.join(work, name);
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true }));
    return dir;
  };

  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-install-'));
    const packed = spawnSync(process.execPath, [npmCli(), 'pack', '--pack-destination', work, '--silent'], {
      cwd: root,
      encoding: 'utf8',
    });
    assert.equal(packed.status, 0, packed.stderr);
    tarball = path.join(work, packed.stdout.trim().split('\n').pop());
    // npm's own cache and settings stay those of the machine; only the tools on the PATH go.
    env = { ...process.env, PATH: barePath(path.join(work, 'bin')) };
    for (const key of Object.keys(env)) {
      if (key.startsWith('npm_') || key === 'NODE_OPTIONS' || key === 'INIT_CWD') delete env[key];
    }
  });

  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('the tarball ships what users run and none of the development scripts', () => {
    const listed = spawnSync('tar', ['-tzf', tarball], { encoding: 'utf8' });
    assert.equal(listed.status, 0, listed.stderr);
    const files = listed.stdout.split('\n').filter(Boolean).map((f) => f.replace(/^package\//, ''));
    for (const needed of ['LICENSE', 'README.md', 'package.json', 'lib/index.js', 'lib/index.d.ts',
      'bin/kelvarin.js', 'scripts/build.js', 'CMakeLists.txt', 'prebuilds/linux-x64-glibc/kelvarin.node']) {
      assert.ok(files.includes(needed), `${needed} is in the tarball`);
    }
    const unwanted = files.filter((f) => /^(test|fuzz|bench|docs|build[^/]*|\.ci)\//.test(f) ||
      /^scripts\/(?!build\.js$)/.test(f));
    assert.deepEqual(unwanted, []);
  });

  test('a project without a compiler installs it, compiling nothing, and it codes', async () => {
    const dir = project('no-toolchain');
    for (const tool of ['cc', 'c++', 'g++', 'cmake', 'pkg-config']) {
      assert.notEqual(await run('sh', ['-c', `command -v ${tool}`], dir).status, 0, `${tool} is off the PATH`);
    }
    const installed = await run('npm', ['install', '--offline', '--no-audit', '--no-fund', tarball], dir);
    assert.equal(installed.status, 0, installed.stdout + installed.stderr);
    assert.doesNotMatch(installed.stderr, /building from source/);
    const packageDir = path.join(dir, 'node_modules', 'kelvarin');
    assert.equal(fs.existsSync(path.join(packageDir, 'build')), false, 'no build folder was made');
    const packages = installedPackages(path.join(dir, 'node_modules'));
    assert.ok(packages.length <= 5, `installed ${packages.join(', ')}`);

    const r = await run('node', ['-e', probe], dir);
    assert.equal(r.status, 0, r.stderr);
    const result = JSON.parse(r.stdout);
    assert.deepEqual({ same: result.same, smaller: result.smaller }, { same: true, smaller: true });
    assert.equal(result.loaded, fs.realpathSync(path.join(packageDir, 'prebuilds', 'linux-x64-glibc', 'kelvarin.node')));
    assert.match(result.version, /^\d+\.\d+\.\d+/);

    const ldd = spawnSync('ldd', [result.loaded], { encoding: 'utf8' });
    if (ldd.error) return;
    assert.equal(ldd.status, 0, ldd.stderr);
    assert.doesNotMatch(ldd.stdout, /liblzma|libstdc\+\+/);
    // What is linked in stays inside: the module still exports its two entry points alone.
    const nm = spawnSync('nm', ['-D', '--defined-only', result.loaded], { encoding: 'utf8' });
    if (nm.error) return;
    const names = nm.stdout.split('\n').filter(Boolean).map((line) => line.trim().split(/\s+/).pop());
    assert.deepEqual(names.sort(), ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
  });

  test('installing without running scripts still gives a module that loads', async () => {
    const dir = project('ignore-scripts');
    const installed = await run('npm', ['install', '--offline', '--ignore-scripts', '--no-audit', '--no-fund', tarball], dir);
    assert.equal(installed.status, 0, installed.stdout + installed.stderr);
    const r = await run('node', ['-e', probe], dir);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(JSON.parse(r.stdout).same, true);
  });

  test('without a module for the platform, loading says how to build one, and npm rebuild does', async () => {
    const dir = project('from-source');
    const installed = await run('npm', ['install', '--offline', '--ignore-scripts', '--no-audit', '--no-fund', tarball], dir);
    assert.equal(installed.status, 0, installed.stdout + installed.stderr);
    fs.rmSync(path.join(dir, 'node_modules', 'kelvarin', 'prebuilds'), { recursive: true });

    const missing = await run('node', ['-e', 'require("kelvarin")'], dir);
    assert.notEqual(missing.status, 0);
    assert.match(missing.stderr, /ERR_KELVARIN_NOT_BUILT/);
    assert.match(missing.stderr, /npm rebuild kelvarin/);
    assert.match(missing.stderr, /C\+\+17 compiler, CMake 3\.15 or later, pkg-config and liblzma/);

    // Without a toolchain the build stops with the missing tool named.
    const bare = await run('npm', ['rebuild', 'kelvarin'], dir);
    assert.notEqual(bare.status, 0);
    assert.match(bare.stdout + bare.stderr, /CMake 3\.15 or later is needed/);

    // With the machine's own PATH it builds, fetching the headers from the registry.
    const rebuilt = await run('npm', ['rebuild', 'kelvarin'], dir, { PATH: process.env.PATH });
    assert.equal(rebuilt.status, 0, rebuilt.stdout + rebuilt.stderr);
    const r = await run('node', ['-e', probe], dir);
    assert.equal(r.status, 0, r.stderr);
    const result = JSON.parse(r.stdout);
    assert.equal(result.same, true);
    assert.equal(result.loaded, fs.realpathSync(path.join(dir, 'node_modules', 'kelvarin', 'build', 'Release', 'kelvarin.node')));
    assert.deepEqual(installedPackages(path.join(dir, 'node_modules')), ['kelvarin']);
  });

  // The prebuilt module of the installed package, cut short or made to name another machine.
  const breakPrebuilt = {
    'cut short': (bytes) => bytes.subarray(0, 1000),
    'for arm64': (bytes) => {
      const copy = Buffer.from(bytes);
      copy.writeUInt16LE(183, 18);
      return copy;
    },
  };
  for (const [how, broken] of Object.entries(breakPrebuilt)) {
    test(`with a prebuilt module ${how}, the install script says so and builds from source`, async () => {
      const dir = project(`prebuilt-${how.replace(/\W+/g, '-')}`);
      const installed = await run('npm', ['install', '--offline', '--ignore-scripts', '--no-audit', '--no-fund', tarball], dir);
      assert.equal(installed.status, 0, installed.stdout + installed.stderr);
      const packageDir = path.join(dir, 'node_modules', 'kelvarin');
      const file = path.join(packageDir, 'prebuilds', 'linux-x64-glibc', 'kelvarin.node');
      fs.writeFileSync(file, broken(fs.readFileSync(file)));

      // What `npm install` runs, on the PATH without a toolchain: the build it falls back to
      // stops at the first missing tool, which shows that it was reached.
      const r = await run('node', ['scripts/build.js', '--install'], packageDir);
      assert.deepEqual({ status: r.status, signal: r.signal }, { status: 1, signal: null }, r.stderr);
      const said = [
        `kelvarin: the prebuilt module for linux-x64-glibc does not load: ${file}: ` +
          (how === 'cut short' ? 'cut short at 1000 bytes' : 'built for arm64 (machine 0xb7), not for x64'),
        'kelvarin: no prebuilt module loads on linux-x64-glibc: building from source',
        'kelvarin: CMake 3.15 or later is needed to build',
      ].map((line) => r.stderr.indexOf(line));
      assert.ok(said.every((at, i) => at >= 0 && (i === 0 || at > said[i - 1])), r.stderr);
    });
  }

  test('a broken local build is reported rather than passed over, and npm rebuild builds it again', async () => {
    const dir = project('broken-local');
    // With the build's headers in the project, both builds use the same ones, and the second
    // has only the module to link again.
    const { devDependencies } = require(path.join(root, 'package.json'));
    const headers = ['node-api-headers', 'node-addon-api'].map((name) => `${name}@${devDependencies[name]}`);
    const installed = await run('npm', ['install', '--offline', '--ignore-scripts', '--no-audit', '--no-fund', tarball, ...headers], dir);
    assert.equal(installed.status, 0, installed.stdout + installed.stderr);
    const built = await run('npm', ['rebuild', 'kelvarin'], dir, { PATH: process.env.PATH, KELVARIN_BUILD_FROM_SOURCE: '1' });
    assert.equal(built.status, 0, built.stdout + built.stderr);
    const local = path.join(dir, 'node_modules', 'kelvarin', 'build', 'Release', 'kelvarin.node');
    // Cut short after its build, so that it is newer than everything it is made from, which a
    // build tool takes for up to date.
    fs.writeFileSync(local, fs.readFileSync(local).subarray(0, 1000));

    const broken = await run('node', ['-e', 'require("kelvarin")'], dir);
    assert.deepEqual({ status: broken.status, signal: broken.signal }, { status: 1, signal: null }, broken.stderr);
    assert.match(broken.stderr, /ERR_KELVARIN_BROKEN_BUILD/);
    assert.ok(broken.stderr.includes(`the local build does not load: ${fs.realpathSync(local)}: cut short at 1000 bytes`), broken.stderr);

    const rebuilt = await run('npm', ['rebuild', 'kelvarin', '--foreground-scripts'], dir, { PATH: process.env.PATH });
    assert.equal(rebuilt.status, 0, rebuilt.stdout + rebuilt.stderr);
    assert.match(rebuilt.stderr, /the local build does not load: .*: cut short at 1000 bytes .*\nkelvarin: building it again from source\n/);
    const r = await run('node', ['-e', probe], dir);
    assert.equal(r.status, 0, r.stderr);
    const result = JSON.parse(r.stdout);
    assert.deepEqual({ loaded: result.loaded, same: result.same }, { loaded: fs.realpathSync(local), same: true });
  });

  test('building the prebuilt module again renames a new file into place and leaves the old one whole', async () => {
    // The file that npm pack made before these tests, held open as a process that loaded it
    // holds it mapped.
    const file = path.join(root, 'prebuilds', 'linux-x64-glibc', 'kelvarin.node');
    const fd = fs.openSync(file, 'r');
    try {
      const before = fs.fstatSync(fd);
      const r = await spawnAsync(process.execPath, [path.join(root, 'scripts', 'prebuild.js')], { cwd: root, encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      const held = fs.fstatSync(fd);
      assert.deepEqual({ size: held.size, links: held.nlink }, { size: before.size, links: 0 });
      assert.notEqual(fs.statSync(file).ino, before.ino);
      assert.deepEqual(fs.readdirSync(path.dirname(file)), ['kelvarin.node']);
    } finally {
      fs.closeSync(fd);
    }
  });
});
