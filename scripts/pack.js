#!/usr/bin/env node
// Packs what would be published: the main package, with no install script and each platform's
// package among its optional dependencies, and one package per platform in scripts/targets.js
// that carries that platform's prebuilt module alone, with the `os`, `cpu` and `libc` fields by
// which npm installs it only there. The packages are put together in a temporary folder of their
// own (so that packings side by side do not meet) and packed with `npm pack` into the
// destination folder (the current one by default):
//
//   node scripts/pack.js [--destination DIR] [--module TAG=FILE]... [--json]
//
// A platform's module is prebuilds/<tag>/kelvarin.node (scripts/prebuild.js), or the file that
// --module gives; a platform without one is left out and named. --json prints what was packed.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, checkModuleFile, platformPackage } = require('../lib/native-files');
const { kTargets } = require('./targets');


function fail(line) {
  console.error(`kelvarin: ${line}`);
  process.exit(1);
}

function parse(argv) {
  const options = { destination: process.cwd(), modules: {}, json: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--destination') options.destination = path.resolve(argv[++i]);
    else if (argv[i] === '--json') options.json = true;
    else if (argv[i] === '--module') {
      const [tag, file] = argv[++i].split('=');
      if (!kTargets.some((t) => t.tag === tag)) fail(`no target ${tag}`);
      options.modules[tag] = path.resolve(file);
    } else fail(`unknown argument ${argv[i]}`);
  }
  return options;
}

// npm itself, as the running npm script was started with, else the one on the PATH.
function npm(args, cwd) {
  const cli = process.env.npm_execpath;
  const [command, prefix] = cli && /\.[cm]?js$/.test(cli) ? [process.execPath, [cli]] : ['npm', []];
  const r = spawnSync(command, [...prefix, ...args], { cwd, encoding: 'utf8' });
  if (r.status !== 0) fail(`npm ${args.join(' ')} failed in ${cwd}:\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

function packFolder(dir, destination) {
  const [result] = JSON.parse(npm(['pack', '--ignore-scripts', '--json', '--pack-destination', destination], dir));
  const file = path.join(destination, result.filename);
  return { name: result.name, file, size: fs.statSync(file).size, unpackedSize: result.unpackedSize, files: result.files.map((f) => f.path) };
}

function main(options) {
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const stage = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-pack-'));
  try {
    pack(manifest, stage, options);
  } finally {
    fs.rmSync(stage, { recursive: true, force: true });
  }
}

function pack(manifest, stage, options) {
  fs.mkdirSync(options.destination, { recursive: true });
  const packed = [];
  const left = [];

  // Each platform's package: its module, a README that says what it is, and the license.
  const included = [];
  for (const target of kTargets) {
    const module = options.modules[target.tag] || path.join(root, 'prebuilds', target.tag, 'kelvarin.node');
    if (!fs.existsSync(module)) {
      left.push(target.tag);
      continue;
    }
    const problem = checkModuleFile(module, { platform: target.os, arch: target.cpu, endianness: 'LE' });
    if (problem !== null) fail(`${module} is not a module for ${target.tag}: ${problem}`);
    const dir = path.join(stage, target.tag);
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(module, path.join(dir, 'kelvarin.node'));
    fs.copyFileSync(path.join(root, 'LICENSE'), path.join(dir, 'LICENSE'));
    fs.writeFileSync(path.join(dir, 'README.md'), `# ${platformPackage(target.tag)}\n\n` +
      `The prebuilt native module of [kelvarin](${manifest.homepage}) for ${target.label}. ` +
      `Install \`kelvarin\`, which installs this package on that platform alone.\n\n` +
      'It carries liblzma (from xz, public domain) and LLVM\'s libc++ (Apache License 2.0 with LLVM ' +
      'exceptions), linked in statically.\n');
    const platformManifest = {
      name: platformPackage(target.tag),
      version: manifest.version,
      description: `kelvarin's prebuilt native module for ${target.label}`,
      license: manifest.license,
      homepage: manifest.homepage,
      repository: manifest.repository,
      os: [target.os],
      cpu: [target.cpu],
      ...(target.libc ? { libc: [target.libc] } : {}),
      files: ['kelvarin.node'],
      engines: manifest.engines,
    };
    fs.writeFileSync(path.join(dir, 'package.json'), `${JSON.stringify(platformManifest, null, 2)}\n`);
    packed.push({ tag: target.tag, ...packFolder(dir, options.destination) });
    included.push(target.tag);
  }

  // The main package: what package.json's `files` ship, without the scripts (a clone's own: the
  // installed package has none), with the platforms' packages as optional dependencies of the
  // same version. The development dependencies stay, which npm does not install for a user:
  // a build from source fetches the header packages at the versions they give.
  const listed = JSON.parse(npm(['pack', '--dry-run', '--ignore-scripts', '--json'], root))[0].files.map((f) => f.path);
  const dir = path.join(stage, 'kelvarin');
  for (const file of listed) {
    if (file === 'package.json') continue;
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(dir, file));
  }
  const { scripts, ...rest } = manifest;
  const main = {
    ...rest,
    optionalDependencies: Object.fromEntries(kTargets.map((t) => [platformPackage(t.tag), manifest.version])),
  };
  fs.writeFileSync(path.join(dir, 'package.json'), `${JSON.stringify(main, null, 2)}\n`);
  packed.unshift({ tag: null, ...packFolder(dir, options.destination) });

  for (const p of packed) console.error(`kelvarin: ${path.basename(p.file)}: ${p.size} bytes`);
  if (left.length > 0) console.error(`kelvarin: no module for ${left.join(', ')}: their packages are not packed (npm run build:prebuilt makes them)`);
  if (options.json) process.stdout.write(`${JSON.stringify({ packed, left }, null, 2)}\n`);
}

main(parse(process.argv.slice(2)));
