#!/usr/bin/env node
// Builds kelvarin.node from source with CMake after checking, in one clear line each, that the
// system pieces it needs are there. With no argument it builds build/Release/kelvarin.node, the
// local build that the loader takes first: `npm install` in a clone runs it (the prepare script,
// through ensure-built.js), and an installed package, which has no install script, runs it when
// asked to (the loader's error gives the command). `--sanitize` builds the AddressSanitizer/UBSan
// variant into build-sanitize/; `--static` links liblzma and the C++ runtime into
// build-static/Release/kelvarin.node, a stand-in for this platform's prebuilt module where the
// cross builds of scripts/prebuild.js are not made.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, checkModuleFile } = require('../lib/native-files');

function has(command, args) {
  const r = spawnSync(command, args, { stdio: 'ignore' });
  return r.status === 0;
}

function fail(line) {
  console.error(`kelvarin: ${line}`);
  process.exit(1);
}

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (r.status !== 0) fail(`${path.basename(command)} ${args.join(' ')} failed`);
}

const lzmaHint =
  'liblzma development files were not found: install them ' +
  '(Debian/Ubuntu: apt-get install liblzma-dev pkg-config; Fedora: dnf install xz-devel pkgconf; ' +
  'macOS: brew install xz pkg-config)';

// npm itself, as the running npm script was started with, else the one on the PATH.
function npm(args) {
  const cli = process.env.npm_execpath;
  if (cli && /\.[cm]?js$/.test(cli)) run(process.execPath, [cli, ...args]);
  else run('npm', args);
}

// The include folders of the Node-API headers and node-addon-api. A clone has both as
// development dependencies; an installed package does not, so a source build there fetches them
// from the registry into a temporary folder, removed when the build ends, and the package itself
// depends on nothing.
function headerFolders(cleanup) {
  const find = (paths) => [
    require(require.resolve('node-api-headers', { paths })).include_dir,
    path.dirname(require.resolve('node-addon-api/napi.h', { paths })),
  ];
  try {
    return find([root]);
  } catch {
    const { devDependencies } = require(path.join(root, 'package.json'));
    const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-headers-'));
    cleanup.push(() => fs.rmSync(prefix, { recursive: true, force: true }));
    console.error('kelvarin: fetching the Node-API headers for the build');
    npm([
      'install', '--prefix', prefix, '--no-save', '--no-package-lock', '--no-audit', '--no-fund',
      '--ignore-scripts', '--prefer-offline', '--loglevel=error',
      ...['node-api-headers', 'node-addon-api'].map((name) => `${name}@${devDependencies[name]}`),
    ]);
    return find([prefix]);
  }
}

// Configures and builds the module in `buildDir`, leaving it in `outputDir`; `staticLink` links
// liblzma and the C++ runtime into it.
function build({ buildDir, outputDir = path.join(buildDir, 'Release'), staticLink = false, sanitize = false }) {
  if (!has('cmake', ['--version'])) fail('CMake 3.15 or later is needed to build: install cmake');
  if (!has('pkg-config', ['--version']) || !has('pkg-config', ['--exists', 'liblzma'])) fail(lzmaHint);
  const output = path.join(outputDir, 'kelvarin.node');
  // A broken module file (cut short by an interrupted copy, say) can be newer than everything it
  // is made from, and the build tool would keep it: it is removed so that it is linked again.
  if (fs.existsSync(output) && checkModuleFile(output) !== null) fs.rmSync(output);
  const cleanup = [];
  try {
    const configure = [
      '-S', root, '-B', buildDir,
      '-DCMAKE_BUILD_TYPE=Release',
      `-DKELVARIN_NODE_API_INCLUDE=${headerFolders(cleanup).join(';')}`,
      `-DCMAKE_LIBRARY_OUTPUT_DIRECTORY=${outputDir}`,
      `-DKELVARIN_STATIC=${staticLink ? 'ON' : 'OFF'}`,
      `-DKELVARIN_SANITIZE=${sanitize ? 'ON' : 'OFF'}`,
    ];
    // A folder configured before keeps its generator; a new one gets Ninja where it is installed.
    if (!fs.existsSync(path.join(buildDir, 'CMakeCache.txt')) && has('ninja', ['--version'])) {
      configure.push('-G', 'Ninja');
    }
    if (process.env.CI) configure.push('-DKELVARIN_WERROR=ON');
    run('cmake', configure);
    run('cmake', ['--build', buildDir, '--target', 'kelvarin', '--parallel', String(os.availableParallelism())]);
  } finally {
    for (const step of cleanup) step();
  }
  return output;
}

function main(argv) {
  const sanitize = argv.includes('--sanitize');
  const staticLink = argv.includes('--static');
  const dir = sanitize ? 'build-sanitize' : staticLink ? 'build-static' : 'build';
  build({ buildDir: path.join(root, dir), sanitize, staticLink });
}

if (require.main === module) main(process.argv.slice(2));

module.exports = { build };
