// The output of `kelvarin -l`: one table row per file, or with -v a block of lines per file with
// its streams, and totals when several files were listed. The columns are those of `xz -l`.
'use strict';

const { formatSize, formatRatio } = require('./format');

const HEADING = 'Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename';
const RULE = '-'.repeat(79);
const STREAM_HEADING =
  '    Stream    Blocks      CompOffset    UncompOffset        CompSize      UncompSize  Ratio  ' +
  'Check      Padding';

function tableRow(list, name) {
  return [
    String(list.streamCount).padStart(5),
    String(list.blockCount).padStart(7),
    ` ${formatSize(list.compressedSize).padStart(11)}`,
    ` ${formatSize(list.uncompressedSize).padStart(11)}`,
    ` ${formatRatio(list.compressedSize, list.uncompressedSize).padStart(5)}`,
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
    ` ${formatRatio(stream.compressedSize, stream.uncompressedSize).padStart(5)}`,
    ` ${stream.checkName.padEnd(10)}`,
    String(stream.padding).padStart(7),
  ].join(' ');
}

// The lines that every verbose block and the verbose totals share.
function figureLines(list) {
  return [
    `  Streams:           ${list.streamCount}`,
    `  Blocks:            ${list.blockCount}`,
    `  Compressed size:   ${formatSize(list.compressedSize, { alsoBytes: true })}`,
    `  Uncompressed size: ${formatSize(list.uncompressedSize, { alsoBytes: true })}`,
    `  Ratio:             ${formatRatio(list.compressedSize, list.uncompressedSize)}`,
    `  Check:             ${list.checkNames.join(', ')}`,
    `  Stream Padding:    ${formatSize(list.padding, { alsoBytes: true })}`,
  ];
}

// Collects the listed files and writes each one's lines through `write` as it comes.
class Lister {
  constructor({ verbose, fileCount, write }) {
    this.verbose = verbose;
    this.fileCount = fileCount;
    this.write = write;
    this.position = 0;
    this.listed = [];
  }

  // Called for every file named, listed or not, so that "(2/3)" counts the way the user does.
  skip() {
    this.position++;
  }

  add(name, list) {
    this.position++;
    if (this.verbose) {
      const lines = [];
      if (this.listed.length > 0) lines.push('');
      lines.push(`${name} (${this.position}/${this.fileCount})`, ...figureLines(list));
      lines.push('  Streams:', STREAM_HEADING, ...list.streams.map(streamRow));
      this.write(lines);
    } else {
      this.write(this.listed.length === 0 ? [HEADING, tableRow(list, name)] : [tableRow(list, name)]);
    }
    this.listed.push(list);
  }

  // The totals, once all files are done; only when more than one file was listed.
  finish() {
    if (this.listed.length < 2) return;
    const sum = (key) => this.listed.reduce((total, list) => total + list[key], 0);
    const checks = [...new Set(this.listed.flatMap((list) => list.checks))].sort((a, b) => a - b);
    const names = new Map(
      this.listed.flatMap((list) => list.checks.map((c, i) => [c, list.checkNames[i]])),
    );
    const totals = {
      streamCount: sum('streamCount'),
      blockCount: sum('blockCount'),
      compressedSize: sum('compressedSize'),
      uncompressedSize: sum('uncompressedSize'),
      padding: sum('padding'),
      checkNames: checks.map((c) => names.get(c)),
    };
    if (this.verbose) {
      this.write(['', 'Totals:', `  Number of files:   ${this.listed.length}`, ...figureLines(totals)]);
    } else {
      this.write([RULE, tableRow(totals, `${this.listed.length} files`)]);
    }
  }
}

module.exports = { Lister };
