#!/usr/bin/env node
// Builds the prebuilt module that the package ships for this platform, into
// prebuilds/<platform>-<arch>[-<libc>]/kelvarin.node: the same sources as the local build, with
// liblzma and the C++ runtime linked in, so that installing the package needs no compiler and no
// liblzma. `npm pack` runs it first (the prepack script).
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, platformTag, prebuiltFile } = require('../lib/native-files');
const { build } = require('./build');

const file = prebuiltFile();
const built = build({
  buildDir: path.join(root, 'build-prebuild'),
  outputDir: path.join(root, 'build-prebuild', 'Release'),
  staticLink: true,
});
// The module is written beside its place and renamed into it, never written into the file that
// is there: processes that have that file mapped (tests loading the package while another packs
// it) keep it whole, where a file cut short under them would kill them with SIGBUS.
fs.mkdirSync(path.dirname(file), { recursive: true });
const temporary = path.join(path.dirname(file), `.kelvarin.node.${process.pid}.tmp`);
try {
  fs.copyFileSync(built, temporary);
  fs.renameSync(temporary, file);
} finally {
  fs.rmSync(temporary, { force: true });
}

// The module is loaded in a process of its own, which reports the liblzma it carries.
const version = execFileSync(process.execPath, ['-p', `require(${JSON.stringify(file)}).versionString()`])
  .toString()
  .trim();
console.error(`kelvarin: prebuilt module for ${platformTag()} with liblzma ${version}: ${path.relative(root, file)}`);
