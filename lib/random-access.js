// Random access into an .xz file: open() reads the index of every stream, and the file's read()
// and createReadStream() then read and decode only the blocks that hold the bytes asked for, each
// inside a one-block stream formed around it (lib/blocks.js), several side by side.
'use strict';

const fsp = require('node:fs/promises');
const { Readable } = require('node:stream');
const { isArrayBufferView } = require('node:util/types');
const native = require('./binding');
const errors = require('./errors');
const { decoderOptions, invalidArgType, outOfRange } = require('./options');
const { readIndexFile } = require('./block-index');
const { decodeBlock, decodeBlocks } = require('./blocks');

// Decoded bytes outside the wanted range go through scratch memory of at most this size, one
// pool step per window; so do the wanted bytes of read(), on their way to the caller's buffer.
const kScratch = 1024 * 1024;
// Output that a corrupt block writes past its record lands in this much scratch room, so that
// decodeBlock sees it and fails the block.
const kOverflowRoom = 4096;
// What FileHandle.read allocates when it is given no buffer.
const kDefaultReadSize = 16384;
const kMaxPosition = 2n ** 63n - 1n;

// The error of a read that is made, or still running, once the file is closed.
function closedError() {
  const error = new Error('The file is closed');
  error.code = 'ERR_INVALID_STATE';
  return error;
}

// The output policy of a block of which only [from, to) is wanted (offsets inside the block).
// The bytes before and after that range are decoded into scratch memory and dropped. The wanted
// bytes go straight into `direct`, a Buffer of to - from bytes that nobody else can reach while
// the block is decoded, or else through scratch memory into `view` at `at`, copied on the
// JavaScript thread: a caller may detach its own memory at any time, so a pool thread never
// writes into it. `offset` counts the bytes decoded, as decodeBlock requires.
class RangeOutput {
  constructor(block, from, to, { direct = null, view = null, at = 0 }) {
    this.size = block.uncompressedSize;
    this.from = from;
    this.to = to;
    this.direct = direct;
    this.view = view;
    this.at = at;
    this.offset = 0;
    this.scratch = null;
    // Where the last window started in the scratch memory, when its bytes are to be copied out.
    this.copyFrom = -1;
  }

  window() {
    const wanted = this.offset >= this.from && this.offset < this.to;
    if (wanted && this.direct !== null) {
      this.copyFrom = -1;
      return [this.direct, this.offset - this.from];
    }
    // Each window ends where its range ends, so that one step never mixes kept and dropped bytes.
    let end;
    if (wanted) end = this.to;
    else if (this.offset < this.from) end = this.from;
    else if (this.offset < this.size) end = this.size;
    else end = this.offset + kOverflowRoom;
    const room = Math.min(end - this.offset, kScratch);
    if (this.scratch === null || this.scratch.length < room) {
      const dropped = this.from + (this.size - this.to) + kOverflowRoom;
      const needed = this.direct === null ? dropped + (this.to - this.from) : dropped;
      this.scratch = Buffer.allocUnsafeSlow(Math.max(room, Math.min(needed, kScratch)));
    }
    const start = this.scratch.length - room;
    this.copyFrom = wanted ? start : -1;
    return [this.scratch, start];
  }

  advance(written) {
    if (this.copyFrom !== -1 && written > 0) {
      const at = this.at + this.offset - this.from;
      // A view whose memory was detached or shrunk meanwhile takes what still fits.
      const fits = Math.min(written, this.view.byteLength - at);
      if (fits > 0) this.view.set(this.scratch.subarray(this.copyFrom, this.copyFrom + fits), at);
    }
    this.offset += written;
    return null;
  }
}

// An integer argument in [min, max]: a number, or a BigInt where `big` allows one.
function integerArgument(name, value, min, max, big = false) {
  const range = `>= ${min} and <= ${max}`;
  if (typeof value === 'bigint' && big) {
    if (value < BigInt(min) || value > max) throw outOfRange(name, range, value);
    return value;
  }
  if (typeof value !== 'number') {
    throw invalidArgType(name, big ? 'of type number or bigint' : 'of type number', value);
  }
  if (!Number.isInteger(value)) throw outOfRange(name, 'an integer', value);
  if (value < min || value > max) throw outOfRange(name, range, value);
  return value;
}

function objectArgument(name, value) {
  if (value === undefined || value === null) return {};
  if (typeof value !== 'object') throw invalidArgType(name, 'of type object', value);
  return value;
}

const kBufferTypes = 'an instance of Buffer, TypedArray, or DataView';

// read()'s arguments in FileHandle.read's three forms: (buffer, offset, length, position),
// (buffer, { offset, length, position }) and ({ buffer, offset, length, position }). Returns
// the bytes of the buffer as a Uint8Array with the offset, length and position checked; a
// position of null or -1 means the current position.
function readArguments(first, second, length, position) {
  let buffer = first;
  let offset = second;
  if (!isArrayBufferView(buffer)) {
    if (first !== undefined && first !== null && typeof first !== 'object') {
      throw invalidArgType('buffer', kBufferTypes, first);
    }
    ({ buffer = Buffer.alloc(kDefaultReadSize), offset, length, position } = objectArgument(
      'options',
      first,
    ));
    if (!isArrayBufferView(buffer)) {
      throw invalidArgType('options.buffer', kBufferTypes, buffer);
    }
  } else if (offset !== null && typeof offset === 'object') {
    ({ offset, length, position } = offset);
  }
  const bytes = new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
  offset = offset == null ? 0 : integerArgument('offset', offset, 0, bytes.length);
  length = length == null
    ? bytes.length - offset
    : integerArgument('length', length, 0, bytes.length - offset);
  if (position == null) position = -1;
  else position = integerArgument('position', position, -1, kMaxPosition, true);
  return { buffer, bytes, offset, length, position };
}

// createReadStream()'s range, as fs.createReadStream takes it: `end` is inclusive.
function streamRange(opts) {
  const { start = 0, end = Infinity } = objectArgument('options', opts);
  integerArgument('options.start', start, 0, Number.MAX_SAFE_INTEGER);
  if (end !== Infinity) {
    integerArgument('options.end', end, 0, Number.MAX_SAFE_INTEGER);
    if (start > end) throw outOfRange('options.start', `<= "options.end" (here: ${end})`, start);
  }
  return [start, end === Infinity ? Infinity : end + 1];
}

// A copy of the index records for callers, so that nothing they change reaches the decoders.
function streamCopy(stream) {
  return { ...stream, header: Buffer.from(stream.header), flags: Buffer.from(stream.flags) };
}

// An .xz file opened for random access. Every read runs as one or more block tasks: a block,
// the range wanted of it, and where those bytes go.
class XzFile {
  #handle;
  #owned;
  #index;
  #size;
  #blocks;
  #threads;
  #nativeOptions;
  #position = 0;
  #closing = null;
  // What close() must end: the cancel functions of reads in flight, and open streams.
  #reads = new Set();
  #streams = new Set();

  constructor(handle, owned, index, settings) {
    this.#handle = handle;
    this.#owned = owned;
    this.#index = index;
    // Empty blocks hold no bytes and are never read.
    this.#blocks = index.blocks.filter((block) => block.uncompressedSize > 0);
    this.#threads = settings.threads;
    this.#nativeOptions = settings.native;
    this.#size = index.uncompressedSize;
    Object.defineProperties(this, {
      size: { value: this.#size, enumerable: true },
      streams: { value: index.streams.map(streamCopy), enumerable: true },
      blocks: { value: index.blocks.map((block) => ({ ...block })), enumerable: true },
    });
  }

  // The tasks for the decoded bytes [start, end), end <= size: the blocks that hold any of them,
  // found by bisection, with the part of each that is wanted.
  #tasksFor(start, end) {
    const blocks = this.#blocks;
    let low = 0;
    let high = blocks.length;
    while (low < high) {
      const middle = (low + high) >>> 1;
      const block = blocks[middle];
      if (block.uncompressedOffset + block.uncompressedSize <= start) low = middle + 1;
      else high = middle;
    }
    const tasks = [];
    for (let i = low; i < blocks.length && blocks[i].uncompressedOffset < end; i++) {
      const block = blocks[i];
      const from = Math.max(start - block.uncompressedOffset, 0);
      const to = Math.min(end - block.uncompressedOffset, block.uncompressedSize);
      tasks.push({ block, from, to });
    }
    return tasks;
  }

  // Reads the block's bytes from the file into memory of its own, which only its decoder sees.
  // A short read means that the file shrank since it was opened, which is as good as corrupt.
  async #readBlockBytes(block) {
    const bytes = Buffer.allocUnsafeSlow(block.totalSize);
    let done = 0;
    while (done < bytes.length) {
      const { bytesRead } = await this.#handle.read(
        bytes, done, bytes.length - done, block.compressedOffset + done,
      );
      if (bytesRead === 0) throw errors.codingError(native.LZMA_DATA_ERROR);
      done += bytesRead;
    }
    return bytes;
  }

  // Starts one task: the block's bytes are read, then decoded into `output`. callback(error)
  // runs once, on a later tick, unless the returned handle's cancel() comes first.
  #startTask(task, output, callback) {
    let cancelled = false;
    let decoding = null;
    this.#readBlockBytes(task.block).then(
      (bytes) => {
        if (cancelled) return;
        const stream = this.#index.streams[task.block.stream - 1];
        decoding = decodeBlock(bytes, 0, stream, task.block, output, 0, this.#nativeOptions,
          (error) => {
            if (!cancelled) callback(error);
          });
      },
      (error) => {
        if (!cancelled) callback(error);
      },
    );
    return {
      cancel() {
        cancelled = true;
        if (decoding !== null) decoding.cancel();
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

      const tasks = this.#tasksFor(start, start + bytesRead);
      const base = args.offset - start;
      const settle = (error) => {
        if (!this.#reads.delete(cancel)) return;
        if (error) reject(errors.withCallSite(error, site));
        else resolve(result);
      };
      const run = decodeBlocks(
        {
          blocks: tasks,
          threads: this.#threads,
          startBlock: (i, done) => {
            const { block, from, to } = tasks[i];
            const at = base + block.uncompressedOffset + from;
            return this.#startTask(
              tasks[i], new RangeOutput(block, from, to, { view: args.bytes, at }), done,
            );
          },
        },
        settle,
      );
      const cancel = () => {
        settle(closedError());
        run.cancel();
      };
      this.#reads.add(cancel);
    });
  }

  // createReadStream({ start, end }): a Readable of the decoded bytes [start, end], end
  // inclusive as in fs.createReadStream.
  createReadStream(opts) {
    const [start, end] = streamRange(opts);
    if (this.#closing !== null) return new BlockStream([], 1, null, closedError());
    const stream = new BlockStream(
      this.#tasksFor(Math.min(start, this.#size), Math.min(end, this.#size)),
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

// The decoded bytes of a range as a Readable, block by block and in order. Nothing is read
// before the consumer first asks; from then on `threads` blocks are kept decoding ahead, but
// never more than that are decoding or decoded and not yet pushed, and blocks are pushed only
// while the consumer wants more: a slow consumer holds back the decoding.
// `hooks` has start(task, output, callback), which starts a task as XzFile does, and end(),
// called once when the stream is destroyed or ends; a stream made with `error` fails at once.
class BlockStream extends Readable {
  constructor(tasks, threads, hooks, error) {
    super();
    this.hooks = hooks;
    this.threads = threads;
    this.tasks = tasks;
    // Tasks before `front` are pushed; tasks from `front` to `next` are running or done.
    this.front = 0;
    this.next = 0;
    this.wanting = false;
    if (error !== undefined) this.destroy(error);
  }

  _read() {
    this.wanting = true;
    this.pump();
  }

  // Pushes the finished tasks at the front, in order, while the consumer wants more, then
  // starts tasks until `threads` of them are ahead of what was pushed.
  pump() {
    const { tasks } = this;
    while (this.wanting && this.front < this.next && tasks[this.front].done) {
      const task = tasks[this.front++];
      if (task.error) {
        this.destroy(task.error);
        return;
      }
      this.wanting = this.push(task.bytes);
      task.bytes = null;
      // A consumer may destroy the stream from its 'data' handler, inside push().
      if (this.destroyed) return;
    }
    if (this.front === tasks.length) {
      if (this.wanting) {
        this.wanting = false;
        this.push(null);
      }
      return;
    }
    while (this.next < tasks.length && this.next - this.front < this.threads) {
      const i = this.next++;
      const task = tasks[i];
      task.done = false;
      task.bytes = Buffer.allocUnsafeSlow(task.to - task.from);
      const output = new RangeOutput(task.block, task.from, task.to, { direct: task.bytes });
      task.handle = this.hooks.start(task, output, (error) => {
        task.done = true;
        task.handle = null;
        if (error) {
          task.error = error;
          task.bytes = null;
          // The blocks after a failed one will never be pushed.
          this.cancelFrom(i + 1);
        }
        this.pump();
      });
    }
  }

  // Cancels the tasks from `first` on and starts none of them again.
  cancelFrom(first) {
    for (let i = first; i < this.next; i++) {
      const task = this.tasks[i];
      if (task.handle) task.handle.cancel();
      task.handle = null;
      task.bytes = null;
    }
    this.next = Math.min(this.next, first);
    this.tasks.length = Math.min(this.tasks.length, first);
  }

  _destroy(error, callback) {
    this.cancelFrom(this.front);
    if (this.hooks !== null) this.hooks.end();
    callback(error);
  }
}

// The kind of `file`: a FileHandle (anything with read and stat), else a path for fs.open.
function isFileHandle(file) {
  return file !== null && typeof file === 'object' && typeof file.read === 'function' &&
    typeof file.stat === 'function';
}

function isPath(file) {
  return typeof file === 'string' || Buffer.isBuffer(file) || file instanceof URL;
}

// open(path | fileHandle[, options]): resolves to the file, its index read and verified.
// `options.threads` blocks are decoded side by side (default 1; 0 is one per core), and
// `options.memlimit` limits each block's decoder.
function open(file, opts) {
  const site = errors.captureCallSite(open);
  return (async () => {
    if (!isFileHandle(file) && !isPath(file)) {
      const expected = 'of type string or an instance of Buffer, URL, or FileHandle';
      throw invalidArgType('file', expected, file);
    }
    const settings = decoderOptions(opts);
    const owned = !isFileHandle(file);
    const handle = owned ? await fsp.open(file, 'r') : file;
    try {
      return new XzFile(handle, owned, await readIndexFile(handle), settings);
    } catch (error) {
      if (owned) await handle.close();
      throw error;
    }
  })().catch((error) => {
    throw errors.withCallSite(error, site);
  });
}

module.exports = { open };
