#!/usr/bin/env node
// Publishes the packed packages to a registry server of its own on the loopback address and
// installs kelvarin from it into new projects, as users get it: npm must take the main package
// and the one platform package that fits, and nothing else, for this machine (on a PATH of node
// and npm alone, with no compiler and no shell, where the module must then load and code) and
// for each other platform through npm's --os, --cpu and --libc. The registry is verdaccio from
// the npm registry (kept in ~/.cache/kelvarin/), with no uplink: it serves only what was
// published to it. It listens on 127.0.0.1 and is stopped at the end.
//
//   node scripts/registry-test.js [--packages DIR]
//
// DIR holds the tarballs of scripts/pack.js; without it they are packed first. Every platform
// must have been built (npm run build:prebuilt). It prints a line per install and exits 1 when
// one took what it should not.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { root, platformPackage } = require('../lib/native-files');
const { kTargets } = require('./targets');
const { fromNpm, run } = require('./cache');

function fail(line) {
  console.error(`kelvarin: ${line}`);
  process.exit(1);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The package folders under node_modules, scoped ones counted one by one.
function installedPackages(nodeModules) {
  if (!fs.existsSync(nodeModules)) return [];
  return fs.readdirSync(nodeModules).filter((e) => !e.startsWith('.')).flatMap((entry) => (entry.startsWith('@')
    ? fs.readdirSync(path.join(nodeModules, entry)).map((inner) => `${entry}/${inner}`)
    : [entry])).sort();
}

// Starts verdaccio on `port` with its storage in `dir`, and waits until it answers.
async function startRegistry(dir, port) {
  const verdaccio = fromNpm('verdaccio@6', 'verdaccio', 'bin', 'verdaccio');
  fs.mkdirSync(dir, { recursive: true });
  const config = path.join(dir, 'config.yaml');
  fs.writeFileSync(config, [
    `storage: ${path.join(dir, 'storage')}`,
    'auth:',
    '  htpasswd:',
    `    file: ${path.join(dir, 'htpasswd')}`,
    'uplinks: {}',
    'packages:',
    "  '**':",
    '    access: $all',
    '    publish: $authenticated',
    'log: { type: stdout, format: pretty, level: warn }',
    '',
  ].join('\n'));
  const child = spawn(process.execPath, [verdaccio, '--config', config, '--listen', `127.0.0.1:${port}`], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log = [];
  child.stdout.on('data', (chunk) => log.push(chunk));
  child.stderr.on('data', (chunk) => log.push(chunk));
  const url = `http://127.0.0.1:${port}/`;
  // At most 60 tries, half a second apart.
  for (let i = 0; i < 60; i++) {
    if (child.exitCode !== null) break;
    try {
      if ((await fetch(`${url}-/ping`)).ok) return { child, url };
    } catch {
      // Not listening yet.
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  child.kill();
  throw new Error(`verdaccio did not answer on ${url}:\n${Buffer.concat(log)}`);
}

async function main(argv) {
  const started = process.hrtime.bigint();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-registry-'));
  let registry = null;
  let failed = false;
  try {
    let packages = argv[0] === '--packages' ? path.resolve(argv[1]) : null;
    if (packages === null) {
      packages = path.join(work, 'packages');
      const packed = spawnSync(process.execPath, [path.join(__dirname, 'pack.js'), '--destination', packages], { stdio: 'inherit' });
      if (packed.status !== 0) fail('packing failed');
    }
    const tarballs = fs.readdirSync(packages).filter((f) => f.endsWith('.tgz'));
    const missing = kTargets.filter((t) => !tarballs.some((f) => f.startsWith(`kelvarin-${t.tag}-`)));
    if (missing.length > 0) fail(`no package for ${missing.map((t) => t.tag).join(', ')} in ${packages} (npm run build:prebuilt)`);

    const port = await freePort();
    registry = await startRegistry(path.join(work, 'registry'), port);
    // A user of its own on the registry, and an npm configuration that names only it.
    const user = await fetch(`${registry.url}-/user/org.couchdb.user:kelvarin`, {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'kelvarin', password: 'kelvarin-test', email: 'kelvarin@example.invalid' }),
    });
    const { token } = await user.json();
    if (!token) fail(`the registry gave no token (${user.status})`);
    const npmrc = path.join(work, 'npmrc');
    fs.writeFileSync(npmrc, `registry=${registry.url}\n//127.0.0.1:${port}/:_authToken=${token}\n`);
    const env = { ...process.env, npm_config_userconfig: npmrc, npm_config_cache: path.join(work, 'npm-cache') };
    for (const key of Object.keys(env)) {
      if (key.startsWith('npm_') && !['npm_config_userconfig', 'npm_config_cache'].includes(key)) delete env[key];
    }
    const npm = (args, cwd, extra = {}) => run('npm', ['--no-audit', '--no-fund', ...args], { cwd, env: { ...env, ...extra } });

    // The platform packages first, so that the main package's optional dependencies are there
    // as soon as it is.
    const order = [...tarballs].sort((a, b) => (a === 'kelvarin-' ? 1 : 0) - (b === 'kelvarin-' ? 1 : 0) ||
      Number(/^kelvarin-\d/.test(a)) - Number(/^kelvarin-\d/.test(b)));
    const publishBegun = process.hrtime.bigint();
    for (const tarball of order) {
      const r = await npm(['publish', path.join(packages, tarball), '--access', 'public'], work);
      if (r.status !== 0) fail(`npm publish ${tarball} failed:\n${r.output}`);
    }
    console.log(`registry: published ${order.length} packages to ${registry.url} in ${(Number(process.hrtime.bigint() - publishBegun) / 1e9).toFixed(1)} s`);

    // This machine: node and npm alone on the PATH.
    const bin = path.join(work, 'bin');
    fs.mkdirSync(bin);
    fs.symlinkSync(process.execPath, path.join(bin, 'node'));
    const npmCli = fs.realpathSync(spawnSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).stdout.trim());
    fs.symlinkSync(npmCli, path.join(bin, 'npm'));

    const cases = [
      { tag: kTargets.find((t) => t.runtime === 'host').tag, flags: [], here: true },
      ...kTargets.filter((t) => t.runtime !== 'host').map((t) => ({
        tag: t.tag,
        flags: [`--os=${t.os}`, `--cpu=${t.cpu}`, ...(t.libc ? [`--libc=${t.libc}`] : [])],
      })),
    ];
    await Promise.all(cases.map(async (c) => {
      const dir = path.join(work, `project-${c.tag}`);
      fs.mkdirSync(dir);
      fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: `project-${c.tag}`, version: '1.0.0', private: true }));
      const begun = process.hrtime.bigint();
      const installed = await npm(['install', 'kelvarin', ...c.flags], dir, c.here ? { PATH: bin } : {});
      const seconds = (Number(process.hrtime.bigint() - begun) / 1e9).toFixed(1);
      const got = installedPackages(path.join(dir, 'node_modules'));
      const want = [platformPackage(c.tag), 'kelvarin'].sort();
      let verdict = installed.status === 0 && JSON.stringify(got) === JSON.stringify(want) ? 'as it should' : 'WRONG';
      if (c.here && verdict !== 'WRONG') {
        const probe = "const k = require('kelvarin'); const d = Buffer.from('registry '.repeat(999)); " +
          "process.stdout.write(k.unxzSync(k.xzSync(d)).equals(d) + ' ' + Object.keys(require.cache).find((f) => f.endsWith('.node')))";
        const r = await run(process.execPath, ['-e', probe], { cwd: dir, env: { PATH: bin } });
        const expected = `true ${fs.realpathSync(path.join(dir, 'node_modules', ...platformPackage(c.tag).split('/'), 'kelvarin.node'))}`;
        if (r.output.trim() !== expected) verdict = `WRONG: the module did not load and code: ${r.output}`;
        else verdict += ', and it loads and codes';
      }
      if (verdict.startsWith('WRONG')) failed = true;
      console.log(`registry: npm install kelvarin ${c.flags.join(' ') || '(this machine, node and npm alone on the PATH)'}: ` +
        `${got.join(', ') || 'nothing'} in ${seconds} s, ${verdict}`);
      if (installed.status !== 0) console.log(installed.output);
    }));
  } finally {
    if (registry) registry.child.kill();
    fs.rmSync(work, { recursive: true, force: true });
  }
  console.log(`registry: ${failed ? 'FAILED' : 'passed'} in ${(Number(process.hrtime.bigint() - started) / 1e9).toFixed(1)} s`);
  if (failed) process.exit(1);
}

main(process.argv.slice(2));
