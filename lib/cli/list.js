// The output of `kelvarin -l`, in the shapes of `xz -l`: one table row per file; with -v a block
// of lines per file with its streams and blocks, and with -vv each block's header too; with
// --robot the tab-separated lines of `xz --robot -l`. Totals close the listing of several files
// (always, with --robot).
'use strict';

const native = require('../binding');
const errors = require('../errors');
const { readIndexFd, readFdFully } = require('../blocks/block-index');
const xzFormat = require('../format/xz');
const { BlockHeaderReader } = require('../blocks/block-header');
const { listStreamsFd } = require('../api/list-streams');
const { formatFileHeading, formatSize, formatRatio } = require('./display');

const { checkName, checkSize } = xzFormat;

const kHeading = 'Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename';
const kRule = '-'.repeat(79);
const kStreamHeading =
  '    Stream    Blocks      CompOffset    UncompOffset        CompSize      UncompSize  Ratio  ' +
  'Check      Padding';
const kBlockHeading =
  '    Stream     Block      CompOffset    UncompOffset       TotalSize      UncompSize  Ratio  ' +
  'Check';
// The CheckVal column is as wide as the longest check of the file in hexadecimal, and at least as
// wide as its heading.
const kCheckvalHeading = 'CheckVal';

// xz reads a block header with one read of at most its buffer's size, but never past the
// block's check field; no more than the largest block header of that read is needed.
const kXzReadSize = 8192;
// The xz versions that the detailed listing names, in xz's encoding (major * 10000000 +
// minor * 10000 + patch * 10 + 2 for a stable release): every file, an empty LZMA2 block (which
// 5.0.0 cannot decode) and the ARM64 filter.
const kXz500 = 50000002;
const kXz502 = 50000022;
const kXz540 = 50040002;
const kMiB = 1024n * 1024n;
// The lines of a file's blocks are written in batches of this many as they are made, since an
// index may list tens of millions of blocks; the listing waits while the output holds them.
const kLineBatch = 4096;

// Decoded sizes of an index that reaches 2^53 are BigInts (see readIndexFd): they are printed
// exactly, and scaled or divided as numbers, as xz does with doubles.
function size(bytes, opts) {
  if (typeof bytes !== 'bigint') return formatSize(bytes, opts);
  const text = formatSize(Number(bytes));
  return opts?.alsoBytes && bytes >= 10000n ? `${text} (${bytes} B)` : text;
}

function ratio(compressed, uncompressed) {
  return formatRatio(Number(compressed), Number(uncompressed));
}

function tableRow(list, name) {
  return [
    String(list.streamCount).padStart(5),
    String(list.blockCount).padStart(7),
    ` ${size(list.compressedSize).padStart(11)}`,
    ` ${size(list.uncompressedSize).padStart(11)}`,
    ` ${ratio(list.compressedSize, list.uncompressedSize).padStart(5)}`,
    ` ${list.checkNames.join(',').padEnd(7)}`,
    name,
  ].join(' ');
}

function streamRow(stream) {
  return [
    String(stream.number).padStart(10),
    String(stream.blockCount).padStart(9),
    String(stream.compressedOffset).padStart(15),
    String(stream.uncompressedOffset).padStart(15),
    String(stream.compressedSize).padStart(15),
    String(stream.uncompressedSize).padStart(15),
    ` ${ratio(stream.compressedSize, stream.uncompressedSize).padStart(5)}`,
    ` ${stream.checkName.padEnd(10)}`,
    String(stream.padding).padStart(7),
  ].join(' ');
}

// A block's row; with `details` (from readBlockDetails) the columns of -vv follow, the check
// value in a column `checkWidth` wide.
function blockRow(block, stream, details, checkWidth) {
  const row = [
    String(stream.number).padStart(10),
    String(block.numberInStream).padStart(9),
    String(block.compressedOffset).padStart(15),
    String(block.uncompressedOffset).padStart(15),
    String(block.totalSize).padStart(15),
    String(block.uncompressedSize).padStart(15),
    ` ${ratio(block.totalSize, block.uncompressedSize).padStart(5)}`,
    ` ${details ? stream.checkName.padEnd(10) : stream.checkName}`,
  ].join(' ');
  if (!details) return row;
  const memory = String(roundUpToMiB(details.memoryUsage));
  return `${row} ${details.checkValue.padEnd(checkWidth)}` +
    `  ${String(details.headerSize).padStart(6)}  ${details.flags.padEnd(5)}` +
    ` ${String(details.compressedSize).padStart(15)} ${memory.padStart(7)} MiB` +
    `  ${details.filterChain}`;
}

function blockHeading(detailed, checkWidth) {
  if (!detailed) return kBlockHeading;
  // The Check column is as wide as in the stream table, and CheckVal as wide as its values.
  return `${kBlockHeading}      ${kCheckvalHeading.padEnd(checkWidth)}` +
    '  Header  Flags        CompSize    MemUsage  Filters';
}

function roundUpToMiB(bytes) {
  return (bytes + kMiB - 1n) / kMiB;
}

// xz's way of writing its own versions, such as 5.0.0.
function versionText(version) {
  const major = Math.floor(version / 10000000);
  const minor = Math.floor(version / 10000) % 1000;
  const patch = Math.floor(version / 10) % 1000;
  const stability = ['alpha', 'beta', ''][version % 10] ?? '';
  return `${major}.${minor}.${patch}${stability}`;
}

// The lines that every verbose block and the verbose totals share.
function figureLines(list) {
  return [
    `  Streams:           ${list.streamCount}`,
    `  Blocks:            ${list.blockCount}`,
    `  Compressed size:   ${size(list.compressedSize, { alsoBytes: true })}`,
    `  Uncompressed size: ${size(list.uncompressedSize, { alsoBytes: true })}`,
    `  Ratio:             ${ratio(list.compressedSize, list.uncompressedSize)}`,
    `  Check:             ${list.checkNames.join(', ')}`,
    `  Stream Padding:    ${formatSize(list.padding, { alsoBytes: true })}`,
  ];
}

// The lines of -vv that follow a file's tables and the totals.
function detailLines(figures) {
  return [
    `  Memory needed:     ${roundUpToMiB(figures.memoryUsage)} MiB`,
    `  Sizes in headers:  ${figures.allHaveSizes ? 'Yes' : 'No'}`,
    `  Minimum XZ Utils version: ${versionText(figures.minVersion)}`,
  ];
}

// Reads `length` bytes at `position`, as xz's positioned read does: all of them, or the error
// that it reports.
function readExactly(fd, length, position) {
  const bytes = readFdFully(fd, position, length);
  if (bytes === null) throw errors.unexpectedEndOfFile();
  return bytes;
}

// The block check as xz prints it: CRC32 and CRC64 as little-endian numbers, anything longer as
// its bytes in order, and "---" for none.
function checkValueText(bytes) {
  if (bytes.length === 0) return '---';
  if (bytes.length === 4) return bytes.readUInt32LE(0).toString(16).padStart(8, '0');
  if (bytes.length === 8) return bytes.readBigUInt64LE(0).toString(16).padStart(16, '0');
  return bytes.toString('hex');
}

// What -vv shows of one block, read from its header and check field in the file of `size`
// bytes, with the checks of xz's detailed listing in its order: the header must be a block
// header, liblzma must accept it (its verdict decides the message), its size fields must agree
// with the index, and liblzma must be able to write its filter chain out. `reader` is the
// listing's BlockHeaderReader.
function readBlockDetails(reader, fd, size, block, stream) {
  const checkBytes = checkSize(stream.check);
  const room = block.totalSize - checkBytes;
  const readSize = room < 0 ? kXzReadSize : Math.min(room, kXzReadSize);
  if (block.compressedOffset + readSize > size) throw errors.unexpectedEndOfFile();
  const bytes = readExactly(fd, Math.min(readSize, xzFormat.kBlockHeaderSizeMax),
    block.compressedOffset);
  if (bytes[0] === xzFormat.kIndexIndicator || xzFormat.blockHeaderSize(bytes[0]) > readSize) {
    throw errors.codingError(native.LZMA_DATA_ERROR);
  }

  const decoded = reader.read(stream.header, bytes);
  if (decoded.status !== native.LZMA_OK) throw errors.codingError(decoded.status);
  const { header } = decoded;
  const compressedSize = block.unpaddedSize - header.headerSize - checkBytes;
  // The header's sizes are BigInts, exact as liblzma compares them.
  if (compressedSize <= 0 ||
      (header.compressedSize !== null && header.compressedSize !== BigInt(compressedSize)) ||
      (header.uncompressedSize !== null &&
        header.uncompressedSize !== BigInt(block.uncompressedSize))) {
    throw errors.codingError(native.LZMA_DATA_ERROR);
  }
  if (decoded.filterChain === null) throw errors.codingError(native.LZMA_OPTIONS_ERROR);
  const checkOffset = block.compressedOffset + block.totalSize - checkBytes;
  const checkField = readExactly(fd, checkBytes, checkOffset);
  return {
    checkValue: checkValueText(checkField),
    headerSize: header.headerSize,
    flags: (header.compressedSize === null ? '-' : 'c') +
      (header.uncompressedSize === null ? '-' : 'u'),
    compressedSize,
    memoryUsage: decoded.memoryUsage,
    filterChain: decoded.filterChain,
    filterIds: header.filters.map((filter) => filter.id),
  };
}

// The figures of one listed file that the totals add up; `details` adds those of -vv.
function fileFigures(index, details) {
  const figures = {
    streamCount: index.streamCount,
    blockCount: index.blockCount,
    compressedSize: index.compressedSize,
    uncompressedSize: index.uncompressedSize,
    padding: index.padding,
    checks: index.checks,
  };
  if (details) {
    Object.assign(figures, { memoryUsage: 0n, allHaveSizes: true, minVersion: kXz500 });
  }
  return figures;
}

// Folds one block's details into its file's figures, as xz does: the largest memory need, whether
// every header carries both sizes, and the oldest xz that can decode the file.
function addBlockDetails(figures, details, block) {
  if (details.memoryUsage > figures.memoryUsage) figures.memoryUsage = details.memoryUsage;
  figures.allHaveSizes &&= details.flags === 'cu';
  const ids = details.filterIds;
  if (figures.minVersion < kXz540 && ids.includes(xzFormat.kFilterArm64)) {
    figures.minVersion = kXz540;
  }
  if (figures.minVersion < kXz502 && ids[ids.length - 1] === xzFormat.kFilterLzma2 &&
      Number(block.uncompressedSize) === 0) {
    figures.minVersion = kXz502;
  }
}

// Lists the named files one by one, writing each one's lines through `write` as it comes.
// `verbosity` is the count of -v; `robot` selects the lines of --robot.
class Lister {
  constructor({ verbosity = 0, robot = false, fileCount, write }) {
    this.verbosity = verbosity;
    this.robot = robot;
    this.fileCount = fileCount;
    this.write = write;
    this.position = 0;
    this.listing = false;
    // Whether a file's "name (2/3)" line has been written, which the next one follows after an
    // empty line.
    this.announced = false;
    this.listed = [];
    // One reader for the whole listing, so that what it learns of a filter chain serves every
    // file.
    this.headers = new BlockHeaderReader();
  }

  // Counts a named file; in the verbose listing each one gets its "name (2/3)" line, even one
  // that cannot be listed, as in xz. A `fileCount` of 0 stands for a count not known in
  // advance (names read from a list), and the line is then "name (2)".
  announce(name, lines, shown = true) {
    this.position++;
    if (this.robot || this.verbosity === 0 || !shown) return;
    if (this.announced) lines.push('');
    this.announced = true;
    lines.push(formatFileHeading(name, this.position, this.fileCount));
  }

  // Called for a file that was named but not listed. A file whose listing failed midway
  // through add() has been counted and announced already.
  skip(name) {
    if (this.listing) {
      this.listing = false;
      return;
    }
    const lines = [];
    this.announce(name, lines);
    if (lines.length > 0) this.write(lines);
  }

  // Called for standard input, which is counted but never listed. Named alone, it gets no line
  // of its own, as in xz.
  skipStandardInput(name) {
    const lines = [];
    this.announce(name, lines, this.fileCount !== 1);
    if (lines.length > 0) this.write(lines);
  }

  // Lists the file open as `fd`. What is known before an error is written all the same, as xz
  // prints a file's tables up to the block whose header it cannot read; the file then counts for
  // nothing in the totals.
  async add(name, fd) {
    const lines = [];
    this.announce(name, lines);
    this.listing = true;
    try {
      let figures;
      if (this.robot) figures = await this.robotLines(name, fd, lines);
      else if (this.verbosity === 0) figures = this.tableLines(name, fd, lines);
      else figures = await this.verboseLines(fd, lines);
      this.listed.push(figures);
    } finally {
      if (lines.length > 0) this.write(lines);
    }
    this.listing = false;
  }

  tableLines(name, fd, lines) {
    const list = listStreamsFd(fd);
    if (this.listed.length === 0) lines.push(kHeading);
    lines.push(tableRow(list, name));
    return fileFigures(list, false);
  }

  // Writes out the lines made so far, and waits while the output is full: `write` returns a
  // promise then.
  async flushLines(lines) {
    await this.write(lines.splice(0));
  }

  async verboseLines(fd, lines) {
    const index = readIndexFd(fd, { bigint: true });
    const { table } = index;
    const detailed = this.verbosity >= 2;
    const figures = fileFigures(index, detailed);
    lines.push(...figureLines(index), '  Streams:', kStreamHeading);
    lines.push(...index.streams.map(streamRow));
    if (index.blockCount > 0) {
      const longestCheck = index.streams.reduce((max, s) => Math.max(max, checkSize(s.check)), 0);
      const checkWidth = Math.max(kCheckvalHeading.length, 2 * longestCheck);
      lines.push('  Blocks:', blockHeading(detailed, checkWidth));
      for (let i = 0; i < table.length; i++) {
        const block = table.record(i);
        const stream = index.streams[block.stream - 1];
        let details = null;
        if (detailed) {
          details = readBlockDetails(this.headers, fd, index.compressedSize, block, stream);
          addBlockDetails(figures, details, block);
        }
        lines.push(blockRow(block, stream, details, checkWidth));
        if (lines.length >= kLineBatch) await this.flushLines(lines);
      }
    }
    if (detailed) lines.push(...detailLines(figures));
    return figures;
  }

  async robotLines(name, fd, lines) {
    const index = readIndexFd(fd, { bigint: true });
    const { table } = index;
    const detailed = this.verbosity >= 2;
    const figures = fileFigures(index, detailed);
    lines.push(`name\t${name}`, ['file', index.streamCount, index.blockCount, index.compressedSize,
      index.uncompressedSize, ratio(index.compressedSize, index.uncompressedSize),
      index.checkNames.join(','), index.padding].join('\t'));
    if (this.verbosity === 0) return figures;
    for (const s of index.streams) {
      lines.push(['stream', s.number, s.blockCount, s.compressedOffset, s.uncompressedOffset,
        s.compressedSize, s.uncompressedSize, ratio(s.compressedSize, s.uncompressedSize),
        s.checkName, s.padding].join('\t'));
    }
    for (let i = 0; i < table.length; i++) {
      const block = table.record(i);
      const stream = index.streams[block.stream - 1];
      const fields = ['block', stream.number, block.numberInStream, block.number,
        block.compressedOffset, block.uncompressedOffset, block.totalSize, block.uncompressedSize,
        ratio(block.totalSize, block.uncompressedSize), stream.checkName];
      if (detailed) {
        const details = readBlockDetails(this.headers, fd, index.compressedSize, block, stream);
        addBlockDetails(figures, details, block);
        fields.push(details.checkValue, details.headerSize, details.flags, details.compressedSize,
          details.memoryUsage, details.filterChain);
      }
      lines.push(fields.join('\t'));
      if (lines.length >= kLineBatch) await this.flushLines(lines);
    }
    if (detailed) {
      lines.push(['summary', figures.memoryUsage, figures.allHaveSizes ? 'yes' : 'no',
        figures.minVersion].join('\t'));
    }
    return figures;
  }

  // The totals, once all files are done: with --robot always, otherwise only when more than one
  // file was listed.
  finish() {
    if (!this.robot && this.listed.length < 2) return;
    const totals = this.totals();
    if (this.robot) {
      const fields = ['totals', totals.streamCount, totals.blockCount, totals.compressedSize,
        totals.uncompressedSize, ratio(totals.compressedSize, totals.uncompressedSize),
        totals.checkNames.join(','), totals.padding, this.listed.length];
      if (this.verbosity >= 2) {
        fields.push(totals.memoryUsage, totals.allHaveSizes ? 'yes' : 'no', totals.minVersion);
      }
      this.write([fields.join('\t')]);
    } else if (this.verbosity > 0) {
      const lines = ['', 'Totals:', `  Number of files:   ${this.listed.length}`];
      lines.push(...figureLines(totals));
      if (this.verbosity >= 2) lines.push(...detailLines(totals));
      this.write(lines);
    } else {
      this.write([kRule, tableRow(totals, `${this.listed.length} files`)]);
    }
  }

  totals() {
    // Sums are those of xz's 64-bit counters: exact, BigInts where they reach 2^53, and taken
    // modulo 2^64, as the uncompressed sizes of several files can pass it.
    const sum = (key) => {
      const total = BigInt.asUintN(64,
        this.listed.reduce((t, figures) => t + BigInt(figures[key]), 0n));
      return total <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(total) : total;
    };
    const checks = [...new Set(this.listed.flatMap((figures) => figures.checks))]
      .sort((a, b) => a - b);
    const totals = {
      streamCount: sum('streamCount'),
      blockCount: sum('blockCount'),
      compressedSize: sum('compressedSize'),
      uncompressedSize: sum('uncompressedSize'),
      padding: sum('padding'),
      // With no file listed, xz names the check of an empty file.
      checkNames: (checks.length > 0 ? checks : [xzFormat.kCheckNone]).map(checkName),
    };
    if (this.verbosity >= 2) {
      totals.memoryUsage = this.listed
        .reduce((max, f) => (f.memoryUsage > max ? f.memoryUsage : max), 0n);
      totals.allHaveSizes = this.listed.every((figures) => figures.allHaveSizes);
      totals.minVersion = this.listed.reduce((max, f) => Math.max(max, f.minVersion), kXz500);
    }
    return totals;
  }
}

module.exports = { Lister };
