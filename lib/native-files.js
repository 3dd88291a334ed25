// Where the native module can be found: the build made on this machine, and the prebuilt module
// that the platform's own package carries (`@kelvarin/<tag>`, an optional dependency that npm
// installs only on its platform); and whether a module file is whole and made for this platform,
// checked before the runtime is asked to load it. lib/binding.js loads from here.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');

// The module that scripts/build.js makes from source (`npm run build` in a clone).
const localBuild = path.join(root, 'build', 'Release', 'kelvarin.node');

// The platform's name as the prebuilt packages are named: operating system and architecture, and
// on Linux the C library of this process, since a module linked against glibc does not load
// with musl and the other way round.
function platformTag() {
  const tag = `${process.platform}-${process.arch}`;
  return process.platform === 'linux' ? `${tag}-${linuxLibc() === 'musl' ? 'musl' : 'gnu'}` : tag;
}

// The C library that the mappings of a Linux process (the text of /proc/<pid>/maps) show it
// runs with: 'glibc', 'musl', or null when they name neither (a static executable).
function libcOfMappings(maps) {
  if (/\/(?:ld-musl-[^/\s]*\.so\.1|libc\.musl-[^/\s]*\.so\.1|[^/\s]*-linux-musl[^/\s]*\/libc\.so)$/m.test(maps)) return 'musl';
  if (/\/(?:libc\.so\.6|ld-linux[^/\s]*\.so\.\d)$/m.test(maps)) return 'glibc';
  return null;
}

// 'glibc' or 'musl': the C library of the running process, not of the machine's tools, which can
// differ (Bun's musl build on a glibc system). The process's own mappings say it at once; where
// they cannot be read, the process report says whether glibc runs the process.
function linuxLibc() {
  try {
    const found = libcOfMappings(fs.readFileSync('/proc/self/maps', 'latin1'));
    if (found !== null) return found;
  } catch {
    // No /proc: ask the process report below.
  }
  const report = process.report && typeof process.report.getReport === 'function'
    ? process.report.getReport()
    : null;
  return report && report.header && report.header.glibcVersionRuntime ? 'glibc' : 'musl';
}

// The package that carries the prebuilt module of the platform `tag`.
function platformPackage(tag = platformTag()) {
  return `@kelvarin/${tag}`;
}

// The prebuilt module of the platform `tag` where its package is installed, found as the package
// itself would find it (beside it in node_modules, or higher up); else null.
function prebuiltFile(tag = platformTag()) {
  let manifest;
  try {
    manifest = require.resolve(`${platformPackage(tag)}/package.json`, { paths: [root] });
  } catch {
    return null;
  }
  return path.join(path.dirname(manifest), 'kelvarin.node');
}

// Whether the package lists the platform `tag`'s package among its optional dependencies: the
// published package does for each platform that gets a prebuilt module.
function hasPlatformPackage(tag = platformTag()) {
  const { optionalDependencies = {} } = require(path.join(root, 'package.json'));
  return Object.hasOwn(optionalDependencies, platformPackage(tag));
}

// Checking a module file before it is loaded. The runtime maps a module file into the process
// and trusts its headers: a file cut short (an interrupted copy or download) kills the process
// with SIGBUS once the dynamic loader touches a page past its end, and a file for another
// machine fails with a message that does not say which file is at fault. The checks read the
// file's headers only: its format and machine, and that the headers and the loadable segments
// they point at lie inside the file.

// How each architecture is named by the three formats: the ELF machine number, the Mach-O CPU
// type and the PE machine type, with the word size. A format that has no number for an
// architecture is one whose platform does not run Node there.
const kMachines = {
  x64: { bits: 64, elf: 62, macho: 0x01000007, pe: 0x8664 },
  arm64: { bits: 64, elf: 183, macho: 0x0100000c, pe: 0xaa64 },
  ia32: { bits: 32, elf: 3, macho: 7, pe: 0x14c },
  arm: { bits: 32, elf: 40, pe: 0x1c4 },
  loong64: { bits: 64, elf: 258 },
  mips: { bits: 32, elf: 8 },
  mipsel: { bits: 32, elf: 8 },
  ppc: { bits: 32, elf: 20 },
  ppc64: { bits: 64, elf: 21 },
  riscv64: { bits: 64, elf: 243 },
  s390: { bits: 32, elf: 22 },
  s390x: { bits: 64, elf: 22 },
};

// The architecture that `number` names in the column `format` of kMachines, for messages.
function machineName(format, number, bits) {
  const names = Object.keys(kMachines).filter((arch) => kMachines[arch][format] === number);
  const name = names.find((arch) => bits === undefined || kMachines[arch].bits === bits) ?? names[0];
  const hex = `0x${number.toString(16)}`;
  return name === undefined ? `machine ${hex}` : `${name} (machine ${hex})`;
}

const cutShort = (size, what, end) => `cut short at ${size} bytes (${what} end at byte ${end})`;

const firstBytes = (source) =>
  Array.from(source.read(0, 4), (byte) => byte.toString(16).padStart(2, '0')).join(' ');

// Reads the unsigned fields of a header in the file's byte order; 64-bit fields come back as
// numbers, which are exact for any offset a file can have.
function fieldReader(bytes, little) {
  return {
    u16: (at) => (little ? bytes.readUInt16LE(at) : bytes.readUInt16BE(at)),
    u32: (at) => (little ? bytes.readUInt32LE(at) : bytes.readUInt32BE(at)),
    u64: (at) => Number(little ? bytes.readBigUInt64LE(at) : bytes.readBigUInt64BE(at)),
  };
}

const kElfMagic = Buffer.from([0x7f, 0x45, 0x4c, 0x46]);
const kElfTypes = { 1: 'a relocatable object', 2: 'an executable', 4: 'a core dump' };
const kElfDynamic = 3;
const kElfLoad = 1;

function checkElf(source, machine, endianness) {
  const { size } = source;
  const ident = source.read(0, 16);
  if (!ident.subarray(0, 4).equals(kElfMagic.subarray(0, Math.min(ident.length, 4)))) {
    return `not an ELF file (it begins with ${firstBytes(source)})`;
  }
  if (ident.length < 16) return cutShort(size, 'its ELF identification should', 16);
  const bits = { 1: 32, 2: 64 }[ident[4]];
  const little = { 1: true, 2: false }[ident[5]];
  if (bits === undefined || little === undefined || ident[6] !== 1) {
    return `a damaged ELF header (class ${ident[4]}, byte order ${ident[5]}, version ${ident[6]})`;
  }
  if (machine !== undefined && bits !== machine.bits) {
    return `a ${bits}-bit ELF file, where this platform loads ${machine.bits}-bit ones`;
  }
  const order = little ? 'LE' : 'BE';
  if (order !== endianness) {
    const word = (o) => (o === 'LE' ? 'little-endian' : 'big-endian');
    return `a ${word(order)} ELF file, where this platform loads ${word(endianness)} ones`;
  }
  const wide = bits === 64;
  const headerSize = wide ? 64 : 52;
  if (size < headerSize) return cutShort(size, 'its ELF header should', headerSize);
  const header = fieldReader(source.read(0, headerSize), little);
  const word = wide ? header.u64 : header.u32;
  const type = header.u16(16);
  if (type !== kElfDynamic) return `${kElfTypes[type] ?? `an ELF file of type ${type}`}, not a shared object`;
  const number = header.u16(18);
  if (machine !== undefined && number !== machine.elf) {
    return `built for ${machineName('elf', number, bits)}, not for ${machine.name}`;
  }
  const at = wide ? 32 : 28;
  const phoff = word(at);
  const shoff = word(at + (wide ? 8 : 4));
  const sizes = at + (wide ? 22 : 14);
  const phentsize = header.u16(sizes);
  const phnum = header.u16(sizes + 2);
  const shentsize = header.u16(sizes + 4);
  const shnum = header.u16(sizes + 6);

  const entrySize = wide ? 56 : 32;
  if (phnum === 0) return 'an ELF file without program headers';
  if (phentsize < entrySize) return `a damaged ELF header (program headers of ${phentsize} bytes)`;
  const programEnd = phoff + phnum * phentsize;
  if (programEnd > size) return cutShort(size, 'its program headers', programEnd);
  // A count of 0 with an offset means the real count is kept in the first section header.
  const sectionEnd = shoff === 0 ? 0 : shoff + Math.max(shnum, 1) * shentsize;
  if (sectionEnd > size) return cutShort(size, 'its section headers', sectionEnd);

  const table = fieldReader(source.read(phoff, phnum * phentsize), little);
  let loadable = 0;
  for (let i = 0; i < phnum; i++) {
    const entry = i * phentsize;
    if (table.u32(entry) !== kElfLoad) continue;
    loadable++;
    const offset = wide ? table.u64(entry + 8) : table.u32(entry + 4);
    const fileSize = wide ? table.u64(entry + 32) : table.u32(entry + 16);
    if (offset + fileSize > size) return cutShort(size, `its loadable segment ${loadable} should`, offset + fileSize);
  }
  if (loadable === 0) return 'an ELF file without loadable segments';
  return null;
}

const kMachOTypes = { 1: 'an object file', 2: 'an executable', 4: 'a core dump' };
const kMachODylib = 6;
const kMachOBundle = 8;
const kMachOSegment = 0x1;
const kMachOSegment64 = 0x19;

// The header of one Mach-O image: alone in the file, or one part of a universal file.
function checkMachOImage(source, machine, endianness) {
  const { size } = source;
  if (size < 4) return cutShort(size, 'its Mach-O header should', 28);
  const magic = source.read(0, 4).readUInt32BE(0);
  const forms = {
    0xcefaedfe: { bits: 32, little: true },
    0xcffaedfe: { bits: 64, little: true },
    0xfeedface: { bits: 32, little: false },
    0xfeedfacf: { bits: 64, little: false },
  };
  const form = forms[magic];
  if (form === undefined) return `not a Mach-O file (it begins with ${firstBytes(source)})`;
  const { bits, little } = form;
  if (machine !== undefined && bits !== machine.bits) {
    return `a ${bits}-bit Mach-O file, where this platform loads ${machine.bits}-bit ones`;
  }
  if ((little ? 'LE' : 'BE') !== endianness) return 'a Mach-O file in the other byte order';
  const headerSize = bits === 64 ? 32 : 28;
  if (size < headerSize) return cutShort(size, 'its Mach-O header should', headerSize);
  const header = fieldReader(source.read(0, headerSize), little);
  const cpu = header.u32(4);
  if (machine !== undefined && cpu !== machine.macho) {
    return `built for ${machineName('macho', cpu)}, not for ${machine.name}`;
  }
  const type = header.u32(12);
  if (type !== kMachODylib && type !== kMachOBundle) {
    return `${kMachOTypes[type] ?? `a Mach-O file of type ${type}`}, not a bundle or a dynamic library`;
  }
  const count = header.u32(16);
  const commandsEnd = headerSize + header.u32(20);
  if (commandsEnd > size) return cutShort(size, 'its load commands', commandsEnd);
  const commands = fieldReader(source.read(headerSize, commandsEnd - headerSize), little);
  let at = 0;
  for (let i = 0; i < count; i++) {
    if (headerSize + at + 8 > commandsEnd) return `a damaged Mach-O header (load command ${i + 1} overruns the others)`;
    const command = commands.u32(at);
    const commandSize = commands.u32(at + 4);
    if (commandSize < 8 || headerSize + at + commandSize > commandsEnd) {
      return `a damaged Mach-O header (load command ${i + 1} overruns the others)`;
    }
    let end = 0;
    if (command === kMachOSegment64 && commandSize >= 56) end = commands.u64(at + 40) + commands.u64(at + 48);
    else if (command === kMachOSegment && commandSize >= 40) end = commands.u32(at + 32) + commands.u32(at + 36);
    if (end > size) return cutShort(size, `its segment in load command ${i + 1} should`, end);
    at += commandSize;
  }
  return null;
}

// A Mach-O file, or a universal file that holds one image per architecture: the image for
// this machine must be there, whole.
function checkMachO(source, machine, endianness) {
  const magic = source.size >= 8 ? source.read(0, 4).readUInt32BE(0) : 0;
  if (magic !== 0xcafebabe && magic !== 0xcafebabf) return checkMachOImage(source, machine, endianness);
  const wide = magic === 0xcafebabf;
  const count = source.read(4, 4).readUInt32BE(0);
  const entrySize = wide ? 32 : 20;
  const tableEnd = 8 + count * entrySize;
  if (tableEnd > source.size) return cutShort(source.size, 'its table of architectures', tableEnd);
  const table = fieldReader(source.read(8, count * entrySize), false);
  const parts = [];
  for (let i = 0; i < count; i++) {
    const entry = i * entrySize;
    const cpu = table.u32(entry);
    const offset = wide ? table.u64(entry + 8) : table.u32(entry + 8);
    const length = wide ? table.u64(entry + 16) : table.u32(entry + 12);
    parts.push({ cpu, offset, length });
  }
  const part = machine === undefined ? parts[0] : parts.find((p) => p.cpu === machine.macho);
  if (part === undefined) {
    const held = parts.map((p) => machineName('macho', p.cpu)).join(', ') || 'none';
    return `a universal file without a part for ${machine.name} (it holds ${held})`;
  }
  if (part.offset + part.length > source.size) {
    return cutShort(source.size, `its part for ${machineName('macho', part.cpu)} should`, part.offset + part.length);
  }
  return checkMachOImage(
    {
      size: part.length,
      read: (offset, length) => source.read(part.offset + offset, Math.min(length, part.length - offset)),
    },
    machine,
    endianness,
  );
}

const kPeDll = 0x2000;
const kPeSectionSize = 40;

function checkPe(source, machine) {
  const { size } = source;
  const dos = source.read(0, 64);
  if (dos.length < 2 || dos[0] !== 0x4d || dos[1] !== 0x5a) {
    return `not a PE file (it begins with ${firstBytes(source)})`;
  }
  if (dos.length < 64) return cutShort(size, 'its DOS header should', 64);
  const pe = dos.readUInt32LE(0x3c);
  if (pe + 24 > size) return cutShort(size, 'its PE header should', pe + 24);
  const coff = source.read(pe, 24);
  if (coff.readUInt32BE(0) !== 0x50450000) return 'not a PE file (its PE signature is missing)';
  const number = coff.readUInt16LE(4);
  if (machine !== undefined && number !== machine.pe) {
    return `built for ${machineName('pe', number)}, not for ${machine.name}`;
  }
  if ((coff.readUInt16LE(22) & kPeDll) === 0) return 'a PE executable, not a DLL';
  const sections = coff.readUInt16LE(6);
  const optional = pe + 24;
  const optionalSize = coff.readUInt16LE(20);
  if (optionalSize < 64) return `a damaged PE header (an optional header of ${optionalSize} bytes)`;
  if (optional + optionalSize > size) return cutShort(size, 'its optional header should', optional + optionalSize);
  const header = source.read(optional, 64);
  const bits = { 0x10b: 32, 0x20b: 64 }[header.readUInt16LE(0)];
  if (bits === undefined) return 'a damaged PE header (its optional header is neither PE32 nor PE32+)';
  if (machine !== undefined && bits !== machine.bits) {
    return `a ${bits}-bit PE file, where this platform loads ${machine.bits}-bit ones`;
  }
  const headersEnd = header.readUInt32LE(60);
  if (headersEnd > size) return cutShort(size, 'its headers should', headersEnd);
  const tableAt = optional + optionalSize;
  const tableEnd = tableAt + sections * kPeSectionSize;
  if (tableEnd > size) return cutShort(size, 'its section table should', tableEnd);
  const table = source.read(tableAt, sections * kPeSectionSize);
  for (let i = 0; i < sections; i++) {
    const entry = i * kPeSectionSize;
    const rawSize = table.readUInt32LE(entry + 16);
    const end = table.readUInt32LE(entry + 20) + rawSize;
    if (rawSize > 0 && end > size) {
      const name = table.toString('latin1', entry, entry + 8).replace(/\0.*$/s, '');
      return cutShort(size, `its section ${name || i + 1} should`, end);
    }
  }
  return null;
}

// The platform whose modules this process loads: its operating system, architecture and byte
// order, as checkModuleBytes takes them.
function hostTarget() {
  return { platform: process.platform, arch: process.arch, endianness: os.endianness() };
}

// What is wrong with a module of `source.size` bytes, read through `source.read(offset, length)`
// (fewer bytes at the end of the file), for `target`: a few words, or null when nothing is.
function checkModule(source, { platform, arch, endianness }) {
  if (source.size === 0) return 'an empty file';
  const machine = kMachines[arch] && { name: arch, ...kMachines[arch] };
  if (platform === 'darwin') return checkMachO(source, machine, endianness);
  if (platform === 'win32') return checkPe(source, machine);
  // AIX loads XCOFF modules, which this does not read; every other platform Node runs on, ELF.
  if (platform === 'aix') return null;
  return checkElf(source, machine, endianness);
}

// The check of checkModuleFile, over the bytes of a whole file held in memory.
function checkModuleBytes(bytes, target = hostTarget()) {
  return checkModule(
    { size: bytes.length, read: (offset, length) => bytes.subarray(offset, offset + length) },
    target,
  );
}

// What is wrong with the module file `file` for this platform, or null when nothing is. Only the
// headers are read, not the whole file.
function checkModuleFile(file, target = hostTarget()) {
  const fd = fs.openSync(file, 'r');
  try {
    const read = (offset, length) => {
      const bytes = Buffer.alloc(length);
      return bytes.subarray(0, fs.readSync(fd, bytes, 0, length, offset));
    };
    return checkModule({ size: fs.fstatSync(fd).size, read }, target);
  } finally {
    fs.closeSync(fd);
  }
}

// Loads the module file `file` once checkModuleFile finds nothing wrong with it; else throws an
// Error that names the file and says what is wrong.
function requireModule(file) {
  const problem = checkModuleFile(file);
  if (problem !== null) throw new Error(`${file}: ${problem}`);
  return require(file);
}

module.exports = {
  root,
  localBuild,
  platformTag,
  libcOfMappings,
  platformPackage,
  prebuiltFile,
  hasPlatformPackage,
  checkModuleBytes,
  checkModuleFile,
  requireModule,
};
