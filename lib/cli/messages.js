// The command line's messages and its exit status: every error and warning the tool prints goes
// through here, with the program's name, so that one place decides what is shown and what the
// process finally returns.
'use strict';

const { systemMessage } = require('./files');

const EXIT_SUCCESS = 0;
const EXIT_ERROR = 1;
const EXIT_WARNING = 2;

// xz's levels of verbosity: -q lowers the level from the default, -v raises it.
const V_ERROR = 1;
const V_WARNING = 2;

// Prints messages with the program's name and keeps the exit status: an error outranks a warning.
// -q hides warnings and notes, -qq errors too; the exit status is kept either way. With -Q a
// warning leaves the exit status alone.
class Messages {
  constructor(stderr, { quietness = 0, verbosity = 0, noWarn = false } = {}) {
    this.stderr = stderr;
    this.level = V_WARNING - quietness + verbosity;
    this.noWarn = noWarn;
    this.status = EXIT_SUCCESS;
  }

  show(text, level) {
    if (this.level >= level) this.stderr.write(`kelvarin: ${text}\n`);
  }

  error(text) {
    this.status = EXIT_ERROR;
    this.show(text, V_ERROR);
  }

  warning(text) {
    if (this.status === EXIT_SUCCESS && !this.noWarn) this.status = EXIT_WARNING;
    this.show(text, V_WARNING);
  }

  // A notice at the level of warnings that does not change the exit status, such as fewer
  // threads than asked for.
  note(text) {
    this.show(text, V_WARNING);
  }

  // An error that ends the run: each line is printed, and the status is an error's.
  fatal(lines) {
    for (const line of lines) this.error(line);
  }

  // The pointer to --help that follows a usage error.
  tryHelp() {
    if (this.level >= V_ERROR) {
      this.stderr.write("kelvarin: Try `kelvarin --help' for more information.\n");
    }
  }
}

// System errors that can strike in the middle of coding, besides those that name a syscall.
const SYSTEM_CODES = new Set(['ENOSPC', 'EIO', 'EPIPE', 'EDQUOT', 'EFBIG']);

// The message for an error met while coding: liblzma's verdicts and system errors in xz's words.
function codingMessage(error) {
  if (error.syscall !== undefined || SYSTEM_CODES.has(error.code)) {
    const side = { read: 'Read error: ', write: 'Write error: ' }[error.kelvarinSide] || '';
    return `${side}${systemMessage(error)}`;
  }
  return error.message;
}

// The messages for a coding error under `name`: xz's words, and for a memory usage limit the
// line that names the memory needed where it is known.
function reportCodingError(messages, name, error) {
  messages.error(`${name}: ${codingMessage(error)}`);
  if (error.detail !== undefined) messages.error(error.detail);
}

module.exports = { Messages, reportCodingError, EXIT_ERROR };
