// Installing the package as a user would: scripts/pack.js packs the main package and each
// platform's package, and a new project installs them on a PATH that holds only node and npm, with
// no compiler, CMake, pkg-config or even a shell on it. The main package has no install script;
// npm picks the one platform package whose `os`, `cpu` and `libc` fit, for this machine and for
// the platforms named with --os/--cpu/--libc. The install must compile nothing and give a module
// that codes and carries its own liblzma; without a module that loads, the loader says how to
// build one from source, and that build works; a broken local build is reported and built again.
// Building the prebuilt modules again replaces their files rather than writing into them.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { spawnAsync } = require('./helpers/child');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { kTargets } = require('../scripts/targets');

const root = path.join(__dirname, '..');
const kSkip = process.env.KELVARIN_SANITIZE
  ? 'the package ships the release build, not the sanitizer build'
  : (process.platform !== 'linux' || process.arch !== 'x64') && 'the packages are packed on Linux x64';
const kHostTag = 'linux-x64-gnu';

// The npm that runs this suite (npm test sets npm_execpath), else the one beside node.
function npmCli() {
  if (process.env.npm_execpath && /npm-cli\.js$/.test(process.env.npm_execpath)) {
    return process.env.npm_execpath;
  }
  const which = spawnSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' });
  return fs.realpathSync(which.stdout.trim());
}

// A folder of links to node and npm alone: the whole PATH of a machine without a build
// toolchain, where npm has no shell to run a script with.
function barePath(dir) {
  fs.mkdirSync(dir);
  fs.symlinkSync(process.execPath, path.join(dir, 'node'));
  fs.symlinkSync(npmCli(), path.join(dir, 'npm'));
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
  return names.sort();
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

describe('installing the packed packages', { skip: kSkip, timeout: 600000, concurrency: true }, () => {
  let work;
  let packed;
  let env;

  const run = (command, args, cwd, extra = {}) =>
    spawnAsync(command, args, { cwd, encoding: 'utf8', env: { ...env, ...extra } });

  // A project that depends on the main package's tarball and takes the platform packages from
  // their tarballs, as it would take them from a registry: each is an optional dependency there,
  // which npm leaves out on the platforms it does not fit.
  const project = (name, extra = {}) => {
    const dir = path.join(work, name);
    fs.mkdirSync(dir);
    const main = packed.find((p) => p.tag === null);
    const platforms = packed.filter((p) => p.tag !== null);
    fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({
      name,
      version: '1.0.0',
      private: true,
      dependencies: { kelvarin: `file:${main.file}`, ...extra },
      optionalDependencies: Object.fromEntries(platforms.map((p) => [p.name, `file:${p.file}`])),
    }));
    return dir;
  };
  const install = (dir, ...flags) => run('npm', ['install', '--offline', '--no-audit', '--no-fund', ...flags], dir);

  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-install-'));
    // Where the cross builds are not made here, this machine's own static build stands in for
    // its platform's module.
    const modules = [];
    if (!fs.existsSync(path.join(root, 'prebuilds', kHostTag, 'kelvarin.node'))) {
      const built = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js'), '--static'], { cwd: root, encoding: 'utf8' });
      assert.equal(built.status, 0, built.stderr);
      modules.push('--module', `${kHostTag}=${path.join(root, 'build-static', 'Release', 'kelvarin.node')}`);
    }
    const r = spawnSync(process.execPath, [path.join(root, 'scripts', 'pack.js'), '--destination', work, '--json', ...modules], {
      cwd: root,
      encoding: 'utf8',
    });
    assert.equal(r.status, 0, r.stderr);
    packed = JSON.parse(r.stdout).packed;
    env = { ...process.env, PATH: barePath(path.join(work, 'bin')) };
    for (const key of Object.keys(env)) {
      if (key.startsWith('npm_') || key === 'NODE_OPTIONS' || key === 'INIT_CWD') delete env[key];
    }
  });

  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('the main package ships what users run, no install script and every platform as an optional dependency', () => {
    const main = packed.find((p) => p.tag === null);
    for (const needed of ['LICENSE', 'README.md', 'package.json', 'lib/index.js', 'lib/index.d.ts',
      'bin/kelvarin.js', 'scripts/build.js', 'CMakeLists.txt']) {
      assert.ok(main.files.includes(needed), `${needed} is in the tarball`);
    }
    const unwanted = main.files.filter((f) => /^(test|fuzz|bench|docs|build[^/]*|prebuilds|\.ci)\//.test(f) ||
      /^scripts\/(?!build\.js$)/.test(f) || f.endsWith('.node'));
    assert.deepEqual(unwanted, []);
    const listed = spawnSync('tar', ['-xzOf', main.file, 'package/package.json'], { encoding: 'utf8' });
    const manifest = JSON.parse(listed.stdout);
    assert.equal(manifest.scripts, undefined);
    assert.deepEqual(Object.keys(manifest.optionalDependencies).sort(), kTargets.map((t) => `@kelvarin/${t.tag}`).sort());
  });

  test('each platform package holds its module alone, with the fields npm picks it by', () => {
    for (const p of packed.filter((p) => p.tag !== null)) {
      assert.deepEqual(p.files.sort(), ['LICENSE', 'README.md', 'kelvarin.node', 'package.json'], p.name);
      const manifest = JSON.parse(spawnSync('tar', ['-xzOf', p.file, 'package/package.json'], { encoding: 'utf8' }).stdout);
      const target = kTargets.find((t) => t.tag === p.tag);
      assert.deepEqual({ os: manifest.os, cpu: manifest.cpu, libc: manifest.libc, scripts: manifest.scripts },
        { os: [target.os], cpu: [target.cpu], libc: target.libc && [target.libc], scripts: undefined }, p.name);
    }
  });

  test('a project without a compiler or a shell installs it, compiling nothing, and it codes', async () => {
    const dir = project('no-toolchain');
    assert.deepEqual(fs.readdirSync(env.PATH).sort(), ['node', 'npm']);
    const installed = await install(dir);
    assert.equal(installed.status, 0, installed.stdout + installed.stderr);
    assert.deepEqual(installedPackages(path.join(dir, 'node_modules')), [`@kelvarin/${kHostTag}`, 'kelvarin']);
    const packageDir = path.join(dir, 'node_modules', 'kelvarin');
    assert.equal(fs.existsSync(path.join(packageDir, 'build')), false, 'no build folder was made');

    const r = await run('node', ['-e', probe], dir);
    assert.equal(r.status, 0, r.stderr);
    const result = JSON.parse(r.stdout);
    assert.deepEqual({ same: result.same, smaller: result.smaller }, { same: true, smaller: true });
    assert.equal(result.loaded, fs.realpathSync(path.join(dir, 'node_modules', '@kelvarin', kHostTag, 'kelvarin.node')));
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

  // npm's own flags for another platform: each gets its package and no other.
  for (const target of kTargets) {
    test(`npm install for ${target.tag} takes ${target.tag}'s package alone`, async (t) => {
      if (!packed.some((p) => p.tag === target.tag)) {
        t.skip(`no module for ${target.tag} was built (npm run build:prebuilt)`);
        return;
      }
      const dir = project(`for-${target.tag}`);
      const flags = [`--os=${target.os}`, `--cpu=${target.cpu}`, ...(target.libc ? [`--libc=${target.libc}`] : [])];
      const installed = await install(dir, ...flags);
      assert.equal(installed.status, 0, installed.stdout + installed.stderr);
      assert.deepEqual(installedPackages(path.join(dir, 'node_modules')), [`@kelvarin/${target.tag}`, 'kelvarin']);
    });
  }

  test('installing without running scripts still gives a module that loads', async () => {
    const dir = project('ignore-scripts');
    const installed = await install(dir, '--ignore-scripts');
    assert.equal(installed.status, 0, installed.stdout + installed.stderr);
    const r = await run('node', ['-e', probe], dir);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(JSON.parse(r.stdout).same, true);
  });

  test('without the platform package, loading says how to get a module, and the build it names works', async () => {
    const dir = project('from-source');
    const installed = await install(dir, '--omit=optional');
    assert.equal(installed.status, 0, installed.stdout + installed.stderr);
    assert.deepEqual(installedPackages(path.join(dir, 'node_modules')), ['kelvarin']);
    const script = path.join(fs.realpathSync(path.join(dir, 'node_modules', 'kelvarin')), 'scripts', 'build.js');

    const missing = await run('node', ['-e', 'require("kelvarin")'], dir);
    assert.notEqual(missing.status, 0);
    assert.match(missing.stderr, /ERR_KELVARIN_NOT_BUILT/);
    assert.ok(missing.stderr.includes(`Install @kelvarin/${kHostTag}, the optional dependency`), missing.stderr);
    assert.ok(missing.stderr.includes(`Run \`node ${JSON.stringify(script)}\` to build it from source`), missing.stderr);
    assert.match(missing.stderr, /C\+\+17 compiler, CMake 3\.15 or later, pkg-config and liblzma/);

    // Without a toolchain the build stops with the missing tool named.
    const bare = await run('node', [script], dir);
    assert.notEqual(bare.status, 0);
    assert.match(bare.stderr, /CMake 3\.15 or later is needed/);

    // With the machine's own PATH it builds, fetching the headers from the registry.
    const built = await run('node', [script], dir, { PATH: process.env.PATH });
    assert.equal(built.status, 0, built.stdout + built.stderr);
    const r = await run('node', ['-e', probe], dir);
    assert.equal(r.status, 0, r.stderr);
    const result = JSON.parse(r.stdout);
    assert.equal(result.same, true);
    assert.equal(result.loaded, fs.realpathSync(path.join(dir, 'node_modules', 'kelvarin', 'build', 'Release', 'kelvarin.node')));
    assert.deepEqual(installedPackages(path.join(dir, 'node_modules')), ['kelvarin']);
  });

  // The platform package's module, cut short or made to name another machine.
  const breakPrebuilt = {
    'cut short': [(bytes) => bytes.subarray(0, 1000), 'cut short at 1000 bytes'],
    'for arm64': [(bytes) => {
      const copy = Buffer.from(bytes);
      copy.writeUInt16LE(183, 18);
      return copy;
    }, 'built for arm64 (machine 0xb7), not for x64'],
  };
  for (const [how, [broken, says]] of Object.entries(breakPrebuilt)) {
    test(`with a prebuilt module ${how}, loading says what is wrong with it and how to build one`, async () => {
      const dir = project(`prebuilt-${how.replace(/\W+/g, '-')}`);
      const installed = await install(dir);
      assert.equal(installed.status, 0, installed.stdout + installed.stderr);
      const file = fs.realpathSync(path.join(dir, 'node_modules', '@kelvarin', kHostTag, 'kelvarin.node'));
      fs.writeFileSync(file, broken(fs.readFileSync(file)));
      const r = await run('node', ['-e', 'require("kelvarin")'], dir);
      assert.deepEqual({ status: r.status, signal: r.signal }, { status: 1, signal: null }, r.stderr);
      assert.match(r.stderr, /ERR_KELVARIN_NOT_BUILT/);
      assert.ok(r.stderr.includes(`  ${file}: ${says}`), r.stderr);
      // The package is there, so the advice is the build alone.
      assert.ok(!r.stderr.includes('Install @kelvarin/'), r.stderr);
      assert.match(r.stderr, /Run `node .*scripts\/build\.js"` to build it from source/);
    });
  }

  test('a broken local build is reported rather than passed over, and the build builds it again', async () => {
    // With the build's headers in the project, both builds use the same ones, and the second
    // has only the module to link again.
    const { devDependencies } = require(path.join(root, 'package.json'));
    const dir = project('broken-local', Object.fromEntries(['node-api-headers', 'node-addon-api'].map((name) => [name, devDependencies[name]])));
    const installed = await install(dir);
    assert.equal(installed.status, 0, installed.stdout + installed.stderr);
    const script = path.join(dir, 'node_modules', 'kelvarin', 'scripts', 'build.js');
    const built = await run('node', [script], dir, { PATH: process.env.PATH });
    assert.equal(built.status, 0, built.stdout + built.stderr);
    const local = path.join(dir, 'node_modules', 'kelvarin', 'build', 'Release', 'kelvarin.node');
    // Cut short after its build, so that it is newer than everything it is made from, which a
    // build tool takes for up to date.
    fs.writeFileSync(local, fs.readFileSync(local).subarray(0, 1000));

    const broken = await run('node', ['-e', 'require("kelvarin")'], dir);
    assert.deepEqual({ status: broken.status, signal: broken.signal }, { status: 1, signal: null }, broken.stderr);
    assert.match(broken.stderr, /ERR_KELVARIN_BROKEN_BUILD/);
    assert.ok(broken.stderr.includes(`the local build does not load: ${fs.realpathSync(local)}: cut short at 1000 bytes`), broken.stderr);

    const rebuilt = await run('node', [script], dir, { PATH: process.env.PATH });
    assert.equal(rebuilt.status, 0, rebuilt.stdout + rebuilt.stderr);
    const r = await run('node', ['-e', probe], dir);
    assert.equal(r.status, 0, r.stderr);
    const result = JSON.parse(r.stdout);
    assert.deepEqual({ loaded: result.loaded, same: result.same }, { loaded: fs.realpathSync(local), same: true });
  });

  test('building a prebuilt module again renames a new file into place and leaves the old one whole', async (t) => {
    const file = path.join(root, 'prebuilds', kHostTag, 'kelvarin.node');
    if (!fs.existsSync(file)) {
      t.skip('the prebuilt modules are not built here (npm run build:prebuilt)');
      return;
    }
    // The file as a process that loaded it holds it: open, and mapped.
    const fd = fs.openSync(file, 'r');
    try {
      const before = fs.fstatSync(fd);
      const r = await spawnAsync(process.execPath, [path.join(root, 'scripts', 'prebuild.js'), kHostTag], { cwd: root, encoding: 'utf8' });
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
