// Random access into an .xz file: open() reads the index of every stream, and the file's read()
// and createReadStream() then read and decode only the blocks that hold the bytes asked for:
// one block, or a run of small blocks of one stream, at a time, inside a stream formed around
// them (their stream's header, their bytes, an index of their records), several side by side
// but never more than the file's thread count across all its reads. When a run fails, its
// stream is decoded as threads:1 decodes it, from the stream's start, for the same verdict and
// output; that verdict is found once per stream and kept for every later read of the stream.
'use strict';

const fsp = require('node:fs/promises');
const errors = require('../errors');
const { decoderOptions, readArguments, streamRange, fileArgument } = require('../options');
const { readIndexFile } = require('../blocks/block-index');
const { blockList } = require('./block-list');
const format = require('../format/xz');
const { RunPlanner, runInput, decodeRun, decodeBlocks } = require('../blocks/runs');
const { RangeOutput, RangeStream } = require('./random-access-ranges');
const { StreamVerdicts, fileVerdict, readInto } = require('./random-access-verdicts');

const kHeaderSize = format.kStreamHeaderSize;

// The error of a read that is made, or still running, once the file is closed.
function closedError() {
  return errors.invalidState('The file is closed');
}

// A copy of the index records for callers, so that nothing they change reaches the decoders.
function streamCopy(stream) {
  return { ...stream, header: Buffer.from(stream.header), flags: Buffer.from(stream.flags) };
}

// The turns of a file's decoders: at most `count` runs decode at a time, across all the reads
// and streams of the file, and the others wait their turn in order. This bounds the memory of
// any number of concurrent reads by that of `count` runs.
class DecoderTurns {
  constructor(count) {
    this.free = count;
    this.waiting = [];
  }

  // Calls start(release) once a turn is free; release() gives it back. Returns cancel(), which
  // takes a request that has not started out of the queue.
  take(start) {
    const request = { start };
    if (this.free > 0) {
      this.free--;
      start(this.releaser());
    } else {
      this.waiting.push(request);
    }
    return () => {
      const at = this.waiting.indexOf(request);
      if (at !== -1) this.waiting.splice(at, 1);
    };
  }

  releaser() {
    let released = false;
    return () => {
      if (released) return;
      released = true;
      const next = this.waiting.shift();
      if (next === undefined) this.free++;
      else process.nextTick(next.start, this.releaser());
    };
  }
}

// An .xz file opened for random access. Every read runs as one or more tasks: a run of blocks
// of one stream, the range wanted of their decoded bytes, and where those bytes go.
class XzFile {
  #handle;
  #owned;
  #index;
  #table;
  #size;
  #threads;
  #nativeOptions;
  #turns;
  #verdicts;
  #blocks = null;
  #position = 0;
  #closing = null;
  // What close() must end: the cancel functions of reads in flight, and open streams.
  #reads = new Set();
  #streams = new Set();

  constructor(handle, owned, index, settings) {
    this.#handle = handle;
    this.#owned = owned;
    this.#index = index;
    this.#table = index.table;
    this.#threads = settings.threads;
    this.#nativeOptions = settings.native;
    this.#turns = new DecoderTurns(settings.threads);
    this.#verdicts = new StreamVerdicts(handle, settings.native, this.#turns, index.streams);
    this.#size = index.uncompressedSize;
    Object.defineProperties(this, {
      size: { value: this.#size, enumerable: true },
      streams: { value: index.streams.map(streamCopy), enumerable: true },
    });
  }

  // The block records, as a view of the index's typed arrays that makes each record when it is
  // read: an index may list tens of millions of blocks.
  get blocks() {
    if (this.#blocks === null) this.#blocks = blockList(this.#table);
    return this.#blocks;
  }

  // The tasks for the decoded bytes [start, end), end <= size, one at a time: next() returns
  // the next task, or null. A task covers the blocks that hold any of those bytes, and every
  // block of no decoded bytes whose place is in [start, end], ends included, since such a block
  // must be decoded and checked all the same. Consecutive blocks of one stream go into one
  // task as the run planner joins them. A task has the blocks [first, last) of the file, of
  // stream `stream` (from 0), and the part [from, to) of their decoded bytes that is wanted.
  #tasks(start, end) {
    const table = this.#table;
    const count = table.length;
    const streams = this.#index.streams;
    // The first block that ends after `start`, or the blocks of no bytes placed at `start`
    // before it.
    let i = table.findEndAfter(start);
    while (i > 0 && table.uncompressedEnd[i - 1] === start && table.uncompressedSize(i - 1) === 0) {
      i--;
    }
    const wanted = (j) => {
      const offset = table.uncompressedOffset(j);
      return offset < end || (offset === end && table.uncompressedSize(j) === 0);
    };
    return {
      next: () => {
        if (i >= count || !wanted(i)) return null;
        const stream = table.streamOf(i);
        const streamEnd = stream + 1 < streams.length ? table.streamFirst[stream + 1] : count;
        const first = i;
        const compressedOffset = table.compressedOffset(i, stream);
        const uncompressedOffset = table.uncompressedOffset(i);
        // Blocks start on four-byte boundaries of the file, so a block's bytes end where its
        // unpadded bytes end, rounded up to four.
        const compressedEnd = (j) => format.ceil4(table.unpaddedEnd[j]);
        const planner = new RunPlanner();
        do {
          planner.add(compressedEnd(i) - (i === first ? compressedOffset : compressedEnd(i - 1)),
            table.uncompressedSize(i));
          i++;
        } while (i < streamEnd && wanted(i) && planner.fits(
          compressedEnd(i) - compressedEnd(i - 1), table.uncompressedSize(i)));
        const size = table.uncompressedEnd[i - 1] - uncompressedOffset;
        return {
          stream,
          first,
          last: i,
          compressedOffset,
          totalSize: compressedEnd(i - 1) - compressedOffset,
          uncompressedOffset,
          uncompressedSize: size,
          from: Math.max(start - uncompressedOffset, 0),
          to: Math.max(Math.min(end - uncompressedOffset, size), 0),
        };
      },
    };
  }

  // The input of a task's decoder, in memory of its own that only its decoder sees (runInput),
  // with the blocks' bytes as they are in the file.
  async #taskInput(task) {
    const table = this.#table;
    const records = [];
    for (let j = task.first; j < task.last; j++) {
      records.push({
        unpaddedSize: table.unpaddedSize(j, task.stream),
        uncompressedSize: table.uncompressedSize(j),
      });
    }
    const input = runInput(this.#index.streams[task.stream], records, task.totalSize);
    await readInto(this.#handle, input, kHeaderSize, task.totalSize, task.compressedOffset);
    return { input, records };
  }

  // Starts one task once a decoder's turn comes: its input is read, then decoded into
  // `output`, whose decoder may not write more than the records' size. A task that fails gives
  // its turn back and takes threads:1's verdict on its stream (see StreamVerdicts), with its
  // wanted bytes up to that error for an output that owns its Buffer: callback(error, prefix)
  // runs once, on a later tick, unless the returned handle's cancel() comes first.
  #startTask(task, output, callback) {
    let cancelled = false;
    let run = null;
    let verdict = null;
    let release = null;
    const finish = (error, prefix = null) => {
      if (run !== null) run.cancel();
      if (release !== null) release();
      if (!cancelled) callback(error, prefix);
    };
    // `decoded` says that the task's blocks were decoded to that error.
    const failed = (error, decoded = false) => {
      if (cancelled) return;
      // The verdict may have to wait for a decoder of its own, and this one is done.
      if (release !== null) release();
      if (decoded) this.#verdicts.noteFailedRun(task.stream, task.first, task.last, error);
      const stream = this.#index.streams[task.stream];
      const from = task.uncompressedOffset + task.from - stream.uncompressedOffset;
      verdict = this.#verdicts.ask(task.stream, from, from + task.to - task.from, output.owned,
        (sequential, prefix) => finish(sequential === null ? error : sequential, prefix));
      // A FileHandle's read, made before ask() returns, may have closed the file.
      if (cancelled) verdict.cancel();
    };
    const known = this.#verdicts.failedRun(task.stream, task.first, task.last);
    const leave = known !== null ? () => {} : this.#turns.take((releaseTurn) => {
      release = releaseTurn;
      if (cancelled) {
        finish(null);
        return;
      }
      this.#taskInput(task).then(({ input, records }) => {
        if (cancelled) return;
        run = decodeRun({ input, stream: this.#index.streams[task.stream], records, output,
          nativeOptions: this.#nativeOptions, limit: task.uncompressedSize }, (error) => {
          if (cancelled) return;
          run = null;
          if (error === null) finish(null);
          else failed(error, true);
        });
      }, failed);
    });
    // A task that holds a run known to fail goes straight to its stream's verdict.
    if (known !== null) failed(known);
    return {
      cancel: () => {
        cancelled = true;
        leave();
        if (run !== null) run.cancel();
        if (verdict !== null) verdict.cancel();
        if (release !== null) release();
      },
    };
  }

  // read(buffer, offset, length, position), read(buffer, options) or read(options): decodes the
  // bytes [position, position + length) into buffer at offset, fewer past the end of the data.
  // Resolves to { bytesRead, buffer }, as FileHandle.read does.
  read(buffer, offset, length, position) {
    const site = errors.captureCallSite(this.read);
    return new Promise((resolve, reject) => {
      const args = readArguments(buffer, offset, length, position);
      if (this.#closing !== null) throw closedError();
      let start = args.position;
      if (start === -1 || start === -1n) start = this.#position;
      start = start > this.#size ? this.#size : Number(start);
      const bytesRead = Math.min(args.length, this.#size - start);
      if (args.position === -1 || args.position === -1n) this.#position += bytesRead;
      const result = { bytesRead, buffer: args.buffer };
      if (bytesRead === 0) {
        resolve(result);
        return;
      }

      const tasks = [];
      const cursor = this.#tasks(start, start + bytesRead);
      for (let task = cursor.next(); task !== null; task = cursor.next()) tasks.push(task);
      const base = args.offset - start;
      const finishRead = (error) => {
        if (!this.#reads.delete(cancel)) return;
        if (error) reject(errors.withCallSite(error, site));
        else resolve(result);
      };
      const run = decodeBlocks(
        {
          blocks: tasks,
          runs: tasks.map((task, i) => [i, i + 1]),
          threads: this.#threads,
          startRun: (i, end, done) => {
            const { uncompressedOffset, uncompressedSize, from, to } = tasks[i];
            const at = base + uncompressedOffset + from;
            const output = new RangeOutput(uncompressedSize, from, to, { view: args.bytes, at });
            return this.#startTask(tasks[i], output, (error) => done(error));
          },
        },
        finishRead,
      );
      const cancel = () => {
        finishRead(closedError());
        run.cancel();
      };
      this.#reads.add(cancel);
    });
  }

  // createReadStream({ start, end }): a Readable of the decoded bytes [start, end], end
  // inclusive as in fs.createReadStream.
  createReadStream(opts) {
    const [start, end] = streamRange(opts);
    if (this.#closing !== null) return new RangeStream(null, 1, null, closedError());
    const stream = new RangeStream(
      this.#tasks(Math.min(start, this.#size), Math.min(end, this.#size)),
      this.#threads,
      {
        start: (task, output, callback) => this.#startTask(task, output, callback),
        // A stream that ends, in any way, is no longer this file's to destroy.
        end: () => this.#streams.delete(stream),
      },
    );
    this.#streams.add(stream);
    return stream;
  }

  // close(): ends the reads and streams still running (they fail with ERR_INVALID_STATE) and
  // closes the file if open() opened it; a FileHandle given to open() stays open.
  close() {
    if (this.#closing === null) {
      for (const cancel of [...this.#reads]) cancel();
      for (const stream of [...this.#streams]) stream.destroy(closedError());
      this.#closing = this.#owned ? this.#handle.close() : Promise.resolve();
    }
    return this.#closing.then(() => undefined);
  }
}

function open(file, opts) {
  const site = errors.captureCallSite(open);
  return (async () => {
    const owned = !fileArgument(file);
    const settings = decoderOptions(opts);
    const handle = owned ? await fsp.open(file, 'r') : file;
    try {
      let index;
      try {
        index = await readIndexFile(handle);
      } catch (error) {
        // The verdict on a file whose index cannot be read is the one threads:1 gives.
        throw (await fileVerdict(handle, settings.native)) ?? error;
      }
      return new XzFile(handle, owned, index, settings);
    } catch (error) {
      if (owned) await handle.close();
      throw error;
    }
  })().catch((error) => {
    throw errors.withCallSite(error, site);
  });
}

module.exports = { open };
