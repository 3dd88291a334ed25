// Where the native module can be found: the build made on this machine, and the prebuilt module
// that the package ships for the platform it runs on. lib/binding.js loads from here, and the
// install script asks here whether a build is needed at all.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');

// The module that `npm rebuild kelvarin`, `npm run build` or a source install makes.
const localBuild = path.join(root, 'build', 'Release', 'kelvarin.node');

// The folder name of a prebuilt module: platform and architecture, and on Linux the C library
// it was linked against, since a module built for glibc does not load with musl.
function platformTag() {
  const tag = `${process.platform}-${process.arch}`;
  return process.platform === 'linux' ? `${tag}-${linuxLibc()}` : tag;
}

// 'glibc' or 'musl'. The ldd script names its C library, as detect-libc reads it; where it is
// missing, the process report says whether glibc runs the process, at a cost of a few
// milliseconds that only such machines pay.
function linuxLibc() {
  try {
    const ldd = fs.readFileSync('/usr/bin/ldd', 'latin1');
    if (ldd.includes('musl')) return 'musl';
    if (ldd.includes('GNU C Library') || ldd.includes('GLIBC')) return 'glibc';
  } catch {
    // No ldd: ask the process report below.
  }
  const report = process.report && typeof process.report.getReport === 'function'
    ? process.report.getReport()
    : null;
  return report && report.header && report.header.glibcVersionRuntime ? 'glibc' : 'musl';
}

function prebuiltFile(tag = platformTag()) {
  return path.join(root, 'prebuilds', tag, 'kelvarin.node');
}

module.exports = { root, localBuild, platformTag, prebuiltFile };
