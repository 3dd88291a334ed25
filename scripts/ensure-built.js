#!/usr/bin/env node
// Builds the native module when it is missing, older than its sources or broken (a file cut
// short, say), so that `npm test` always runs against the current code. `--sanitize` checks the
// sanitizer build instead.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { checkModuleFile } = require('../lib/native-files');

const root = path.join(__dirname, '..');
const sanitize = process.argv.includes('--sanitize');
const binary = path.join(root, sanitize ? 'build-sanitize' : 'build', 'Release', 'kelvarin.node');

function newestSource() {
  let newest = fs.statSync(path.join(root, 'CMakeLists.txt')).mtimeMs;
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else newest = Math.max(newest, fs.statSync(full).mtimeMs);
    }
  };
  walk(path.join(root, 'src'));
  return newest;
}

let stale = true;
try {
  stale = fs.statSync(binary).mtimeMs < newestSource() || checkModuleFile(binary) !== null;
} catch {
  stale = true;
}
if (stale) {
  const args = [path.join(__dirname, 'build.js')];
  if (sanitize) args.push('--sanitize');
  const r = spawnSync(process.execPath, args, { cwd: root, stdio: 'inherit' });
  if (r.status !== 0) process.exit(r.status === null ? 1 : r.status);
}
