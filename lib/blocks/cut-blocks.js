// The blocks that the block splitter cuts out of its input, decoded on the worker pool: one
// block by itself, into its own output, or a batch of small consecutive blocks of one stream
// as one run. Their output Buffers come from the splitter's pool.
'use strict';

const { Output } = require('../engine/output');
const { runInput, decodeRun, kOverflowRoom } = require('./runs');

// One block cut out of the input, decoded on the worker pool into its own output. Its index
// record is known once it is decoded: the header need not give the uncompressed size.
function decodeCutBlock(stream, bytes, unpaddedSize, uncompressedSize, settings, limit, spares,
  callback) {
  // A header that gives the decoded size lets the block decode into a Buffer of that size, when
  // the limit allows it; a wrong size is then the decoder's to refuse. liblzma holds the block
  // to that size, so the window past it only has to let the decoder read on to the stream's
  // end, and stays small.
  let first = Math.min(Math.max(bytes.length * 4, 65536), 8 << 20);
  let exact;
  if (uncompressedSize !== null && uncompressedSize <= limit) {
    exact = spares.take(uncompressedSize);
    if (exact !== undefined) first = kOverflowRoom;
  }
  const output = new Output(limit, first, exact);
  const block = { totalSize: bytes.length, unpaddedSize, uncompressedSize: null };
  return decodeRun({ bytes, stream, records: [block], output, nativeOptions: settings.native,
    limit }, (error) => callback(error, output.result()));
}

// Several consecutive blocks of one stream, cut out together and decoded on the worker pool as
// one stream of those blocks: the stream header, their bytes as they are, and an index of their
// records, each block's sizes as its header gives them. liblzma checks each block against its
// header and its record as in the whole file. callback(error, output) runs once unless the
// returned handle's cancel() is called first.
function decodeBatch(stream, bytes, records, settings, limit, spares, callback) {
  const size = records.reduce((sum, record) => sum + record.uncompressedSize, 0);
  const output = new Output(limit, 65536, size <= limit ? spares.take(size) : undefined);
  return decodeRun({ input: runInput(stream, records, bytes), stream, records, output,
    nativeOptions: settings.native, limit }, (error) => callback(error, output.result()));
}

// Starts decoding the block `bytes` of `stream`, cut out of the input, whose index record is
// `record` ({ unpaddedSize, uncompressedSize }, filled in once it is decoded), into a Buffer of
// its own, at most `limit` bytes. `fromIndex` says that the size came from the file's index
// rather than the block header: the block's bytes are then right (the index's sizes add up to
// the file), but the index could misstate where in its last four bytes the block's padding
// starts. liblzma would check that only at the stream's end, after decoding every block, so a
// block that fails under the index's figure is tried under the other three before its error
// stands. callback(error, output) runs once, with the first error, unless the returned handle's
// cancel() comes first; the handle's `coder` is the decoder of the try being decoded.
function startCutBlock({ stream, bytes, record, uncompressedSize, fromIndex, settings, limit,
  pool }, callback) {
  const length = bytes.length;
  const { unpaddedSize } = record;
  const candidates = fromIndex
    ? [0, 1, 2, 3].map((k) => length - k).filter((n) => n !== unpaddedSize && n > 0) : [];
  let firstError = null;
  const handle = {
    current: null,
    cancelled: false,
    get coder() {
      return this.current.coder;
    },
    cancel() {
      this.cancelled = true;
      this.current.cancel();
    },
  };
  const attempt = (size) => {
    handle.current = decodeCutBlock(stream, bytes, size, uncompressedSize, settings, limit, pool,
      (error, result) => {
        if (handle.cancelled) return;
        if (error && firstError === null) firstError = { error, result };
        if (error && candidates.length > 0) {
          attempt(candidates.shift());
          return;
        }
        if (!error) {
          record.unpaddedSize = size;
          record.uncompressedSize = result.length;
        }
        callback(error ? firstError.error : null, error ? firstError.result : result);
      });
  };
  attempt(unpaddedSize);
  return handle;
}

module.exports = { startCutBlock, decodeBatch };
