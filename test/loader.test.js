// Loading the native module: the check of a module file's headers before the runtime maps it
// (ELF, Mach-O and PE, fed as bytes), and the loader over broken files in a copy of the package,
// in child processes, where a broken file once killed the process with SIGBUS. The loader's
// order is kept: a local build first, then the prebuilt module; a broken local build is
// reported, a missing one passed over. The command line prints the loader's errors on one line.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnAsync } = require('./helpers/child');
const { checkModuleBytes, localBuild, platformTag, platformPackage, libcOfMappings } = require('../lib/native-files');

const root = path.join(__dirname, '..');

// Small module files in each format, whole unless an option breaks them.

function writer(bytes, little) {
  return {
    u16: (value, at) => (little ? bytes.writeUInt16LE(value, at) : bytes.writeUInt16BE(value, at)),
    u32: (value, at) => (little ? bytes.writeUInt32LE(value, at) : bytes.writeUInt32BE(value, at)),
    u64: (value, at) =>
      little ? bytes.writeBigUInt64LE(BigInt(value), at) : bytes.writeBigUInt64BE(BigInt(value), at),
  };
}

// An ELF shared object: its header, one program header loading the file up to the section
// headers, a body, and one section header at the end (none with `sections: false`).
function elf({ bits = 64, little = true, type = 3, machine = 62, sections = true } = {}) {
  const wide = bits === 64;
  const [headerSize, programSize, sectionSize] = wide ? [64, 56, 64] : [52, 32, 40];
  const sectionsAt = headerSize + programSize + 256;
  const bytes = Buffer.alloc(sectionsAt + (sections ? sectionSize : 0));
  const w = writer(bytes, little);
  const word = wide ? w.u64 : w.u32;
  bytes.set([0x7f, 0x45, 0x4c, 0x46, wide ? 2 : 1, little ? 1 : 2, 1]);
  w.u16(type, 16);
  w.u16(machine, 18);
  w.u32(1, 20);
  const at = wide ? 32 : 28;
  word(headerSize, at);
  word(sections ? sectionsAt : 0, at + (wide ? 8 : 4));
  const sizes = at + (wide ? 22 : 14);
  w.u16(headerSize, sizes - 2);
  w.u16(programSize, sizes);
  w.u16(1, sizes + 2);
  w.u16(sectionSize, sizes + 4);
  w.u16(sections ? 1 : 0, sizes + 6);
  w.u32(1, headerSize);
  word(0, headerSize + (wide ? 8 : 4));
  word(sectionsAt, headerSize + (wide ? 32 : 16));
  return bytes;
}

const kCpu = { x64: 0x01000007, arm64: 0x0100000c };

// A 64-bit Mach-O image: its header and one segment command mapping the whole image.
function macho({ cpu = kCpu.arm64, type = 8 } = {}) {
  const bytes = Buffer.alloc(32 + 72 + 256);
  const w = writer(bytes, true);
  w.u32(0xfeedfacf, 0);
  w.u32(cpu, 4);
  w.u32(type, 12);
  w.u32(1, 16);
  w.u32(72, 20);
  w.u32(0x19, 32);
  w.u32(72, 36);
  w.u64(0, 32 + 40);
  w.u64(bytes.length, 32 + 48);
  return bytes;
}

// A universal file holding `images`, each with its CPU type read from its own header.
function universal(images) {
  const header = Buffer.alloc(8 + 20 * images.length);
  header.writeUInt32BE(0xcafebabe, 0);
  header.writeUInt32BE(images.length, 4);
  let offset = header.length;
  images.forEach((image, i) => {
    header.writeUInt32BE(image.readUInt32LE(4), 8 + 20 * i);
    header.writeUInt32BE(offset, 8 + 20 * i + 8);
    header.writeUInt32BE(image.length, 8 + 20 * i + 12);
    offset += image.length;
  });
  return Buffer.concat([header, ...images]);
}

// A PE DLL: DOS header, PE signature, COFF header, optional header and one section of 512 bytes.
function pe({ machine = 0x8664, magic = 0x20b, dll = true, signature = 'PE\0\0' } = {}) {
  const bytes = Buffer.alloc(1024);
  const optionalSize = magic === 0x20b ? 240 : 224;
  bytes.write('MZ', 0, 'latin1');
  bytes.writeUInt32LE(64, 0x3c);
  bytes.write(signature, 64, 'latin1');
  bytes.writeUInt16LE(machine, 68);
  bytes.writeUInt16LE(1, 70);
  bytes.writeUInt16LE(optionalSize, 84);
  bytes.writeUInt16LE(dll ? 0x2022 : 0x0022, 86);
  bytes.writeUInt16LE(magic, 88);
  bytes.writeUInt32LE(512, 88 + 60);
  const section = 88 + optionalSize;
  bytes.write('.text', section, 'latin1');
  bytes.writeUInt32LE(512, section + 16);
  bytes.writeUInt32LE(512, section + 20);
  return bytes;
}

const linux = (arch = 'x64', endianness = 'LE') => ({ platform: 'linux', arch, endianness });
const darwin = (arch) => ({ platform: 'darwin', arch, endianness: 'LE' });
const win32 = (arch) => ({ platform: 'win32', arch, endianness: 'LE' });

describe('checking a module file before it is loaded', () => {
  const good = elf();
  const cases = [
    // [what, bytes, target, what is wrong (null for nothing)]
    ['an ELF shared object for x64', good, linux(), null],
    ['a 32-bit one for ia32', elf({ bits: 32, machine: 3 }), linux('ia32'), null],
    ['a big-endian one for s390x', elf({ little: false, machine: 22 }), linux('s390x', 'BE'), null],
    ['one without section headers', elf({ sections: false }), linux(), null],
    ['an empty file', Buffer.alloc(0), linux(), /^an empty file$/],
    ['an ELF file cut inside its identification', good.subarray(0, 10), linux(), /^cut short at 10 bytes \(its ELF identification should end at byte 16\)$/],
    ['an ELF file cut inside its header', good.subarray(0, 40), linux(), /^cut short at 40 bytes \(its ELF header should end at byte 64\)$/],
    ['an ELF file cut inside its program headers', good.subarray(0, 100), linux(), /^cut short at 100 bytes \(its program headers end at byte 120\)$/],
    ['an ELF file cut inside its body', good.subarray(0, 300), linux(), /^cut short at 300 bytes \(its section headers end at byte 440\)$/],
    ['an ELF file cut one byte short', good.subarray(0, good.length - 1), linux(), /^cut short at 439 bytes/],
    ['one without section headers, cut inside its segment', elf({ sections: false }).subarray(0, 300), linux(),
      /^cut short at 300 bytes \(its loadable segment 1 should end at byte 376\)$/],
    ['a PE file on Linux', pe(), linux(), /^not an ELF file \(it begins with 4d 5a 00 00\)$/],
    ['an ELF file for arm64 on x64', elf({ machine: 183 }), linux(), /^built for arm64 \(machine 0xb7\), not for x64$/],
    ['an ELF file for x64 on arm64', good, linux('arm64'), /^built for x64 \(machine 0x3e\), not for arm64$/],
    ['a 32-bit ELF file on x64', elf({ bits: 32, machine: 3 }), linux(), /^a 32-bit ELF file, where this platform loads 64-bit ones$/],
    ['a big-endian ELF file on x64', elf({ little: false }), linux(), /^a big-endian ELF file, where this platform loads little-endian ones$/],
    ['an ELF executable', elf({ type: 2 }), linux(), /^an executable, not a shared object$/],

    ['a Mach-O bundle for arm64', macho(), darwin('arm64'), null],
    ['a Mach-O dynamic library for x64', macho({ cpu: kCpu.x64, type: 6 }), darwin('x64'), null],
    ['a Mach-O file for x64 on arm64', macho({ cpu: kCpu.x64 }), darwin('arm64'), /^built for x64 \(machine 0x1000007\), not for arm64$/],
    ['a Mach-O executable', macho({ type: 2 }), darwin('arm64'), /^an executable, not a bundle or a dynamic library$/],
    ['a Mach-O file cut inside its load commands', macho().subarray(0, 60), darwin('arm64'), /^cut short at 60 bytes \(its load commands end at byte 104\)$/],
    ['a Mach-O file cut inside its segment', macho().subarray(0, 200), darwin('arm64'),
      /^cut short at 200 bytes \(its segment in load command 1 should end at byte 360\)$/],
    ['a universal file, on arm64', universal([macho({ cpu: kCpu.x64 }), macho()]), darwin('arm64'), null],
    ['a universal file, on x64', universal([macho({ cpu: kCpu.x64 }), macho()]), darwin('x64'), null],
    ['a universal file without arm64', universal([macho({ cpu: kCpu.x64 })]), darwin('arm64'),
      /^a universal file without a part for arm64 \(it holds x64 \(machine 0x1000007\)\)$/],
    ['a universal file cut inside its arm64 part', universal([macho({ cpu: kCpu.x64 }), macho()]).subarray(0, 600), darwin('arm64'),
      /^cut short at 600 bytes \(its part for arm64 \(machine 0x100000c\) should end at byte 768\)$/],
    ['an ELF file on macOS', good, darwin('arm64'), /^not a Mach-O file \(it begins with 7f 45 4c 46\)$/],

    ['a PE DLL for x64', pe(), win32('x64'), null],
    ['a PE32 DLL for ia32', pe({ machine: 0x14c, magic: 0x10b }), win32('ia32'), null],
    ['a PE DLL for x64 on arm64', pe(), win32('arm64'), /^built for x64 \(machine 0x8664\), not for arm64$/],
    ['a PE executable', pe({ dll: false }), win32('x64'), /^a PE executable, not a DLL$/],
    ['a PE32 DLL that names x64', pe({ magic: 0x10b }), win32('x64'), /^a 32-bit PE file, where this platform loads 64-bit ones$/],
    ['a PE file without its signature', pe({ signature: 'NE\0\0' }), win32('x64'), /^not a PE file \(its PE signature is missing\)$/],
    ['a PE file cut inside its PE header', pe().subarray(0, 80), win32('x64'), /^cut short at 80 bytes \(its PE header should end at byte 88\)$/],
    ['a PE file cut inside its section', pe().subarray(0, 600), win32('x64'), /^cut short at 600 bytes \(its section \.text should end at byte 1024\)$/],
    ['an ELF file on Windows', good, win32('x64'), /^not a PE file \(it begins with 7f 45 4c 46\)$/],
  ];
  for (const [what, bytes, target, wrong] of cases) {
    test(`${what} (${target.platform}-${target.arch})`, () => {
      const found = checkModuleBytes(bytes, target);
      if (wrong === null) assert.equal(found, null);
      else assert.match(String(found), wrong);
    });
  }

  test('the module built here passes, and every cut of it fails', { skip: !fs.existsSync(localBuild) && 'no local build' }, () => {
    const built = fs.readFileSync(localBuild);
    assert.equal(checkModuleBytes(built), null);
    for (const length of [0, 1, 17, 64, 1000, built.length >> 1, built.length - 1]) {
      assert.notEqual(checkModuleBytes(built.subarray(0, length)), null, `cut at ${length} bytes`);
    }
  });
});

describe('the C library of the running process, from its mappings', () => {
  const line = (file) => `7f3a8c000000-7f3a8c028000 r--p 00000000 08:01 1234 ${file}`;
  const cases = [
    // [what, the mapped files, the C library]
    ['Node on Debian x64', ['/usr/bin/node', '/usr/lib/x86_64-linux-gnu/libc.so.6', '/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2'], 'glibc'],
    ['Node on arm64 under qemu', ['/usr/aarch64-linux-gnu/lib/libc.so.6', '/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1'], 'glibc'],
    ['Node on Alpine', ['/usr/bin/node', '/usr/lib/libstdc++.so.6.0.32', '/lib/ld-musl-x86_64.so.1'], 'musl'],
    ["Bun's musl build on a glibc system", ['/tmp/bun', '/opt/musl/lib/libc.musl-x86_64.so.1'], 'musl'],
    ["Bun's arm64 musl build", ['/lib/ld-musl-aarch64.so.1'], 'musl'],
    ["Bun's musl build on Debian's musl, whose loader is its libc.so", ['/usr/lib/x86_64-linux-musl/libc.so'], 'musl'],
    ['a static executable', ['/usr/local/bin/static-runtime', '[vdso]', '[stack]'], null],
    ['names that only look alike', ['/home/u/libc.so.6.orig', '/srv/ld-musl-x86_64.so.1.txt'], null],
  ];
  for (const [what, files, libc] of cases) {
    test(`${what}: ${libc}`, () => {
      assert.equal(libcOfMappings(`${files.map(line).join('\n')}\n`), libc);
    });
  }

  test('the platform tag of this process names its C library', { skip: process.platform !== 'linux' && 'Linux only' }, () => {
    const libc = libcOfMappings(fs.readFileSync('/proc/self/maps', 'latin1'));
    assert.equal(platformTag(), `linux-${process.arch}-${libc === 'musl' ? 'musl' : 'gnu'}`);
  });
});

const kSkip = process.env.KELVARIN_SANITIZE
  ? 'the children load the release build, not the sanitizer build'
  : process.env.KELVARIN_PREBUILT ? 'the children are given the prebuilt module the suite runs with'
    : process.platform !== 'linux' && 'the broken files are made from a Linux build';

describe('loading the package with broken module files', { skip: kSkip, concurrency: true }, () => {
  let work;
  let built;
  // Copies of the module built here: whole, cut short (at a length, or a share of its own), or
  // with another machine in its header.
  const whole = () => built;
  const half = (length) => length >> 1;
  const cut = (length) => () => built.subarray(0, typeof length === 'function' ? length(built.length) : length);
  const forMachine = (number) => () => {
    const bytes = Buffer.from(built);
    bytes.writeUInt16LE(number, 18);
    return bytes;
  };

  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-loader-'));
    built = fs.readFileSync(localBuild);
  });

  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  // A project with a copy of the package in node_modules, holding the module files given.
  const project = (name, { local, prebuilt }) => {
    const dir = path.join(work, name);
    const packageDir = path.join(dir, 'node_modules', 'kelvarin');
    for (const part of ['lib', 'bin', 'package.json']) {
      fs.cpSync(path.join(root, part), path.join(packageDir, part), { recursive: true });
    }
    const files = {
      local: path.join(packageDir, 'build', 'Release', 'kelvarin.node'),
      prebuilt: path.join(dir, 'node_modules', platformPackage(), 'kelvarin.node'),
    };
    for (const [which, bytes] of Object.entries({ local, prebuilt })) {
      if (bytes === undefined) continue;
      if (which === 'prebuilt') {
        fs.mkdirSync(path.dirname(files.prebuilt), { recursive: true });
        fs.writeFileSync(path.join(path.dirname(files.prebuilt), 'package.json'), JSON.stringify({ name: platformPackage(), version: '0.1.0' }));
      }
      fs.mkdirSync(path.dirname(files[which]), { recursive: true });
      fs.writeFileSync(files[which], bytes());
    }
    return { dir, packageDir, files };
  };

  const probe = `
    let result;
    try {
      const kelvarin = require('kelvarin');
      const data = Buffer.from('loaded '.repeat(100));
      result = {
        loaded: Object.keys(require.cache).find((file) => file.endsWith('.node')),
        same: kelvarin.unxzSync(kelvarin.xzSync(data)).equals(data),
      };
    } catch (error) {
      result = { code: error.code, message: error.message };
    }
    process.stdout.write(JSON.stringify(result));
  `;

  const cases = [
    // [what, module files, the file that loads or the error's code, what the message says]
    ['a prebuilt module cut short at 1000 bytes', { prebuilt: cut(1000) }, 'ERR_KELVARIN_NOT_BUILT',
      (files) => [`${files.prebuilt}: cut short at 1000 bytes (its section headers end at byte ${built.length})`, 'scripts/build.js"` to build it from source']],
    ['a prebuilt module cut short at half its length', { prebuilt: cut(half) }, 'ERR_KELVARIN_NOT_BUILT',
      (files) => [`${files.prebuilt}: cut short at ${half(built.length)} bytes`]],
    ['a prebuilt module for arm64', { prebuilt: forMachine(183) }, 'ERR_KELVARIN_NOT_BUILT',
      (files) => [`${files.prebuilt}: built for arm64 (machine 0xb7), not for x64`]],
    ['no module at all', {}, 'ERR_KELVARIN_NOT_BUILT',
      () => [`no native module loads on this platform (${platformTag()}).\nRun \`node ${JSON.stringify(path.join(work, 'no-module-at-all', 'node_modules', 'kelvarin', 'scripts', 'build.js'))}\``]],
    ['a local build cut short before a whole prebuilt module', { local: cut(1000), prebuilt: whole }, 'ERR_KELVARIN_BROKEN_BUILD',
      (files) => [`the local build does not load: ${files.local}: cut short at 1000 bytes`, 'scripts/build.js"`', 'npm run build']],
    ['a local build for arm64 before a whole prebuilt module', { local: forMachine(183), prebuilt: whole }, 'ERR_KELVARIN_BROKEN_BUILD',
      (files) => [`${files.local}: built for arm64`]],
    ['a whole prebuilt module without a local build', { prebuilt: whole }, 'prebuilt', null],
    ['a whole local build before a prebuilt module cut short', { local: whole, prebuilt: cut(1000) }, 'local', null],
  ];
  for (const [what, modules, outcome, says] of cases) {
    test(`require('kelvarin') with ${what}`, { skip: process.arch !== 'x64' && 'the cases name x64' }, async () => {
      const { dir, files } = project(what.replace(/\W+/g, '-'), modules);
      const r = await spawnAsync(process.execPath, ['-e', probe], { cwd: dir, encoding: 'utf8' });
      assert.deepEqual({ status: r.status, signal: r.signal }, { status: 0, signal: null }, r.stderr);
      const result = JSON.parse(r.stdout);
      if (says === null) {
        assert.deepEqual(result, { loaded: files[outcome], same: true });
        return;
      }
      assert.equal(result.code, outcome, result.message);
      for (const part of says(files)) assert.ok(result.message.includes(part), `${JSON.stringify(part)} in:\n${result.message}`);
    });
  }

  test("require('kelvarin') where the package lists the platform's package but it is not installed", async () => {
    const { dir, packageDir } = project('optional-left-out', {});
    const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
    manifest.optionalDependencies = { [platformPackage()]: manifest.version };
    fs.writeFileSync(path.join(packageDir, 'package.json'), JSON.stringify(manifest));
    const r = await spawnAsync(process.execPath, ['-e', probe], { cwd: dir, encoding: 'utf8' });
    const result = JSON.parse(r.stdout);
    assert.equal(result.code, 'ERR_KELVARIN_NOT_BUILT');
    assert.ok(result.message.includes(`\nInstall ${platformPackage()}, the optional dependency that carries the prebuilt module`), result.message);
    assert.ok(result.message.includes('scripts/build.js"` to build it from source'), result.message);
  });

  const cliCases = [
    // [what, module files, the start of the one line]
    ['no module', {}, () => `kelvarin: no native module loads on this platform (${platformTag()}). Run \`node "`],
    ['a prebuilt module cut short', { prebuilt: cut(1000) },
      (files) => `kelvarin: no native module loads on this platform (${platformTag()}). ${files.prebuilt}: cut short at 1000 bytes`],
    ['a local build cut short', { local: cut(1000), prebuilt: whole },
      (files) => `kelvarin: the local build does not load: ${files.local}: cut short at 1000 bytes`],
  ];
  for (const [what, modules, begins] of cliCases) {
    test(`the command with ${what} says so on one line and exits 1`, async () => {
      const { packageDir, files } = project(`cli-${what.replace(/\W+/g, '-')}`, modules);
      const r = await spawnAsync(process.execPath, [path.join(packageDir, 'bin', 'kelvarin.js'), '-c'], {
        input: 'kelvarin',
        encoding: 'utf8',
      });
      assert.deepEqual({ status: r.status, signal: r.signal, stdout: r.stdout }, { status: 1, signal: null, stdout: '' });
      const lines = r.stderr.split('\n');
      assert.equal(lines.length, 2, r.stderr);
      assert.equal(lines[1], '');
      assert.ok(lines[0].startsWith(begins(files)), r.stderr);
    });
  }
});

describe('the loader and the errors', () => {
  test('loading the native module loads none of the package\'s other errors, which require the loader', async () => {
    // lib/errors.js reads the native module for its coding errors; the loader takes its own
    // errors from a module that needs none, so the two do not require each other.
    const r = await spawnAsync(process.execPath, ['-p', `require(${JSON.stringify(path.join(root, 'lib', 'binding.js'))});
      JSON.stringify(Object.keys(require.cache).map((file) => require('node:path').relative(${JSON.stringify(root)}, file)))`],
    { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    const loaded = JSON.parse(r.stdout).filter((file) => file.startsWith('lib'));
    assert.deepEqual(loaded.sort(), ['lib/binding.js', 'lib/loader-errors.js', 'lib/native-files.js']);
  });
});
