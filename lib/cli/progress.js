// What -v shows while a file is coded: on a terminal, a progress line rewritten once a second,
// as xz's is, the first time a second after the file starts; elsewhere, one summary line when
// the file is done. SIGALRM and SIGUSR1 ask for the progress at any time, with or without -v.
'use strict';

const { formatFileHeading, formatProgressLine, formatSummaryLine } = require('./display');

const kIntervalMs = 1000;
// The name that standard input is shown under.
const kStdinName = '(stdin)';

// xz shows how far the file being coded has got when it is sent one of these signals, whether
// or not -v was given: with the line that -v keeps on a terminal, that line is rewritten at once,
// and otherwise the line is written as one of its own. (The command listens for them from its
// start, in bin/kelvarin.js, so that Node's own answers never come: SIGALRM would end the
// process, and SIGUSR1 would start the inspector.)
const kSignals = process.platform === 'win32' ? [] : ['SIGALRM', 'SIGUSR1'];
// The Progress of the file being coded, if any.
let current = null;
let listening = false;

function onSignal() {
  if (current !== null) current.signalled();
}

function listen() {
  if (listening) return;
  listening = true;
  for (const signal of kSignals) process.on(signal, onSignal);
}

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
    this.headingShown = false;
  }

  start() {
    this.started = Date.now();
    current = this;
    listen();
    if (!this.verbose || !this.terminal) return;
    this.heading();
    this.timer = setInterval(() => this.show(false), kIntervalMs);
    this.timer.unref();
  }

  // The file's name and place among the files, once. As in xz, standard input read alone gets
  // none. (A file of that name read alone loses it too, where xz tells the two apart.) A count
  // of 0 is one not known in advance, with names read from a list: the place is then shown
  // alone.
  heading() {
    if (this.headingShown) return;
    this.headingShown = true;
    if (this.count !== 1 || this.name !== kStdinName) {
      this.output.write(`${formatFileHeading(this.name, this.position, this.count)}\n`);
    }
  }

  // A signal asked for the progress.
  signalled() {
    if (this.timer !== null) {
      this.show(false);
      return;
    }
    this.heading();
    this.output.write(`${formatProgressLine(this.state(false))}\n`);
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
    if (current === this) current = null;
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
