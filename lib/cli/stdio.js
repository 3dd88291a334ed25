// The command's standard input, output and error as plain descriptors: fds 0, 1 and 2 are read
// and written with fs calls, or an anonymous pipe through a stream over a descriptor of its own.
// Node's process.stdin and process.stdout open a pipe or a socket as a net.Socket over the
// descriptor itself, which switches it to non-blocking with an ioctl that seccomp sandboxes
// (such as man-db's) refuse; where that happens to a pipe's own stream, plain reads and writes
// take over, and they work wherever xz works.
'use strict';

const fs = require('node:fs');
const { promisify } = require('node:util');

const kStdin = 0;
const kStdout = 1;
const kStderr = 2;
// Reads of standard input fill a buffer of this size in turn, each read into its unused rest.
const kReadBuffer = 1024 * 1024;
// A read is not begun in less room than this; a fresh buffer is taken instead.
const kReadMin = 64 * 1024;
// A descriptor that a parent left non-blocking answers EAGAIN while it is full or empty. There
// is no way to wait for it to become ready without making it a socket, so the call is retried
// after a pause that grows from the first to the last of these.
const kRetryFirstMs = 1;
const kRetryLastMs = 16;

// A pause for a synchronous retry: Atomics.wait sleeps without spinning.
const sleeper = new Int32Array(new SharedArrayBuffer(4));

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

const readFd = promisify(fs.read);
const writeFd = promisify(fs.write);

// Whether `fd` is a terminal. Only a character device can be one, and fstat tells that without
// loading the terminal module, which most runs never need.
function isTerminal(fd) {
  try {
    if (!fs.fstatSync(fd).isCharacterDevice()) return false;
  } catch {
    return false;
  }
  return require('node:tty').isatty(fd);
}

// Whether `fd` is an anonymous pipe (a shell's `|`); false where this cannot be told.
function isAnonymousPipe(fd) {
  try {
    return fs.readlinkSync(`/proc/self/fd/${fd}`).startsWith('pipe:');
  } catch {
    return false;
  }
}

// A non-blocking descriptor of its own for reading or writing what `fd` is open on, opened anew
// through /proc, so that `fd` itself, shared with others (the shell, a command run after this
// one), stays as it was; null on other systems than Linux, or where the open fails (as in a
// sandbox that refuses it).
function reopenNonBlocking(fd, writing) {
  if (process.platform !== 'linux') return null;
  const { O_RDONLY, O_WRONLY, O_NONBLOCK, O_NOCTTY } = fs.constants;
  try {
    return fs.openSync(`/proc/self/fd/${fd}`, (writing ? O_WRONLY : O_RDONLY) | O_NONBLOCK |
      O_NOCTTY);
  } catch {
    return null;
  }
}

// A stream of its own over the anonymous pipe at `fd` (a shell's `|`), for reading or for
// writing, or null where there is none to be had: on other systems than Linux, for anything but
// a pipe, or where the stream cannot be made. Its reads and writes wait in the event loop,
// where those of the descriptor itself each hold a worker-pool thread for as long as the other
// end pleases, so that one blocked read could hold up every write while the pool has one
// thread. The pipe is opened anew (reopenNonBlocking), since the stream makes its descriptor
// non-blocking. A named pipe is not read this way: one that was opened anew once every writer
// had gone would never report its end.
function pipeStream(fd, writing) {
  if (!isAnonymousPipe(fd) && !(writing && isFifo(fd))) return null;
  const own = reopenNonBlocking(fd, writing);
  if (own === null) return null;
  try {
    const stream = new (require('node:net').Socket)({ fd: own, readable: !writing,
      writable: writing });
    // Failures reach the caller of each write, or the reader of the chunks.
    if (writing) stream.on('error', () => {});
    return stream;
  } catch {
    fs.closeSync(own);
    return null;
  }
}

function isFifo(fd) {
  try {
    return fs.fstatSync(fd).isFIFO();
  } catch {
    return false;
  }
}

// The writes of a DescriptorOutput on the worker pool, in turn.
class PoolWriter {
  constructor(fd) {
    this.fd = fd;
  }

  async write(bytes) {
    let retryMs = kRetryFirstMs;
    for (let at = 0; at < bytes.length;) {
      try {
        at += (await writeFd(this.fd, bytes, at, bytes.length - at, null)).bytesWritten;
        retryMs = kRetryFirstMs;
      } catch (error) {
        if (error.code !== 'EAGAIN') throw error;
        await pause(retryMs);
        retryMs = Math.min(retryMs * 2, kRetryLastMs);
      }
    }
  }
}

// The writes of a DescriptorOutput through a pipe's own stream (pipeStream).
class StreamWriter {
  constructor(stream) {
    this.stream = stream;
  }

  write(bytes) {
    return new Promise((resolve, reject) => {
      this.stream.write(bytes, (error) => (error ? reject(error) : resolve()));
    });
  }
}

// Writes to a descriptor: every byte of each write goes out (a pipe may take part of it), in
// the order the writes were made.
class DescriptorOutput {
  constructor(fd) {
    this.fd = fd;
    // The bytes handed to write() and not yet written.
    this.pending = 0;
    this.queue = Promise.resolve();
    this.direct = null;
    this.writer = null;
  }

  // Whether writes had better be made at once on this thread: those to a regular file or to a
  // device such as /dev/null return soon. A pipe's wait for its reader has no end, and neither
  // has a terminal's while it is stopped (^S) or nobody reads it; a write that waits on this
  // thread would keep a signal's handler from running until then.
  get synchronous() {
    if (this.direct === null) {
      try {
        const stats = fs.fstatSync(this.fd);
        this.direct = stats.isFile() || (stats.isCharacterDevice() && !isTerminal(this.fd));
      } catch {
        this.direct = false;
      }
    }
    return this.direct;
  }

  // Writes `data` (a Buffer, a typed array or text) while the event loop runs, so that a slow
  // reader holds up nothing else: through a pipe's own stream where there is one, otherwise on
  // the worker pool. The promise rejects with the system error.
  write(data) {
    const bytes = typeof data === 'string' ? Buffer.from(data) : data;
    if (this.writer === null) this.writer = writerFor(this.fd);
    this.pending += bytes.length;
    const written = this.queue.then(() => this.writer.write(bytes));
    const settled = () => { this.pending -= bytes.length; };
    this.queue = written.then(settled, settled);
    return written;
  }

  // Writes `data` at once on this thread, as messages are written: they are short, and each
  // must be out before the process can end. Throws the system error.
  writeSync(data) {
    const bytes = typeof data === 'string' ? Buffer.from(data) : data;
    let retryMs = kRetryFirstMs;
    for (let at = 0; at < bytes.length;) {
      try {
        at += fs.writeSync(this.fd, bytes, at, bytes.length - at, null);
        retryMs = kRetryFirstMs;
      } catch (error) {
        if (error.code !== 'EAGAIN') throw error;
        Atomics.wait(sleeper, 0, 0, retryMs);
        retryMs = Math.min(retryMs * 2, kRetryLastMs);
      }
    }
  }

  // Resolves once every write made so far is done, whatever its outcome.
  drained() {
    return this.queue;
  }
}

// The writer of a descriptor's writes that wait.
function writerFor(fd) {
  const stream = pipeStream(fd, true);
  return stream === null ? new PoolWriter(fd) : new StreamWriter(stream);
}

// Standard error as the messages and the progress line use it. A message that cannot be
// written is lost, as xz loses it: there is nowhere left to report it. Messages to a file go
// out at once. To a terminal or a pipe, a message goes out at once too where it can be written
// without waiting (through a non-blocking descriptor of its own, reopenNonBlocking), so that it keeps its place
// among what the command writes at once to standard output on the same terminal, as xz's do;
// what cannot be written so goes out in turn while the event loop runs, since either may take
// none of it for as long as it pleases, and the process does not end before it is out unless a
// signal ends it.
class MessageOutput {
  constructor(fd) {
    this.fd = fd;
    this.output = new DescriptorOutput(fd);
    this.own = undefined;
  }

  write(text) {
    if (this.output.synchronous) return this.writeSync(text);
    let bytes = typeof text === 'string' ? Buffer.from(text) : text;
    // Nothing may overtake a message that is still on its way out.
    if (this.output.pending === 0) {
      if (this.own === undefined) {
        this.own = isTerminal(this.fd) || isAnonymousPipe(this.fd)
          ? reopenNonBlocking(this.fd, true) : null;
      }
      if (this.own !== null) {
        let at = 0;
        try {
          while (at < bytes.length) at += fs.writeSync(this.own, bytes, at, bytes.length - at);
          return true;
        } catch (error) {
          if (error.code !== 'EAGAIN') return true;
        }
        bytes = bytes.subarray(at);
      }
    }
    this.output.write(bytes).catch(() => {});
    return true;
  }

  // Writes `text` at once whatever the descriptor, for the last words of a process that is
  // exiting, when nothing written later would go out.
  writeSync(text) {
    try {
      this.output.writeSync(text);
    } catch {
      // Nothing to do: see above.
    }
    return true;
  }
}

// Whether standard input was closed when the process started. Node opens /dev/null for reading
// and writing in place of a closed fd 0, 1 or 2, so that such a descriptor reads as empty and
// takes every write; xz instead reports a closed standard input as a read error. Linux shows
// the access mode in /proc/self/fdinfo: a shell's `< /dev/null` and a Node parent's 'ignore'
// open it read-only, so a read-write /dev/null at fd 0 is taken for one that was closed. A
// parent that opens it read-write on purpose (a shell's `<>`, Python's DEVNULL) gets the same
// answer, for an input that holds nothing anyway. Standard output gets no such test: Node's
// 'ignore' and Python's DEVNULL give fds 1 and 2 a read-write /dev/null too, and a run that
// writes its output there must go on succeeding. Where this cannot be told, the answer is no.
function stdinClosedAtStart() {
  try {
    const stats = fs.fstatSync(kStdin);
    if (!stats.isCharacterDevice() || stats.rdev !== fs.statSync('/dev/null').rdev) return false;
    const info = fs.readFileSync(`/proc/self/fdinfo/${kStdin}`, 'latin1');
    const flags = /^flags:\s*([0-7]+)$/m.exec(info);
    const { O_RDONLY, O_WRONLY, O_RDWR } = fs.constants;
    return flags !== null && (parseInt(flags[1], 8) & (O_RDONLY | O_WRONLY | O_RDWR)) === O_RDWR;
  } catch {
    return false;
  }
}

// The system error of a read or write of a descriptor that is not open.
function badDescriptor(syscall) {
  const error = new Error(`EBADF: bad file descriptor, ${syscall}`);
  return Object.assign(error, { errno: -require('node:os').constants.errno.EBADF, code: 'EBADF',
    syscall });
}

// The chunks of standard input: a closed one fails at its first read, as xz's does. A pipe is
// read through a stream of its own (pipeStream), and a terminal through a non-blocking
// descriptor of its own on this thread, where a read returns at once and is tried again after
// a pause while nothing was typed: a read that waited for the typist on the worker pool would
// hold up every write there meanwhile, the messages to the same terminal among them.
async function* stdinChunks() {
  if (stdinClosedAtStart()) throw badDescriptor('read');
  const stream = pipeStream(kStdin, false);
  if (stream !== null) {
    try {
      yield* stream;
    } finally {
      stream.destroy();
    }
    return;
  }
  const terminal = isTerminal(kStdin) ? reopenNonBlocking(kStdin, false) : null;
  if (terminal !== null) {
    try {
      yield* chunksOf(async (buffer, offset, length) =>
        fs.readSync(terminal, buffer, offset, length, null));
    } finally {
      fs.closeSync(terminal);
    }
    return;
  }
  yield* descriptorChunks(kStdin);
}

// The chunks read from `fd` until its end, each a view that is never written again.
function descriptorChunks(fd) {
  return chunksOf(async (buffer, offset, length) =>
    (await readFd(fd, buffer, offset, length, null)).bytesRead);
}

// The chunks that `read(buffer, offset, length)` gives until it resolves to 0, each a view that
// is never written again. A read that fails with EAGAIN is made again after a pause.
async function* chunksOf(read) {
  let buffer = Buffer.allocUnsafe(kReadBuffer);
  let used = 0;
  let retryMs = kRetryFirstMs;
  for (;;) {
    if (buffer.length - used < kReadMin) {
      buffer = Buffer.allocUnsafe(kReadBuffer);
      used = 0;
    }
    let count;
    try {
      count = await read(buffer, used, buffer.length - used);
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
      await pause(retryMs);
      retryMs = Math.min(retryMs * 2, kRetryLastMs);
      continue;
    }
    retryMs = kRetryFirstMs;
    if (count === 0) return;
    yield buffer.subarray(used, used + count);
    used += count;
  }
}

// The io object that main() takes, over the process's own descriptors, with the fields of
// `rest` besides. Whether each descriptor is a terminal is looked up when first asked.
function standardStreams(rest = {}) {
  const terminal = new Map();
  const isTerminalFd = (fd) => {
    if (!terminal.has(fd)) terminal.set(fd, isTerminal(fd));
    return terminal.get(fd);
  };
  return {
    ...rest,
    stdin: stdinChunks,
    stdout: new DescriptorOutput(kStdout),
    stderr: new MessageOutput(kStderr),
    get stdinIsTerminal() { return isTerminalFd(kStdin); },
    get stdoutIsTerminal() { return isTerminalFd(kStdout); },
    get stderrIsTerminal() { return isTerminalFd(kStderr); },
  };
}

module.exports = { DescriptorOutput, MessageOutput, descriptorChunks, isTerminal, standardStreams };
