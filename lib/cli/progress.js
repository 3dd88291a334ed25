// What -v shows while a file is coded: on a terminal, a progress line rewritten about twice a
// second; elsewhere, one summary line when the file is done.
'use strict';

const { formatProgressLine, formatSummaryLine } = require('./format');

const kIntervalMs = 500;

class Progress {
  // `read()` returns { bytesIn, bytesOut } so far. `compress` says whether bytesIn is the
  // uncompressed side. `totalIn` is the input's size, 0 when unknown.
  constructor({ output, terminal, verbose, name, position, count, totalIn, compress, read }) {
    this.output = output;
    this.terminal = terminal;
    this.verbose = verbose;
    this.name = name;
    this.position = position;
    this.count = count;
    this.totalIn = totalIn;
    this.compress = compress;
    this.read = read;
    this.started = 0;
    this.timer = null;
    this.lineShown = false;
  }

  start() {
    this.started = Date.now();
    if (!this.verbose || !this.terminal) return;
    this.output.write(`${this.name} (${this.position}/${this.count})\n`);
    this.timer = setInterval(() => this.show(false), kIntervalMs);
    this.timer.unref();
  }

  state(done) {
    const { bytesIn, bytesOut } = this.read();
    return { bytesIn, bytesOut, totalIn: this.totalIn, elapsedMs: Date.now() - this.started, done,
      compress: this.compress };
  }

  show(done) {
    this.output.write(formatProgressLine(this.state(done)));
    this.lineShown = true;
  }

  stop() {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  // The file is done: the final line on a terminal, or the summary elsewhere.
  finish() {
    this.stop();
    if (!this.verbose) return;
    if (this.terminal) {
      this.show(true);
      this.output.write('\n');
    } else {
      this.output.write(`${formatSummaryLine(this.name, this.state(true))}\n`);
    }
  }

  // The file failed: the last progress line stays, and the error message starts below it.
  fail() {
    this.stop();
    if (this.lineShown) {
      this.show(false);
      this.output.write('\n');
    }
  }
}

module.exports = { Progress };
