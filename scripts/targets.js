// The platforms that get a prebuilt module: one row each, read by the build (scripts/prebuild.js),
// the packing of the platform packages (scripts/pack.js), the runs under each platform's own
// runtime (scripts/run-prebuilt.js), the checks of the binaries (test/prebuilt.test.js) and the
// README's platform table, which is made from these rows.
'use strict';

const { platformPackage } = require('../lib/native-files');

// `tag` names the folder under prebuilds/ and the package (platformPackage: `@kelvarin/<tag>`),
// as the loader's platformTag() names the platform it runs on; `os`, `cpu` and
// `libc` are the package's fields by which npm picks it; `zig` is the compiler's target, whose
// glibc version is the oldest the module loads with; `cmake` is what xz's CMake build is told.
// `runtime` says how this machine runs the module: 'host' for this machine's Node, 'qemu' and
// 'wine' for Node of that platform under emulation, 'bun-musl' for Bun's musl build, and null
// for platforms nothing here runs, whose binaries are checked as files only.
const kTargets = [
  {
    tag: 'linux-x64-gnu', os: 'linux', cpu: 'x64', libc: 'glibc', zig: 'x86_64-linux-gnu.2.17',
    cmake: { system: 'Linux', processor: 'x86_64' }, runtime: 'host',
    label: 'Linux x64, glibc 2.17 or later', examples: 'every glibc Node 20 runs on: Debian 10+, Ubuntu 20.04+, RHEL/Rocky/Alma 8 and 9, Amazon Linux 2023',
  },
  {
    tag: 'linux-arm64-gnu', os: 'linux', cpu: 'arm64', libc: 'glibc', zig: 'aarch64-linux-gnu.2.17',
    cmake: { system: 'Linux', processor: 'aarch64' }, runtime: 'qemu',
    label: 'Linux arm64, glibc 2.17 or later', examples: 'Graviton, Ampere, Raspberry Pi 4/5 with a 64-bit system, Linux VMs on Apple silicon',
  },
  {
    tag: 'linux-x64-musl', os: 'linux', cpu: 'x64', libc: 'musl', zig: 'x86_64-linux-musl',
    cmake: { system: 'Linux', processor: 'x86_64' }, runtime: 'bun-musl',
    label: 'Linux x64, musl', examples: 'Alpine and other musl containers',
  },
  {
    tag: 'linux-arm64-musl', os: 'linux', cpu: 'arm64', libc: 'musl', zig: 'aarch64-linux-musl',
    cmake: { system: 'Linux', processor: 'aarch64' }, runtime: 'bun-musl',
    label: 'Linux arm64, musl', examples: 'Alpine and other musl containers',
  },
  {
    tag: 'darwin-x64', os: 'darwin', cpu: 'x64', zig: 'x86_64-macos.11.0', macos: '11.0',
    cmake: { system: 'Darwin', processor: 'x86_64' }, runtime: null,
    label: 'macOS x64, 11 or later', examples: 'Intel Macs',
  },
  {
    tag: 'darwin-arm64', os: 'darwin', cpu: 'arm64', zig: 'aarch64-macos.11.0', macos: '11.0',
    cmake: { system: 'Darwin', processor: 'arm64' }, runtime: null,
    label: 'macOS arm64, 11 or later', examples: 'Apple silicon Macs',
  },
  {
    tag: 'win32-x64', os: 'win32', cpu: 'x64', zig: 'x86_64-windows-gnu',
    cmake: { system: 'Windows', processor: 'AMD64' }, runtime: 'wine',
    label: 'Windows x64', examples: 'Windows 10 and later',
  },
];

// What CI checks of each kind of row (scripts/run-prebuilt.js, test/prebuilt.test.js).
const kChecked = {
  host: 'the whole test suite under Node 22 and 24; the smoke suite and the command line under Node 20',
  qemu: 'the smoke suite and the command line under arm64 Node 20 in qemu-aarch64',
  wine: 'the smoke suite and the command line under Windows Node 20 in Wine',
  'bun-musl': "the smoke suite and the command line under Bun's musl build (arm64's in qemu-aarch64), with Debian's glibc builds of libstdc++ and libgcc_s in place of musl ones",
  null: 'as a file only (Mach-O type, architecture, exports, libraries, oldest macOS, signature): nothing on CI\'s machine runs macOS',
};

// The README's platform table, made from the rows, between these two lines of the README.
const kTableStart = '<!-- The table is made by `node scripts/targets.js --readme` from scripts/targets.js. -->';
const kTableEnd = '<!-- End of the table. -->';
function platformTable() {
  const rows = kTargets.map((t) => `| ${t.label} | ${t.examples} | \`${platformPackage(t.tag)}\` | ${kChecked[t.runtime]} |`);
  return ['| platform | for example | package | checked in CI |', '|---|---|---|---|', ...rows].join('\n');
}

module.exports = { kTargets, platformPackage, platformTable, kTableStart, kTableEnd };

// `node scripts/targets.js --readme` writes the table into the README.
if (require.main === module && process.argv.includes('--readme')) {
  const fs = require('node:fs');
  const path = require('node:path');
  const file = path.join(__dirname, '..', 'README.md');
  const readme = fs.readFileSync(file, 'utf8');
  const start = readme.indexOf(kTableStart);
  const end = readme.indexOf(kTableEnd);
  if (start < 0 || end < start) throw new Error(`README.md does not mark the table with ${kTableStart}`);
  fs.writeFileSync(file, `${readme.slice(0, start + kTableStart.length)}\n${platformTable()}\n${readme.slice(end)}`);
}
