// The backends that a coding stream drives, one interface for all three: the single coder of the
// engine, the block splitter (decoding with threads) and the block encoder (compressing blocks
// side by side). Each takes write(bytes, callback), flush(kind, callback) and end(callback),
// pushes its output to the sink given it (push(chunk) returns false when the sink wants no more
// for now, and the backend then waits for resume(); a failure that no callback is waiting for
// goes to the sink's destroy(error)), takes back with release(chunk) an output chunk that the
// sink no longer reads, and is ended early by destroy(); bytesIn counts the input it has
// consumed, and progress() gives { bytesIn, bytesHeld }, the input its coders have consumed and
// the output made and not yet pushed, for a progress display. openBackend() chooses one from the settings, so that a
// caller of any of them has one loop.
'use strict';

const native = require('../binding');
const { Coder, ChunkOutput } = require('../engine/coder');
const { SingleCoder } = require('./single-coder');
const { BlockSplitter } = require('./splitter');
const { BlockEncoder, threadedBlocks } = require('./encoder');

const { LZMA_RUN, STREAM_DECODE, STREAM_ENCODE } = native;

// The backend for coding in `mode` with `settings` (checked options, with the maxOutputLength
// that the output may reach) into `sink`: a decoder with threads cuts the input into blocks and
// decodes them side by side; an encoder with threads and a block size compresses its blocks
// side by side, so that its block headers are the threaded encoder's for that block size, as xz
// writes them; anything else is one native stream. `internal` has the command line's switches
// of the block splitter.
function openBackend(mode, sink, settings, internal = undefined) {
  if (mode === STREAM_DECODE && settings.threads > 1) {
    return new BlockSplitter(sink, settings, internal);
  }
  if (mode === STREAM_ENCODE && threadedBlocks(settings)) {
    return new BlockEncoder(sink, settings, { flushEach: settings.flush !== LZMA_RUN });
  }
  const coder = new Coder(mode, settings.native, {
    output: new ChunkOutput(settings.chunkSize),
    maxOutputLength: settings.maxOutputLength,
    threads: settings.threads,
    blockSize: settings.blockSize,
  });
  return new SingleCoder(sink, coder, { memlimit: settings.native.memlimit,
    writeFlush: mode === STREAM_ENCODE ? settings.flush : LZMA_RUN });
}

module.exports = { openBackend, SingleCoder };
