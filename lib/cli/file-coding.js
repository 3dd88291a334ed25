// The command line's coding: the encoder's settings (with the thread count fitted to the memory
// usage limit), the look at the start of the input that decides what decoding it takes, and the
// coding loop, one native stream per file, stepped with codeSync on the main thread between the
// reads of the input and the writes of the output, through the coding engine, or several blocks
// at a time on the worker pool when decoding. All of the tool's coding logic lives here; the rest
// of lib/cli/ opens files and reports.
'use strict';

const os = require('node:os');
const native = require('../binding');
const options = require('../options');
const errors = require('../errors');
const { SetupError } = errors;
const { Coder, ChunkOutput } = require('../engine/coder');
const format = require('../format/xz');
const { StreamEndFinder, readStart, OutputWaits, withTimeout } = require('./coding-loop');

// The coding loop's windows. Output goes out in views of 1 MiB Buffers. When less than a
// quarter of the current one is left, the loop starts again at its beginning if the output has
// taken in everything written so far (nothing of it is still held), and takes a fresh Buffer
// otherwise: reused memory spares a page fault per 4 KiB of output. The encoder takes its input
// in 256 KiB steps so that, even at -9e, the loop yields to the event loop (for signals and the
// progress line) a few times a second.
const kOutWindow = 1024 * 1024;
const kEncodeInWindow = 256 * 1024;
// The loop lets the event loop run once at least this long has passed since it last did.
const kYieldMs = 20;
const { LZMA_SYNC_FLUSH, LZMA_FORMAT_ERROR } = native;
// What liblzma counts for a decoder before it has read a block: its reply to a memory usage
// limit that is too low for the first block.
const kMemusageBase = 1 << 15;

const kHeaderSize = format.kStreamHeaderSize;
// The integrity checks that liblzma can verify: those the encoders offer. Its other check ids
// are reserved, so a stream that names one is decoded without verifying it.
const kVerifiableChecks = new Set(Object.values(options.checks));

// The output windows of the command line's coder. Its views go only to the tool's own sinks,
// which write them out and never transfer an ArrayBuffer, so the Buffers need no untransferable
// mark, and a run that decodes one small file need not load node:worker_threads to make it.
class SinkOutput extends ChunkOutput {
  allocate(size) {
    return Buffer.allocUnsafe(size);
  }
}

// A size in MiB, rounded up, as xz shows memory figures.
function mebibytes(bytes) {
  return Math.ceil(bytes / 2 ** 20);
}

// The encoder's settings for the run: the filter chain, preset, check and thread count, given
// once for every file. With several threads, the count goes down until the encoder's memory
// need fits the limit: --memlimit-compress, or for -T0 without one a quarter of the RAM, which
// is only ever a reason to use fewer threads. `messages` hears what was reduced.
function encoderSettings(s, messages) {
  let preset = s.preset;
  let extreme = s.extreme;
  let bcj = [];
  if (s.chain !== null) {
    const last = s.chain[s.chain.length - 1];
    const lzma2Count = s.chain.filter((filter) => filter.name === 'lzma2').length;
    if (last.name !== 'lzma2' || lzma2Count !== 1) {
      throw new SetupError(['Unsupported filter chain or filter options']);
    }
    bcj = s.chain.slice(0, -1).map((filter) => filter.name);
    if (bcj.length > options.maxBcjFilters) {
      throw new SetupError([`At most ${options.maxBcjFilters} BCJ filters can come before LZMA2`]);
    }
    ({ preset, extreme } = last);
  }
  const missing = bcj.find((name) => !Object.hasOwn(options.bcjFilters, name));
  if (missing !== undefined) {
    throw new SetupError([`The ${missing} filter is not supported by the linked liblzma`]);
  }
  const automatic = s.threadsAutomatic;
  const requested = automatic ? os.availableParallelism() : s.threads;
  const fullPreset = extreme ? (preset | native.LZMA_PRESET_EXTREME) >>> 0 : preset;
  const blockSize = s.blockSize > 0 ? s.blockSize : options.defaultBlockSize(fullPreset);
  // The need of the multi-threaded encoder, even with one thread, as xz reckons it.
  const usage = (threads) => options.encoderMemusage({ threads, preset: fullPreset,
    bcjCount: bcj.length, blockSize, multiThreaded: true });
  const defaultLimit = automatic && s.memlimitCompress === undefined;
  const limit = defaultLimit ? options.defaultThreadsMemlimit() : s.memlimitCompress;
  // xz codes in its multi-threaded form with more than one thread, with -T0, and with a '+'
  // before the count; its output differs from the single-threaded form's in the block headers.
  let threaded = requested > 1 || automatic || s.threadsForced;
  let threads = requested;
  // A flush after a pause in the input is made by the single-threaded encoder alone, as xz
  // makes it: xz switches to it, says so, and its output is then that of -T1.
  if (threaded && s.flushTimeout > 0) {
    messages.note('Switching to single-threaded mode due to --flush-timeout');
    threaded = false;
    threads = 1;
  }
  if (threaded && limit !== undefined && usage(requested) > limit) {
    while (threads > 1 && usage(threads) > limit) threads--;
    if (usage(threads) <= limit) {
      messages.note(`Reduced the number of threads from ${requested} to ${threads} to not ` +
        `exceed the memory usage limit of ${mebibytes(limit)} MiB`);
    } else if (defaultLimit) {
      // xz goes on in the multi-threaded form with one thread.
      messages.note(`Reduced the number of threads from ${requested} to one. The automatic ` +
        `memory usage limit of ${mebibytes(limit)} MiB is still being exceeded. ` +
        `${mebibytes(usage(1))} MiB of memory is required. Continuing anyway.`);
    } else if (!s.autoAdjust) {
      throw memlimitTooSmall(usage(1), limit);
    } else {
      messages.note('Switching to single-threaded mode to not exceed the memory usage limit ' +
        `of ${mebibytes(limit)} MiB`);
      threaded = false;
      threads = 1;
    }
  }
  if (!threaded && limit !== undefined && !defaultLimit) {
    const single = options.encoderMemusage({ threads: 1, preset: fullPreset, bcjCount: bcj.length,
      blockSize, multiThreaded: false });
    // xz would make the dictionary smaller here; the native encoder takes only presets, so the
    // limit stands as an error.
    if (single > limit) throw memlimitTooSmall(single, limit);
  }
  // The threaded form is written by the block encoder, blocks of `blockSize` bytes (the
  // threaded encoder's default when none was given) compressed side by side, each by a
  // single-threaded encoder made from these settings; the single-threaded form by one encoder,
  // cut into blocks of --block-size bytes when it was given.
  const chosen = options.encoderOptions({ preset, extreme, check: s.check, threads,
    filters: bcj });
  return { native: chosen.native, threads, threaded,
    blockSize: threaded ? blockSize : s.blockSize, flushTimeout: s.flushTimeout };
}

// xz's words for a memory usage limit that the settings cannot meet.
function memlimitTooSmall(usage, limit) {
  return new SetupError(['Memory usage limit is too low for the given filter setup.',
    memoryNeeded(usage, limit)]);
}

// The line that names the memory needed and the limit; limits under 1 MiB are shown in bytes, so
// that a forgotten suffix stands out.
function memoryNeeded(usage, limit) {
  if (limit === undefined) return `${mebibytes(usage)} MiB of memory is required. The limiter is disabled.`;
  const shown = limit < 2 ** 20 ? `${limit} B` : `${mebibytes(limit)} MiB`;
  return `${mebibytes(usage)} MiB of memory is required. The limit is ${shown}.`;
}

// One file's coding, begun with prepare() and finished with run().
class FileCoding {
  constructor(settings, encoder, iterator, head, done) {
    this.settings = settings;
    this.encoder = encoder;
    this.iterator = iterator;
    this.head = head;
    this.done = done;
    this.passThrough = false;
    // The descriptor of a regular file being decoded, whose index can be read, and its size.
    this.file = null;
    this.fileSize = 0;
    this.index = null;
    this.uncheckedWarning = false;
  }

  // The input's chunks, the first bytes (read already) included.
  async* chunks() {
    if (this.head.length > 0) yield this.head;
    if (this.done) return;
    for (;;) {
      const next = await this.iterator.next();
      if (next.done) return;
      yield next.value;
    }
  }

  // Codes the input into `sink` (or nothing, for -t). `counts.bytesIn` and `counts.bytesOut`
  // follow the bytes taken in and given out; the progress display reads them.
  async run(sink, counts, progress) {
    progress.start();
    try {
      if (this.passThrough) {
        for await (const chunk of this.chunks()) {
          counts.bytesIn += chunk.length;
          counts.bytesOut += chunk.length;
          if (sink !== null) await sink.write(chunk);
        }
      } else {
        await this.transcode(sink, counts, progress);
      }
      if (sink !== null) await sink.finish();
    } catch (error) {
      progress.fail();
      throw error;
    }
    progress.finish();
  }

  // The engine's coder for this file: output in 1 MiB windows, started again at the window's
  // beginning whenever the sink holds none of what was written.
  openCoder(sink) {
    const encoding = this.encoder !== null;
    const output = new SinkOutput(kOutWindow, () => sink === null || sink.held() === 0);
    const nativeOptions = encoding ? this.encoder.native
      : options.decoderOptions({ memlimit: this.settings.memlimit }).native;
    return new Coder(encoding ? native.STREAM_ENCODE : native.STREAM_DECODE, nativeOptions, {
      output,
      threads: encoding ? this.encoder.threads : 1,
      blockSize: encoding ? this.encoder.blockSize : 0,
    });
  }

  // The backend that codes this file (see lib/blocks/backends.js), pushing to `out`: the block
  // encoder for the threaded form; the block splitter when decoding with several threads where
  // the input allows it; otherwise one coder's steps on this thread.
  openBackend(out, sink) {
    if (this.encoder !== null && this.encoder.threaded) {
      // Loaded here, as only compression with threads needs it.
      const { BlockEncoder } = require('../blocks/encoder');
      return new BlockEncoder(out, { native: this.encoder.native, threads: this.encoder.threads,
        blockSize: this.encoder.blockSize });
    }
    const threads = this.encoder === null ? decoderThreads(this.settings, this.knownSize()) : 1;
    if (threads > 1 && !this.settings.singleStream && this.splittable()) {
      return this.blockSplitter(out, threads);
    }
    const { SingleCoder } = require('../blocks/single-coder');
    // Each step runs with codeSync on this thread: nothing else in the process needs the event
    // loop meanwhile, and a step on the worker pool would cost a trip there and back and fresh
    // caches on another core each time, while reads still run ahead on the pool. A step may
    // return LZMA_OK with no progress (the multi-threaded encoder waiting on its threads); the
    // loop then steps again after letting the event loop run when due.
    return new SingleCoder(out, this.openCoder(sink), {
      inWindow: this.encoder !== null ? kEncodeInWindow : Infinity,
      here: { yieldMs: kYieldMs, clock: { last: Date.now() } },
    });
  }

  // The size of the input, where it is known before decoding: a regular file's, or that of
  // input that ended within the first read.
  knownSize() {
    if (this.file !== null) return this.fileSize;
    return this.done ? this.head.length : null;
  }

  // Whether the input can be decoded several blocks at a time: a regular file whose index
  // lists two blocks or more, or other input whose first block header records its compressed
  // size. Anything else goes to one coder stepped on this thread, which is the faster way to
  // decode it on one thread and gives the same verdicts.
  splittable() {
    // Loaded here, as only decoding with several threads needs it.
    const { readIndexFd, parseBlockHeader } = require('../blocks/block-index');
    if (this.file !== null) {
      // A file whose first stream has an index right after its header, where its index may list
      // any number of blocks, fails sequential decoding at once (or holds no block there to
      // split), so its index is not read.
      if (this.head.length > kHeaderSize && this.head[kHeaderSize] === format.kIndexIndicator) {
        return false;
      }
      try {
        this.index = readIndexFd(this.file);
      } catch {
        return false;
      }
      return this.index.blockCount >= 2;
    }
    if (this.head.length <= kHeaderSize || this.head[kHeaderSize] === format.kIndexIndicator) {
      return false;
    }
    try {
      return parseBlockHeader(this.head.subarray(kHeaderSize)).compressedSize !== null;
    } catch {
      return false;
    }
  }

  // The block splitter's settings for decoding with `threads` blocks at a time: input that
  // cannot be split goes to one sequential decoder inside it, with the verdicts of sequential
  // decoding.
  blockSplitter(out, threads) {
    const settings = options.decoderOptions({ memlimit: this.settings.memlimit, threads,
      chunkSize: kOutWindow });
    // xz puts no limit on a file's output; the option's default is the API's Buffer size limit.
    settings.maxOutputLength = Infinity;
    const internal = {
      // Input that cannot be split is decoded on this thread, as a single coder would.
      stepsHere: true,
      // A regular file's index gives the blocks' sizes where their headers leave them out.
      index: this.index,
      // The bound of the blocks in flight: --memlimit-mt-decompress, or the default of every
      // decoder with threads.
      memoryLimit: this.settings.memlimitMtDecompress,
      // The chunks read are fresh Buffers that nothing else holds.
      inputOwned: true,
    };
    // Loaded here, as only decoding with several threads needs it.
    const { BlockSplitter } = require('../blocks/splitter');
    return new BlockSplitter(out, settings, internal);
  }

  // The coding loop, one for every backend: the input's chunks are written to it, with a flush
  // where --flush-timeout passes without input and with the input cut at the first stream's end
  // for --single-stream, and its output goes to `sink` (or nowhere, for -t) in order. While a
  // write is on its way out, the backend is told that the output is full, and it holds what it
  // codes meanwhile until it is resumed; what it pushed before an error is written before the
  // error counts. `counts.bytesIn` and `counts.bytesOut` follow the bytes taken in and given out,
  // and the progress display is shown what the backend's coders have coded.
  async transcode(sink, counts, progress) {
    let backend = null;
    // The chunks written and not yet given back to the backend. A sink may hold a chunk after
    // its write is done (a stream's buffer), so they go back only once it holds nothing.
    let written = [];
    const giveBack = () => {
      if (sink !== null && sink.held() !== 0) return;
      for (const chunk of written) backend.release(chunk);
      written = [];
    };
    // The backend goes on once no write is pending.
    const waits = new OutputWaits(() => {
      giveBack();
      backend.resume();
    }, () => {
      counts.bytesIn = backend.bytesIn;
    });
    // Writes `chunk`, which was pushed while a step or a block's completion was being handled:
    // by the time this runs, a backend with threads has started the blocks that the completion
    // made room for, so the threads code while this thread writes. After a failed write nothing
    // more is written; the backend hears of the failure at its next push.
    const write = (chunk) => {
      let writing;
      try {
        if (waits.writeError === null) writing = sink.write(chunk);
      } catch (error) {
        waits.writeError = error;
      }
      waits.follow(writing);
    };
    backend = this.openBackend({
      push(chunk) {
        counts.bytesOut += chunk.length;
        if (waits.writeError !== null) return false;
        waits.writes++;
        written.push(chunk);
        if (sink === null) {
          // Even with nothing to write to (-t), a backend may wait after each push for the
          // resume that a write's end brings.
          waits.follow(undefined);
          return true;
        }
        queueMicrotask(() => write(chunk));
        return false;
      },
      destroy(error) {
        waits.fail(error);
      },
    }, sink);
    const untilDone = (start) => waits.untilDone(start);
    // The input is taken in ahead of what is coded when blocks are coded several at a time, so
    // the figures shown are those of the coders: the input they have consumed, and the output
    // they have made whether it has gone out yet or not.
    const coded = () => {
      const { bytesIn, bytesHeld } = backend.progress();
      return { bytesIn, bytesOut: counts.bytesOut + bytesHeld };
    };
    progress.follow(coded);
    const encoding = this.encoder !== null;
    const flushTimeout = encoding ? this.encoder.flushTimeout : 0;
    // With --single-stream the decoder sees the input only up to the end of the first stream.
    const streamEnd = !encoding && this.settings.singleStream ? new StreamEndFinder(this.head) : null;
    let lastChunk = false;
    let unflushed = false;
    try {
      const input = this.chunks()[Symbol.asyncIterator]();
      let pending = null;
      while (!lastChunk) {
        if (pending === null) pending = input.next();
        const next = unflushed ? await withTimeout(pending, flushTimeout) : await pending;
        if (next === null) {
          // No input came for --flush-timeout: what was compressed so far goes out.
          await untilDone((callback) => backend.flush(LZMA_SYNC_FLUSH, callback));
          unflushed = false;
          continue;
        }
        pending = null;
        if (next.done) break;
        let chunk = next.value;
        const end = streamEnd !== null ? streamEnd.find(chunk) : -1;
        if (end !== -1) {
          chunk = chunk.subarray(0, end);
          lastChunk = true;
        }
        await untilDone((callback) => backend.write(chunk, callback));
        if (chunk.length > 0) unflushed = flushTimeout > 0;
      }
      await untilDone((callback) => backend.end(callback));
      counts.bytesIn = backend.bytesIn;
    } catch (error) {
      if (error.code === 'LZMA_MEMLIMIT_ERROR' && counts.bytesOut === 0) {
        error.detail = memoryNeeded(kMemusageBase, encoding ? undefined : this.settings.memlimit);
      }
      // A failure's last progress line shows how far the coders got.
      Object.assign(counts, coded());
      throw error;
    } finally {
      progress.follow(null);
      backend.destroy();
    }
  }
}

// Compressed input for each thread that decodes, when the user did not choose the count.
const kInputPerThread = 1024 * 1024;

// The threads for decoding input of `size` bytes (null: unknown): -T's count, or, when -T chose
// none (or 0), one per core but no more than the input holds MiB. The output does not depend on
// the count, and a small input decodes sooner on this thread than blocks can be handed out.
function decoderThreads(s, size = null) {
  if (s.threadsGiven && !s.threadsAutomatic) return s.threads;
  const cores = os.availableParallelism();
  if (size === null) return cores;
  return Math.max(1, Math.min(cores, Math.ceil(size / kInputPerThread)));
}

// The most threads that compressing may use: -T's count, or one per core for -T0.
function encoderThreads(s) {
  return s.threadsAutomatic ? os.availableParallelism() : s.threads;
}

// Begins coding `input` (an async iterable of Buffers) with the run's settings and `encoder`
// (encoderSettings' result, or null to decode). Decoding first reads the start of the input:
// a stream that does not begin like .xz is refused here, before any output is created, or with
// -dcf copied through as it is. `file` is { fd, size } of a regular file being read, if it
// is one. Resolves to the FileCoding, or rejects with liblzma's verdict.
async function prepare(settings, encoder, input, file = null) {
  const iterator = input[Symbol.asyncIterator]();
  if (encoder !== null) return new FileCoding(settings, encoder, iterator, Buffer.alloc(0), false);
  // The stream header and, for the choice of how to decode, the first block header.
  const { head, done } = await readStart(iterator, kHeaderSize + format.kBlockHeaderSizeMax);
  const coding = new FileCoding(settings, null, iterator, head, done);
  if (file !== null) {
    coding.file = file.fd;
    coding.fileSize = file.size;
  }
  if (!format.hasStreamMagic(head)) {
    if (settings.mode === 'decompress' && settings.stdout && settings.force) {
      coding.passThrough = true;
      return coding;
    }
    throw errors.codingError(LZMA_FORMAT_ERROR);
  }
  // liblzma would tell of a check it cannot verify only if asked when the decoder is made; the
  // stream header names the check, so the warning is decided from it. A header that is damaged
  // is left to the decoder, which reports it.
  const header = format.parseStreamHeader(head);
  if (header !== null) coding.uncheckedWarning = !kVerifiableChecks.has(header.check);
  return coding;
}

module.exports = { prepare, encoderSettings, decoderThreads, encoderThreads };
