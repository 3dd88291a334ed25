// The command line's coding loop: one native stream per file, stepped with codeSync on the main
// thread between the reads of the input and the writes of the output. All of the tool's coding
// logic lives here; the rest of lib/cli/ only opens files and reports.
'use strict';

const { pipeline } = require('node:stream/promises');
const native = require('../binding');
const options = require('../options');
const errors = require('../errors');

// The coding loop's windows. Output goes out in views of 1 MiB Buffers. When less than a
// quarter of the current one is left, the loop starts again at its beginning if the output has
// taken in everything written so far (its writableLength is 0, so no view is still held), and
// takes a fresh Buffer otherwise: reused memory spares a page fault per 4 KiB of output. The
// encoder takes its input in 256 KiB steps so that, even at -9e, the loop yields to the event
// loop (for signals and the progress line) a few times a second.
const OUT_WINDOW = 1024 * 1024;
const ENCODE_IN_WINDOW = 256 * 1024;
// The loop lets the event loop run once at least this long has passed since it last did.
const YIELD_MS = 20;
const { LZMA_OK, LZMA_STREAM_END, LZMA_RUN, LZMA_FINISH, LZMA_FORMAT_ERROR } = native;

const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

// The native stream for this run's mode and options, checked by the API's own validators.
function openCoder(settings) {
  const compress = settings.mode === 'compress';
  const chosen = compress
    ? options.encoderOptions({ preset: settings.preset, extreme: settings.extreme,
      check: settings.check, threads: settings.threads })
    : options.decoderOptions({ memlimit: settings.memlimit });
  try {
    return new native.LZMA(compress ? native.STREAM_ENCODE : native.STREAM_DECODE, chosen.native);
  } catch (error) {
    throw errors.fromSetupError(error);
  }
}

// The coding loop, as an async generator of output chunks for `output` (a Writable, or null
// when the chunks are dropped): each step runs with codeSync on this thread. Nothing else in
// the process needs the event loop meanwhile, and a step on the worker pool would cost a trip
// there and back and fresh caches on another core each time, while reads still run ahead on
// the pool. `counts.coder.bytesWritten` and `counts.bytesOut` follow the bytes in and out.
async function* codingSteps(settings, input, output, counts) {
  const compress = settings.mode === 'compress';
  const state = counts.coder;
  const coder = openCoder(settings);
  const inWindow = compress ? ENCODE_IN_WINDOW : Infinity;
  let out = Buffer.allocUnsafe(OUT_WINDOW);
  let outOffset = 0;
  let lastTurn = Date.now();
  const step = (flush, chunk, position, length) => {
    if ((out.length - outOffset) * 4 < OUT_WINDOW) {
      if (output !== null && output.writableLength > 0) out = Buffer.allocUnsafe(OUT_WINDOW);
      outOffset = 0;
    }
    const [ret, inLeft, outLeft] = coder.codeSync(flush, chunk, position, length, out, outOffset);
    if (ret !== LZMA_OK && ret !== LZMA_STREAM_END) throw errors.codingError(ret);
    const written = out.length - outOffset - outLeft;
    const view = written > 0 ? out.subarray(outOffset, outOffset + written) : null;
    outOffset += written;
    state.bytesWritten += length - inLeft;
    counts.bytesOut += written;
    return { ret, consumed: length - inLeft, filled: outLeft === 0, view };
  };
  const mayYield = async () => {
    if (Date.now() - lastTurn >= YIELD_MS) {
      await nextTurn();
      lastTurn = Date.now();
    }
  };
  let inputSeen = false;
  try {
    for await (const chunk of input) {
      if (chunk.length === 0) continue;
      inputSeen = true;
      // Steps until the chunk is consumed and the last output window was not filled; a step
      // with no input then still gives out what liblzma holds back.
      let position = 0;
      let filled = false;
      while (position < chunk.length || filled) {
        const length = Math.min(chunk.length - position, inWindow);
        const result = step(LZMA_RUN, length > 0 ? chunk : null, position, length);
        position += result.consumed;
        filled = result.filled;
        if (result.view !== null) yield result.view;
        await mayYield();
      }
    }
    // An empty file is not an .xz file, as `xz -d` says.
    if (!compress && !inputSeen) throw errors.codingError(LZMA_FORMAT_ERROR);
    for (;;) {
      const result = step(LZMA_FINISH, null, 0, 0);
      if (result.view !== null) yield result.view;
      if (result.ret === LZMA_STREAM_END) return;
      await mayYield();
    }
  } finally {
    coder.close();
  }
}

// Tags an error with the side of the pipeline it came from, for the message that reports it.
function markSide(stream, side) {
  stream.on('error', (error) => {
    if (error && typeof error === 'object' && error.kelvarinSide === undefined) {
      error.kelvarinSide = side;
    }
  });
  return stream;
}

// Codes `input` into `output` (a Writable, or null to discard it, for -t) with the run's
// `settings`. `counts` is filled as the bytes go; the progress display reads it. `endOutput`
// says whether the output is ended afterwards (not standard output, which later files share).
async function code(settings, { input, output, counts, progress, endOutput }) {
  counts.coder = { bytesWritten: 0 };
  const steps = codingSteps(settings, markSide(input, 'read'), output, counts);
  // Reading the chunks is what drives the coding; -t then drops them.
  const discard = async (source) => {
    for await (const chunk of source) void chunk;
  };
  progress.start();
  try {
    if (output === null) {
      await pipeline(steps, discard);
    } else {
      await pipeline(steps, markSide(output, 'write'), { end: endOutput });
    }
  } catch (error) {
    progress.fail();
    throw error;
  }
  progress.finish();
}

module.exports = { code };
