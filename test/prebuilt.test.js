// The prebuilt modules as files, for every platform in scripts/targets.js that was built here
// (npm run build:prebuilt): each is a stripped module for its platform of at most 1 MB that
// exports the two entry points alone and needs nothing but the system's C library (libSystem on
// macOS, node.exe and the system's DLLs on Windows); the glibc ones need no symbol version above
// GLIBC_2.17, the macOS ones name the oldest macOS of the row. The README's platform table is the
// one made from the rows. Platforms not built are skipped with a note.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { checkModuleBytes } = require('../lib/native-files');
const { kTargets, platformTable, kTableStart, kTableEnd } = require('../scripts/targets');

const root = path.join(__dirname, '..');
const kEntryPoints = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];

// The LLVM tool `name`, versioned as Debian 12 installs it or not; null when neither is there.
function llvm(name) {
  for (const command of [`llvm-${name}-14`, `llvm-${name}`]) {
    if (spawnSync(command, ['--version'], { stdio: 'ignore' }).status === 0) return command;
  }
  return null;
}
const tools = { nm: llvm('nm'), objdump: llvm('objdump'), readobj: llvm('readobj') };
const kNoTools = Object.values(tools).includes(null) && 'the LLVM tools (nm, objdump, readobj) are not installed';

function output(command, args) {
  const r = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 1 << 26 });
  assert.equal(r.status, 0, `${command} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// The version numbers of `text`'s GLIBC_x.y names, highest last.
function glibcVersions(text) {
  const versions = [...new Set(text.match(/GLIBC_\d+(?:\.\d+)+/g) || [])].map((v) => v.slice(6).split('.').map(Number));
  return versions.sort((a, b) => a[0] - b[0] || (a[1] ?? 0) - (b[1] ?? 0) || (a[2] ?? 0) - (b[2] ?? 0));
}

// What is wrong with the ad-hoc code signature of the Mach-O file `bytes`, or null: the hash
// of each page that its code directory lists must be that page's, and it must cover the whole
// file up to the signature (a tool that changes the file after the linker signed it breaks this,
// and arm64 macOS then refuses to load the module).
function signatureProblem(bytes) {
  let signature = null;
  for (let i = 0, at = 32; i < bytes.readUInt32LE(16); i++, at += bytes.readUInt32LE(at + 4)) {
    if (bytes.readUInt32LE(at) === 0x1d) signature = { offset: bytes.readUInt32LE(at + 8), size: bytes.readUInt32LE(at + 12) };
  }
  if (signature === null) return 'no LC_CODE_SIGNATURE';
  const blob = bytes.subarray(signature.offset, signature.offset + signature.size);
  if (blob.readUInt32BE(0) !== 0xfade0cc0) return 'no signature blob';
  let directory = null;
  for (let k = 0; k < blob.readUInt32BE(8); k++) {
    if (blob.readUInt32BE(12 + 8 * k) === 0) directory = blob.subarray(blob.readUInt32BE(16 + 8 * k));
  }
  if (directory === null || directory.readUInt32BE(0) !== 0xfade0c02) return 'no code directory';
  const hashOffset = directory.readUInt32BE(16);
  const pages = directory.readUInt32BE(28);
  const codeLimit = directory.readUInt32BE(32);
  const [hashSize, hashType, pageShift] = [directory[36], directory[37], directory[39]];
  if (hashType !== 2) return `hash type ${hashType}, not SHA-256`;
  if (codeLimit !== signature.offset) return `it covers ${codeLimit} bytes of ${signature.offset}`;
  const { createHash } = require('node:crypto');
  for (let page = 0; page < pages; page++) {
    const start = page << pageShift;
    const hash = createHash('sha256').update(bytes.subarray(start, Math.min(start + (1 << pageShift), codeLimit))).digest();
    if (!hash.subarray(0, hashSize).equals(directory.subarray(hashOffset + page * hashSize, hashOffset + (page + 1) * hashSize))) {
      return `page ${page} does not match its hash`;
    }
  }
  return null;
}

const checks = {
  linux: (file, target) => {
    const exported = output(tools.nm, ['-D', '--defined-only', file]).split('\n').filter(Boolean).map((l) => l.trim().split(/\s+/).pop());
    assert.deepEqual(exported.sort(), kEntryPoints);
    const sections = output(tools.readobj, ['--sections', file]);
    assert.doesNotMatch(sections, /Name: \.(symtab|debug_\w+) /, 'stripped');
    const needed = [...output(tools.readobj, ['--needed-libs', file]).matchAll(/^\s+(\S+\.so[.\d]*)$/gm)].map((m) => m[1]);
    const allowed = target.libc === 'glibc' ? /^lib(c|m|pthread|dl|rt)\.so\.\d$/ : /^libc\.so$/;
    assert.deepEqual(needed.filter((n) => !allowed.test(n)), [], `only the C library: ${needed.join(', ')}`);
    if (target.libc === 'glibc') {
      const versions = glibcVersions(output(tools.objdump, ['-T', file]));
      const highest = versions[versions.length - 1];
      assert.ok(highest[0] === 2 && highest[1] <= 17, `highest symbol version GLIBC_${highest.join('.')}`);
    }
  },
  darwin: (file, target) => {
    const exported = output(tools.nm, ['-gU', file]).split('\n').filter(Boolean).map((l) => l.trim().split(/\s+/).pop());
    assert.deepEqual(exported.sort(), kEntryPoints.map((n) => `_${n}`));
    const headers = output(tools.objdump, ['--macho', '--private-headers', file]);
    // The header's row: magic, CPU type, subtype, capabilities, file type, ...
    const header = headers.split('\n').find((l) => l.startsWith('MH_MAGIC')).trim().split(/\s+/);
    assert.deepEqual([header[1], header[4]], [target.cpu === 'arm64' ? 'ARM64' : 'X86_64', 'DYLIB']);
    const minos = headers.match(/cmd LC_BUILD_VERSION[\s\S]*?minos (\S+)/);
    assert.equal(minos && minos[1], target.macos, 'the oldest macOS');
    const libraries = [...headers.matchAll(/cmd LC_LOAD(?:_WEAK)?_DYLIB\n\s+cmdsize \d+\n\s+name (\S+)/g)].map((m) => m[1]);
    assert.deepEqual(libraries, ['/usr/lib/libSystem.B.dylib']);
    // arm64 Macs load only signed code: the linker's ad-hoc signature must be there.
    if (target.cpu === 'arm64') assert.equal(signatureProblem(fs.readFileSync(file)), null);
    const locals = output(tools.nm, ['-a', file]).split('\n').filter((l) => / [tdbs] /.test(l));
    assert.deepEqual(locals, [], 'stripped of local symbols');
  },
  win32: (file) => {
    const exported = [...output(tools.readobj, ['--coff-exports', file]).matchAll(/^\s+Name: (\S+)$/gm)].map((m) => m[1]);
    assert.deepEqual(exported.sort(), kEntryPoints);
    const dlls = [...output(tools.objdump, ['-p', file]).matchAll(/DLL Name: (\S+)/g)].map((m) => m[1].toLowerCase());
    assert.ok(dlls.includes('node.exe'), `imports from node.exe: ${dlls.join(', ')}`);
    assert.deepEqual(dlls.filter((d) => !['node.exe', 'kernel32.dll', 'msvcrt.dll', 'advapi32.dll', 'ntdll.dll'].includes(d)), []);
    assert.doesNotMatch(output(tools.objdump, ['-h', file]), /\.debug_/, 'stripped');
  },
};

describe('the prebuilt modules as files', { skip: kNoTools }, () => {
  for (const target of kTargets) {
    const file = path.join(root, 'prebuilds', target.tag, 'kelvarin.node');
    const skip = !fs.existsSync(file) && `prebuilds/${target.tag} is not built (npm run build:prebuilt)`;
    test(`${target.tag}: a module for its platform of at most 1 MB, with two exports and the system's C library alone`, { skip }, () => {
      const bytes = fs.readFileSync(file);
      assert.equal(checkModuleBytes(bytes, { platform: target.os, arch: target.cpu, endianness: 'LE' }), null);
      assert.ok(bytes.length <= 1 << 20, `${bytes.length} bytes`);
      checks[target.os](file, target);
    });
  }
});

describe('the README', () => {
  test('its platform table is the one made from the build matrix', () => {
    const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
    const start = readme.indexOf(kTableStart);
    const end = readme.indexOf(kTableEnd);
    assert.ok(start >= 0 && end > start, 'the README marks its table');
    assert.equal(readme.slice(start + kTableStart.length, end).trim(), platformTable().trim(),
      'run `node scripts/targets.js --readme` after changing scripts/targets.js');
  });
});
