// The command line's files: opening the input and checking whether it may be processed at all,
// creating the output, copying the input's metadata onto it, removing the input once the output
// is complete, and removing a partial output when a signal ends the process.
'use strict';

const fs = require('node:fs');
const fsp = require('node:fs/promises');
const { promisify } = require('node:util');
const { inputRefusal, systemMessage } = require('./files');

const READ_CHUNK = 1024 * 1024;

// The descriptor calls in promise form. Plain descriptors, not FileHandles: a FileHandle's
// close() waits for the streams made from it, which end only when they close it themselves.
const fdCalls = Object.fromEntries(
  ['open', 'close', 'fchown', 'fchmod', 'futimes', 'fsync'].map((name) => [name, promisify(fs[name])]),
);

// Streams over descriptors that this file opens and closes itself. A destroyed fs stream closes
// its descriptor even with autoClose off, so their close is replaced by nothing: the descriptor
// stays valid for the metadata calls and is closed exactly once, by its owner.
const keepOpen = (fd, callback) => callback();

function fileReader(fd) {
  return fs.createReadStream(null, { fd, highWaterMark: READ_CHUNK, autoClose: false,
    fs: { read: fs.read, close: keepOpen } });
}

function fileWriter(fd) {
  return fs.createWriteStream(null, { fd, autoClose: false,
    fs: { write: fs.write, writev: fs.writev, close: keepOpen } });
}

// Gives the output the input's owner where allowed, its permission bits and its times. When
// the group cannot be copied, group and others get only what both had, so no one gains access.
async function copyMetadata(fd, stats) {
  await fdCalls.fchown(fd, stats.uid, -1).catch(() => {});
  let mode = stats.mode & 0o777;
  try {
    await fdCalls.fchown(fd, -1, stats.gid);
  } catch {
    const shared = ((stats.mode & 0o070) >> 3) & (stats.mode & 0o007);
    mode = (stats.mode & 0o700) | (shared << 3) | shared;
  }
  await fdCalls.fchmod(fd, mode);
  await fdCalls.futimes(fd, stats.atimeMs / 1000, stats.mtimeMs / 1000);
}

// Opens the input `name` if the rules allow it: { fd, stats }, or null once the reason not to
// has been reported through `messages`.
async function openInput(name, rules, messages) {
  let linkStats;
  let stats;
  try {
    linkStats = await fsp.lstat(name);
    stats = linkStats.isSymbolicLink() ? await fsp.stat(name) : linkStats;
  } catch (error) {
    messages.error(`${name}: ${systemMessage(error)}`);
    return null;
  }
  const refusal = inputRefusal(linkStats, stats, rules);
  if (refusal !== null) {
    messages.warning(`${name}: ${refusal}`);
    return null;
  }
  try {
    return { fd: await fdCalls.open(name, 'r'), stats };
  } catch (error) {
    messages.error(`${name}: ${systemMessage(error)}`);
    return null;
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
      await fsp.unlink(target);
    } catch (error) {
      if (error.code !== 'ENOENT') {
        messages.error(`${target}: Cannot remove: ${systemMessage(error)}`);
        return null;
      }
    }
  }
  try {
    const { O_WRONLY, O_CREAT, O_EXCL } = fs.constants;
    const fd = await fdCalls.open(target, O_WRONLY | O_CREAT | O_EXCL, 0o600);
    pendingOutput = target;
    return fd;
  } catch (error) {
    messages.error(`${target}: ${systemMessage(error)}`);
    return null;
  }
}

// Completes the output `fd` at `target` after coding: `failure` is the coding's error message or
// null. On success the input's metadata is copied and, when the input is to go, the data is
// flushed to disk first. On any failure the output is removed and the message reported. Returns
// whether the output is complete.
async function finishOutput(fd, target, stats, { failure, durable }, messages) {
  if (failure === null) {
    try {
      await copyMetadata(fd, stats);
      if (durable) await fdCalls.fsync(fd);
    } catch (error) {
      failure = `${target}: ${systemMessage(error)}`;
    }
  }
  try {
    await fdCalls.close(fd);
  } catch (error) {
    failure = failure || `${target}: ${systemMessage(error)}`;
  }
  if (failure !== null) await fsp.unlink(target).catch(() => {});
  pendingOutput = null;
  if (failure !== null) {
    messages.error(failure);
    return false;
  }
  return true;
}

// Removes the input once its output is complete.
async function removeInput(name, messages) {
  try {
    await fsp.unlink(name);
  } catch (error) {
    messages.error(`${name}: Cannot remove: ${systemMessage(error)}`);
  }
}

const CLEANUP_SIGNALS = ['SIGINT', 'SIGTERM'];

// On SIGINT or SIGTERM, the partial output goes before the process does. Returns the function
// that takes the handlers away again.
function removeOutputOnSignals() {
  const onSignal = (signal) => {
    if (pendingOutput !== null) {
      try {
        fs.unlinkSync(pendingOutput);
      } catch {
        // Already gone, or never created; nothing else to clean.
      }
    }
    for (const name of CLEANUP_SIGNALS) process.removeListener(name, onSignal);
    process.kill(process.pid, signal);
  };
  for (const name of CLEANUP_SIGNALS) process.on(name, onSignal);
  return () => {
    for (const name of CLEANUP_SIGNALS) process.removeListener(name, onSignal);
  };
}

module.exports = {
  fdCalls, fileReader, fileWriter, openInput, createOutput, finishOutput, removeInput,
  removeOutputOnSignals,
};
