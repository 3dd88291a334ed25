// What -v shows while a file is coded: on a terminal, a progress line rewritten once a second,
// as xz's is, the first time a second after the file starts; elsewhere, one summary line when
// the file is done.
'use strict';

const { formatProgressLine, formatSummaryLine } = require('./format');

const kIntervalMs = 1000;
// The name that standard input is shown under.
const kStdinName = '(stdin)';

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
    // A coding whose figures move between its updates of the counts gives them here instead.
    this.source = null;
    this.started = 0;
    this.timer = null;
    this.lineShown = false;
  }

  start() {
    this.started = Date.now();
    if (!this.verbose || !this.terminal) return;
    // As in xz, standard input read alone gets no heading line. (A file of that name read alone
    // loses it too, where xz tells the two apart.)
    if (this.count > 1 || this.name !== kStdinName) {
      this.output.write(`${this.name} (${this.position}/${this.count})\n`);
    }
    this.timer = setInterval(() => this.show(false), kIntervalMs);
    this.timer.unref();
  }

  // While a coding runs, `read()` gives its figures ({ bytesIn, bytesOut }) at the moment the
  // line is shown; null goes back to the counts.
  follow(read) {
    this.source = read;
  }

  state(done) {
    const { bytesIn, bytesOut } = (this.source ?? this.read)();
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
