#!/usr/bin/env node
// Builds kelvarin.node with cmake-js after checking, in one clear line each, that the system
// pieces it needs are there. `--sanitize` builds the AddressSanitizer/UBSan variant instead.
'use strict';

const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..');

function has(command, args) {
  const r = spawnSync(command, args, { stdio: 'ignore' });
  return r.status === 0;
}

function fail(line) {
  console.error(`kelvarin: ${line}`);
  process.exit(1);
}

const lzmaHint =
  'liblzma development files were not found: install them ' +
  '(Debian/Ubuntu: apt-get install liblzma-dev pkg-config; Fedora: dnf install xz-devel pkgconf; ' +
  'macOS: brew install xz pkg-config)';

if (!has('cmake', ['--version'])) fail('CMake 3.15 or later is needed to build: install cmake');
if (!has('pkg-config', ['--version']) || !has('pkg-config', ['--exists', 'liblzma'])) fail(lzmaHint);

const sanitize = process.argv.includes('--sanitize');
const args = [require.resolve('cmake-js/bin/cmake-js'), 'compile'];
if (sanitize) args.push('--CDKELVARIN_SANITIZE=ON', '--out', 'build-sanitize');
if (process.env.CI) args.push('--CDKELVARIN_WERROR=ON');
const r = spawnSync(process.execPath, args, { cwd: root, stdio: 'inherit' });
process.exit(r.status === null ? 1 : r.status);
