// The texts of --help, --long-help, --version and --info-memory.
'use strict';

const os = require('node:os');
const { version } = require('../../package.json');

// Each option's line, by its group in the long help; the basic help shows those marked `basic`.
const kGroups = [
  ['Operation mode', [
    [true, '  -z, --compress      compress (the default mode)'],
    [true, '  -d, --decompress    decompress'],
    [true, '  -t, --test          decompress without writing, to check the files'],
    [true, '  -l, --list          show what each .xz file holds'],
  ]],
  ['Operation modifiers', [
    [true, '  -k, --keep          keep the input files instead of removing them'],
    [true, `  -f, --force         overwrite outputs, follow links, and with -dc copy data
                      that is not .xz through as it is`],
    [true, '  -c, --stdout        write to standard output; the input files stay'],
    [false, '      --single-stream decompress the first .xz stream only and ignore the rest'],
    [false, `      --no-sparse     write runs of zeros as data instead of leaving holes when
                      decompressing to a file`],
    [false, '  -S, --suffix=.SUF   use .SUF instead of .xz for compressed files'],
    [false, `      --files[=FILE]  take the names of the files from FILE (standard input if
                      no FILE), one per line`],
    [false, '      --files0[=FILE] the same, with each name ended by a null byte'],
  ]],
  ['File format and compression', [
    [false, `  -F, --format=FMT    'auto' (the default) or 'xz'; the other formats of xz
                      are not supported`],
    [true, `  -C, --check=CHECK   the integrity check: 'none' (risky), 'crc32', 'crc64'
                      (the default) or 'sha256'`],
    [true, `  -0 ... -9           preset: 6 unless given; 7 to 9 need much more memory to
                      compress, and more to decompress too`],
    [true, `  -e, --extreme       spend more time for a slightly smaller result; the
                      memory needed to decompress stays the same`],
    [true, `  -T, --threads=NUM   compress with up to NUM threads (1 unless given), or
                      decode up to NUM blocks at once (one per core unless
                      given); 0 means one per core, as many as memory allows`],
    [false, `      --block-size=SIZE
                      end each .xz block after SIZE bytes of input`],
    [false, `      --flush-timeout=MS
                      while compressing, when no input came for MS
                      milliseconds, write out what has been compressed so far`],
    [false, `      --memlimit-compress=LIMIT
      --memlimit-decompress=LIMIT
      --memlimit-mt-decompress=LIMIT`],
    [true, `  -M, --memlimit=LIMIT
                      the memory limit for compressing, decompressing, or both;
                      LIMIT is bytes (with KiB, MiB or GiB), a % of RAM, or 0
                      for the default`],
    [false, `      --no-adjust     fail instead of using fewer threads when compressing
                      would go over the limit`],
    [false, '      --fast, --best  the same as -0 and -9'],
  ]],
  ['A filter chain of your own (instead of a preset)', [
    [false, `      --lzma2[=preset=PRE]
                      LZMA2 with preset PRE (0-9, with e for extreme); it
                      ends the chain`],
    [false, `      --x86, --arm, --armthumb, --arm64, --powerpc, --ia64, --sparc
                      a BCJ filter for that processor's machine code, before
                      --lzma2`],
  ]],
  ['Other options', [
    [true, '  -q, --quiet         no warnings; twice for no errors either'],
    [true, `  -v, --verbose       show progress, or a summary line per file when standard
                      error is not a terminal`],
    [false, '  -Q, --no-warn       warnings do not change the exit status'],
    [false, '      --robot         machine-readable output (for --list and --info-memory)'],
    [false, '      --info-memory   show the RAM and the memory limits in force, and exit'],
    [true, '  -h, --help          show the basic options and exit'],
    [true, '  -H, --long-help     show every option and exit'],
    [true, '  -V, --version       show the versions of kelvarin and liblzma and exit'],
  ]],
];

// The first lines, with the name the program was run as.
function header(program) {
  return `Usage: ${program} [OPTION]... [FILE]...
Compress or decompress each FILE as .xz.
`;
}

const kFooter = `
With no FILE, or when FILE is -, standard input is read.
FILE becomes FILE.xz when compressing; FILE.xz becomes FILE and FILE.txz
becomes FILE.tar when decompressing.

Exit status: 0 when all went well, 1 after an error, 2 after a warning
(such as a skipped file).
`;

// The basic help, or with `long` the options of every kind, grouped as xz groups them.
function helpText({ long = false, program = 'kelvarin' } = {}) {
  if (!long) {
    const lines = kGroups.flatMap(([, entries]) => entries.filter(([basic]) => basic).map(([, line]) => line));
    return `${header(program)}\n${lines.join('\n')}\n${kFooter}`;
  }
  const groups = kGroups.map(([title, entries]) =>
    ` ${title}:\n\n${entries.map(([, line]) => line).join('\n')}\n`);
  return `${header(program)}\n${groups.join('\n')}${kFooter}`;
}

// The version of xz whose command line this one follows, in liblzma's encoding of versions
// (major * 10000000 + minor * 10000 + patch * 10 + 2 for a stable release): 5.4.1. Scripts read
// XZ_VERSION from --robot --version to tell which options and behaviours there are, so it
// names the xz that these options and messages copy, whatever liblzma the module was built with.
const kXzVersion = 50040012;

// Only the native module is loaded for the version, which it alone knows. With --robot, the
// lines of `xz --robot --version`: the xz version followed and liblzma's as numbers.
function versionText({ robot = false } = {}) {
  const native = require('../binding');
  if (robot) return `XZ_VERSION=${kXzVersion}\nLIBLZMA_VERSION=${native.versionNumber()}\n`;
  return `kelvarin ${version}\nliblzma ${native.versionString()}\n`;
}

// A memory figure as --info-memory shows it: MiB rounded up, then the bytes.
function memoryFigure(bytes) {
  return bytes === undefined ? 'Disabled' : `${Math.ceil(bytes / 2 ** 20)} MiB (${bytes} B)`;
}

// The machine's RAM and thread count and the memory limits in force, in xz's layout, or with
// --robot as one line of tab-separated numbers (0 for a limit that is not set).
function infoMemoryText(settings) {
  const ram = os.totalmem();
  const threads = os.availableParallelism();
  const defaultLimit = require('../options').defaultThreadsMemlimit();
  let mtDecompress = settings.memlimitMtDecompress === undefined ? defaultLimit
    : settings.memlimitMtDecompress;
  if (settings.memlimit !== undefined && mtDecompress > settings.memlimit) {
    mtDecompress = settings.memlimit;
  }
  if (settings.robot) {
    return `${[ram, settings.memlimitCompress || 0, settings.memlimit || 0, mtDecompress,
      defaultLimit, threads].join('\t')}\n`;
  }
  return `Hardware information:
  Amount of physical memory (RAM):  ${Math.ceil(ram / 2 ** 20)} MiB (${ram} B)
  Number of processor threads:      ${threads}

Memory usage limits:
  Compression:                      ${memoryFigure(settings.memlimitCompress)}
  Decompression:                    ${memoryFigure(settings.memlimit)}
  Multi-threaded decompression:     ${memoryFigure(mtDecompress)}
  Default for -T0:                  ${memoryFigure(defaultLimit)}
`;
}

module.exports = { helpText, versionText, infoMemoryText };
