// The command line's files: opening the input and checking whether it may be processed at all,
// creating the output and writing it (with holes for long runs of zeros), copying the input's
// metadata onto it, removing the input once the output is complete, and removing a partial
// output when a signal ends the process. fs.promises is reached at each use rather than loaded
// with this module, since most runs never need it.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { promisify } = require('node:util');
const { systemMessage, nameBytes } = require('./files');
const { descriptorChunks } = require('./stdio');

// Standard output may have this many bytes on their way out before coding waits for them.
const kStdoutAhead = 4 * 1024 * 1024;
// Output blocks of this many zero bytes, at a multiple of it, become holes in a sparse file.
const kSparseBlock = 4096;
const kZeroBlock = Buffer.alloc(kSparseBlock);

// The descriptor calls in promise form. Plain descriptors, not FileHandles: a FileHandle's
// close() waits for the streams made from it, which end only when they close it themselves.
const fdCalls = Object.fromEntries(
  ['open', 'close', 'fstat', 'fchown', 'fchmod', 'futimes', 'fsync'].map((name) =>
    [name, promisify(fs[name])]),
);

// Tags an error with the side of the coding it came from, for the message that reports it.
function markSide(error, side) {
  if (error && typeof error === 'object' && error.kelvarinSide === undefined) {
    error.kelvarinSide = side;
  }
  return error;
}

// The input's chunks, read from a descriptor that its owner closes, with read errors tagged.
function fileReader(fd) {
  return readerOf(descriptorChunks(fd));
}

// Tags the read errors of an async iterable of chunks, such as standard input's.
async function* readerOf(chunks) {
  try {
    yield* chunks;
  } catch (error) {
    throw markSide(error, 'read');
  }
}

// The fields of an fstat that the tool decides by, with the device and inode as BigInts so that
// none is rounded.
function fileInfo(stats) {
  return {
    dev: stats.dev,
    ino: stats.ino,
    mode: Number(stats.mode),
    nlink: Number(stats.nlink),
    uid: Number(stats.uid),
    gid: Number(stats.gid),
    size: Number(stats.size),
    atimeNs: stats.atimeNs,
    mtimeNs: stats.mtimeNs,
    isFile: stats.isFile(),
    isDirectory: stats.isDirectory(),
  };
}

const kNsPerSecond = 1000000000n;
const kNsPerMicrosecond = 1000n;

// The time `ns` (nanoseconds since the epoch, a BigInt) in the form fs.futimes takes, such that
// the file gets it to the microsecond, and as near to the nanosecond as the runtime allows.
// Node hands libuv seconds as a double, which near 2^31 seconds falls only within 240 ns of a
// given time, and a time's nearest double can fall short of its microsecond. libuv makes a
// timespec of it, truncating towards zero; the libuv of Node 20 and 22 then drops the
// nanoseconds below the microsecond (towards the second above, before 1970), while that of
// Node 24 keeps them (`keepsNanoseconds`). So the double chosen is the one nearest to the time
// of those near it whose timespec falls in the time's microsecond, with the runtime's
// conversion. It is passed as its text: Node replaces a number below zero by the present time,
// and takes a numeric string as it is.
function timeToSet(ns, keepsNanoseconds) {
  const micro = floorMicro(ns);
  const nearest = Number(decimalSeconds(ns));
  // Where the microseconds are truncated towards zero, a time before 1970 that is not on its
  // microsecond is reached only from the microsecond below.
  const start = keepsNanoseconds || ns >= 0n ? nearest : Number(decimalSeconds(micro - 500n));
  let best = null;
  let bestDistance = 0n;
  for (const candidate of neighbours(start, 8)) {
    const set = libuvTimespec(candidate, !keepsNanoseconds);
    if (floorMicro(set) !== micro) continue;
    const distance = set > ns ? set - ns : ns - set;
    if (best === null || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return String(best === null ? nearest : best);
}

// Whether the runtime sets file times below the microsecond: found from the first output whose
// times are set, by a time that is not on its microsecond, and kept for the process.
let keepsNanoseconds = null;

// Sets the times of `info` (atimeNs, mtimeNs) on `fd` through `calls`.
async function setTimes(fd, info, calls) {
  const times = (keeps) => [timeToSet(info.atimeNs, keeps), timeToSet(info.mtimeNs, keeps)];
  if (keepsNanoseconds !== null) {
    await calls.futimes(fd, ...times(keepsNanoseconds));
    return;
  }
  const probe = (info.mtimeNs / kNsPerSecond) * kNsPerSecond + 500n;
  await calls.futimes(fd, timeToSet(info.atimeNs, false), timeToSet(probe, false));
  const set = await calls.fstat(fd, { bigint: true });
  keepsNanoseconds = set.mtimeNs % kNsPerMicrosecond !== 0n;
  await calls.futimes(fd, ...times(keepsNanoseconds));
}

// `ns` less its part below the microsecond, rounded towards minus infinity.
function floorMicro(ns) {
  return ns - (((ns % kNsPerMicrosecond) + kNsPerMicrosecond) % kNsPerMicrosecond);
}

// The decimal text of `ns` nanoseconds in seconds.
function decimalSeconds(ns) {
  const sign = ns < 0n ? '-' : '';
  const size = ns < 0n ? -ns : ns;
  return `${sign}${size / kNsPerSecond}.${String(size % kNsPerSecond).padStart(9, '0')}`;
}

// The nanoseconds since the epoch of the timespec that libuv makes of `time` seconds, with or
// without its truncation to whole microseconds: C's conversions truncate towards zero, and its
// remainder takes the dividend's sign, as JavaScript's does.
function libuvTimespec(time, truncate) {
  let seconds = Math.trunc(time);
  let nanos = Math.trunc((time - seconds) * 1e9);
  if (truncate) nanos -= nanos % 1000;
  if (nanos < 0) {
    nanos += 1e9;
    seconds -= 1;
  }
  return BigInt(seconds) * kNsPerSecond + BigInt(nanos);
}

// `value` and the `count` doubles on either side of it.
function neighbours(value, count) {
  const float = new Float64Array(1);
  const bits = new BigInt64Array(float.buffer);
  const step = (from, by) => {
    float[0] = from;
    // Stepping the bits of a double moves away from zero when they grow, and its sign decides
    // which way that is; zero itself steps to the smallest double of either sign.
    if (from === 0) return by > 0 ? Number.MIN_VALUE : -Number.MIN_VALUE;
    bits[0] += BigInt((from > 0) === (by > 0) ? 1 : -1);
    return float[0];
  };
  const values = [value];
  for (let i = 0, up = value, down = value; i < count; i++) {
    up = step(up, 1);
    down = step(down, -1);
    values.push(up, down);
  }
  return values;
}

const kSetUid = 0o4000;
const kSetGid = 0o2000;
const kSticky = 0o1000;

// Opens the input `name` once and decides from that descriptor whether it may be processed:
// { fd, info }, or null once the reason not to has been reported through `messages`.
// `regularOnly` (no -c or -t) accepts regular files alone; `removesInput` adds the rules for a
// file that will be removed. Symbolic links are followed only with -c, -t or -f.
//
// Where only regular files are accepted, the file is opened with O_NONBLOCK, so that opening a
// named pipe or a device cannot block before fstat refuses it. Node has no fcntl to clear the
// flag again, and none is needed: O_NONBLOCK does not change reads of regular files, which never
// wait, and anything else is refused. Where special files are accepted, the flag is left out,
// so that a pipe's reads wait for data as they should.
async function openInput(name, { regularOnly, followLinks, force, removesInput }, messages) {
  const { O_RDONLY, O_NOCTTY, O_NOFOLLOW, O_NONBLOCK } = fs.constants;
  const flags = O_RDONLY | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW) | (regularOnly ? O_NONBLOCK : 0);
  let fd;
  try {
    fd = await fdCalls.open(nameBytes(name), flags);
  } catch (error) {
    // O_NOFOLLOW fails with ELOOP at a symbolic link, and so does a loop of links on the way.
    if (error.code === 'ELOOP' && !followLinks && await isSymbolicLink(name)) {
      messages.warning(`${name}: Is a symbolic link, skipping`);
    } else {
      messages.error(`${name}: ${systemMessage(error)}`);
    }
    return null;
  }
  let info;
  try {
    info = fileInfo(await fdCalls.fstat(fd, { bigint: true }));
  } catch (error) {
    messages.error(`${name}: ${systemMessage(error)}`);
    await fdCalls.close(fd);
    return null;
  }
  const refusal = inputRefusal(info, { regularOnly, force, removesInput });
  if (refusal !== null) {
    messages.warning(`${name}: ${refusal}`);
    await fdCalls.close(fd);
    return null;
  }
  return { fd, info };
}

async function isSymbolicLink(name) {
  try {
    return (await fs.promises.lstat(nameBytes(name))).isSymbolicLink();
  } catch {
    return false;
  }
}

// Why an opened input is skipped, or null. A file that will be removed must not carry special
// permission bits or other names, which its compressed copy could not keep.
function inputRefusal(info, { regularOnly, force, removesInput }) {
  if (info.isDirectory) return 'Is a directory, skipping';
  if (regularOnly && !info.isFile) return 'Not a regular file, skipping';
  if (regularOnly && removesInput && !force) {
    if (info.mode & (kSetUid | kSetGid)) return 'File has setuid or setgid bit set, skipping';
    if (info.mode & kSticky) return 'File has sticky bit set, skipping';
    if (info.nlink > 1) return 'Input file has more than one hard link, skipping';
  }
  return null;
}

// Writes the output file at its descriptor. With `sparse`, aligned blocks of zeros are skipped
// over instead of written, and the file gets its full length at the end.
class FileSink {
  constructor(fd, sparse) {
    this.fd = fd;
    this.sparse = sparse;
    this.position = 0;
  }

  write(view) {
    const base = this.position;
    try {
      let runStart = 0;
      if (this.sparse) {
        for (let at = 0; at < view.length;) {
          const end = Math.min(at + kSparseBlock - ((base + at) % kSparseBlock), view.length);
          if (end - at === kSparseBlock && view.subarray(at, end).equals(kZeroBlock)) {
            this.writeRange(view, runStart, at, base + runStart);
            runStart = end;
          }
          at = end;
        }
      }
      this.writeRange(view, runStart, view.length, base + runStart);
    } catch (error) {
      throw markSide(error, 'write');
    }
    this.position = base + view.length;
  }

  writeRange(view, from, to, offset) {
    while (from < to) {
      const written = fs.writeSync(this.fd, view, from, to - from, offset);
      from += written;
      offset += written;
    }
  }

  // Nothing of a view is held after write() returns.
  held() {
    return 0;
  }

  async finish() {
    // A hole at the end still counts in the file's length.
    if (this.sparse && (await fdCalls.fstat(this.fd)).size < this.position) {
      try {
        fs.ftruncateSync(this.fd, this.position);
      } catch (error) {
        throw markSide(error, 'write');
      }
    }
  }
}

// Writes to standard output (a DescriptorOutput). A file or a device is written at once, so
// that the coder can write its next window into the same Buffer. A pipe is written on the
// worker pool, and a write returns at once while little is on its way out, so that coding goes
// on meanwhile; past that, it returns the promise of its end. The first failure is kept: every
// later write, and the finish, throw it.
class StdoutSink {
  constructor(output) {
    this.output = output;
    this.failure = null;
  }

  write(view) {
    if (this.failure !== null) throw this.failure;
    if (this.output.synchronous) {
      try {
        this.output.writeSync(view);
      } catch (error) {
        this.failure = markSide(error, 'write');
        throw this.failure;
      }
      return undefined;
    }
    const written = this.output.write(view).catch((error) => {
      if (this.failure === null) this.failure = markSide(error, 'write');
    });
    if (this.output.pending <= kStdoutAhead) return undefined;
    return written.then(() => {
      if (this.failure !== null) throw this.failure;
    });
  }

  // The views handed to write() stay in use until they are written.
  held() {
    return this.output.pending;
  }

  async finish() {
    await this.output.drained();
    if (this.failure !== null) throw this.failure;
  }
}

// The partial output that a signal must remove, while one is being written.
let pendingOutput = null;

// Creates the output `target` for writing: its descriptor, or null once the failure has been
// reported. It is created exclusively, so nothing existing is overwritten unless `force` removed
// it first.
async function createOutput(target, force, messages) {
  if (force) {
    try {
      await fs.promises.unlink(nameBytes(target));
    } catch (error) {
      if (error.code !== 'ENOENT') {
        messages.error(`${target}: Cannot remove: ${systemMessage(error)}`);
        return null;
      }
    }
  }
  try {
    const { O_WRONLY, O_CREAT, O_EXCL, O_NOCTTY } = fs.constants;
    const fd = await fdCalls.open(nameBytes(target), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0o600);
    pendingOutput = target;
    return fd;
  } catch (error) {
    messages.error(`${target}: ${systemMessage(error)}`);
    return null;
  }
}

// Gives the output the input's owner where allowed, its permission bits and its times. When
// the group cannot be copied, group and others get only what both had, so no one gains access;
// the setuid, setgid and sticky bits are never copied. A failure is a warning, as the data is
// complete; only the owner's is kept quiet unless running as root, where it should work.
async function copyMetadata(fd, target, info, messages, calls = fdCalls) {
  try {
    await calls.fchown(fd, info.uid, -1);
  } catch (error) {
    if (process.geteuid && process.geteuid() === 0) {
      messages.warning(`${target}: Cannot set the file owner: ${systemMessage(error)}`);
    }
  }
  let mode = info.mode & 0o777;
  const own = await calls.fstat(fd);
  if (own.gid !== info.gid) {
    try {
      await calls.fchown(fd, -1, info.gid);
    } catch (error) {
      messages.warning(`${target}: Cannot set the file group: ${systemMessage(error)}`);
      const shared = ((info.mode & 0o070) >> 3) & (info.mode & 0o007);
      mode = (info.mode & 0o700) | (shared << 3) | shared;
    }
  }
  try {
    await calls.fchmod(fd, mode);
  } catch (error) {
    messages.warning(`${target}: Cannot set the file permissions: ${systemMessage(error)}`);
  }
  // The times matter least; like xz, a failure to set them goes unreported.
  await setTimes(fd, info, calls).catch(() => {});
}

// Flushes the directory that holds `file`, so that the new name is on disk too.
async function syncDirectory(file) {
  let fd;
  try {
    fd = await fdCalls.open(nameBytes(path.dirname(file)), fs.constants.O_RDONLY | fs.constants.O_DIRECTORY);
    await fdCalls.fsync(fd);
  } catch {
    // Some file systems cannot flush a directory; the file's own data is on disk regardless.
  } finally {
    if (fd !== undefined) await fdCalls.close(fd).catch(() => {});
  }
}

// Completes the output `fd` at `target` after coding; `failed` says whether the coding failed
// (and has been or will be reported by the caller). On success the input's metadata is copied
// and, when the input is to go, the data and the new name are flushed to disk first. On any
// failure the output is removed. Returns whether the output is complete.
async function finishOutput(fd, target, info, { failed, durable }, messages) {
  let failure = failed ? '' : null;
  if (failure === null) {
    await copyMetadata(fd, target, info, messages);
    if (durable) {
      try {
        await fdCalls.fsync(fd);
      } catch (error) {
        failure = `${target}: ${systemMessage(error)}`;
      }
    }
  }
  try {
    await fdCalls.close(fd);
  } catch (error) {
    failure = failure || `${target}: ${systemMessage(error)}`;
  }
  if (failure !== null) await fs.promises.unlink(nameBytes(target)).catch(() => {});
  pendingOutput = null;
  if (failure !== null) {
    if (failure !== '') messages.error(failure);
    return false;
  }
  if (durable) await syncDirectory(target);
  return true;
}

// Removes the input once its output is complete, but only if the name still leads to the file
// that was read: the device and inode must be those of the opened descriptor. With -f the name
// is followed, as it was when opened.
async function removeInput(name, info, force, messages) {
  let now;
  try {
    now = await (force ? fs.promises.stat : fs.promises.lstat)(nameBytes(name), { bigint: true });
  } catch {
    now = null;
  }
  if (now === null || now.dev !== info.dev || now.ino !== info.ino) {
    messages.warning(`${name}: File seems to have been moved, not removing`);
    return;
  }
  try {
    await fs.promises.unlink(nameBytes(name));
  } catch (error) {
    messages.warning(`${name}: Cannot remove: ${systemMessage(error)}`);
  }
}

// The signals after which xz removes its partial output and then dies by the same signal.
const kCleanupSignals = ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGPIPE', 'SIGXCPU', 'SIGXFSZ'];
let onSignal = null;

// Removes the partial output, if any, and ends the process by `signal` with its default action.
function dieBySignal(signal) {
  if (pendingOutput !== null) {
    try {
      fs.unlinkSync(nameBytes(pendingOutput));
    } catch {
      // Already gone, or never created; nothing else to clean.
    }
    pendingOutput = null;
  }
  stopSignalCleanup();
  // Node starts with SIGPIPE ignored. Once the last listener of a signal is removed, the signal
  // has its default action again, which ends the process, whether or not one was listening.
  const none = () => {};
  process.on(signal, none);
  process.removeListener(signal, none);
  process.kill(process.pid, signal);
}

// Until stopSignalCleanup(), the six signals remove the partial output before the process goes.
function startSignalCleanup() {
  onSignal = (signal) => dieBySignal(signal);
  for (const name of kCleanupSignals) process.on(name, onSignal);
}

function stopSignalCleanup() {
  if (onSignal === null) return;
  for (const name of kCleanupSignals) process.removeListener(name, onSignal);
  onSignal = null;
}

module.exports = {
  fdCalls, fileReader, readerOf, openInput, FileSink, StdoutSink, createOutput, copyMetadata,
  finishOutput, removeInput, startSignalCleanup, stopSignalCleanup, dieBySignal,
};
