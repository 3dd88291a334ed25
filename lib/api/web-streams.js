// XzCompressionStream and XzDecompressionStream: readable/writable pairs for
// readable.pipeThrough(), in the manner of the global CompressionStream, each over one Xz or
// Unxz stream.
//
// The pair is made here rather than by Node's own adapter, stream.Duplex.toWeb(), from which
// Node builds its CompressionStream. Over an Xz or Unxz stream that adapter fails the tests in
// test/api-web-streams.test.js on Node 20 and 22:
// - "a reader that holds back stops the writer": its writable side queues chunks against the
//   Node stream's writable high-water mark counted in chunks, not bytes, so a writer is held
//   back only after a million chunks; the source is read on without end.
// - "cancelling or destroying a decoder at any moment": after a cancel it still hands the Node
//   stream's chunks to the closed controller, which throws ERR_INVALID_STATE into the process.
// - "ArrayBuffer and DataView chunks are taken": it writes each chunk to the Node stream as it
//   comes, and a Node stream refuses an ArrayBuffer.
// On Node 24 those pass, but a string chunk is written on as text instead of being refused as
// the global CompressionStream refuses it.
'use strict';

const { Xz, Unxz } = require('./streams');
const { webChunk } = require('../options');

// The writable side takes each chunk once the Node stream has taken it in, so a writer waits
// while the coder is behind. The readable side pulls: the Node stream is paused whenever the
// web stream's queue is full and resumed when the reader asks for more, so nothing is decoded
// ahead of a reader that does not read (a bomb stays a few windows of memory).
function pairOver(node) {
  let failure = null;
  let closedReadable = false;
  node.pause();

  const readable = new ReadableStream({
    start(controller) {
      // Once the web stream is closed, errored or cancelled, nothing more goes to its controller:
      // a Node stream can still emit chunks, its end or an error after destroy(), and a
      // controller that is closed throws on each of them.
      node.on('data', (chunk) => {
        if (closedReadable) return;
        controller.enqueue(new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.length));
        if (controller.desiredSize <= 0) node.pause();
      });
      node.once('end', () => {
        if (closedReadable) return;
        closedReadable = true;
        controller.close();
      });
      node.on('error', (error) => {
        failure = error;
        if (!closedReadable) {
          closedReadable = true;
          controller.error(error);
        }
      });
    },
    pull() {
      node.resume();
    },
    cancel(reason) {
      closedReadable = true;
      node.destroy(reason instanceof Error ? reason : undefined);
    },
  });

  const writable = new WritableStream({
    write(chunk) {
      let bytes;
      try {
        bytes = webChunk(chunk);
      } catch (error) {
        node.destroy(error);
        throw error;
      }
      return new Promise((resolve, reject) => {
        node.write(bytes, (error) => (error ? reject(error) : resolve()));
      });
    },
    close() {
      return new Promise((resolve, reject) => {
        if (failure !== null) {
          reject(failure);
          return;
        }
        node.end(() => resolve());
        node.once('error', reject);
      });
    },
    abort(reason) {
      node.destroy(reason instanceof Error ? reason : undefined);
    },
  });

  return { readable, writable };
}

// The shape of the global CompressionStream: `readable` and `writable`, made once.
class PairStream {
  #pair;

  constructor(node) {
    this.#pair = pairOver(node);
  }

  get readable() {
    return this.#pair.readable;
  }

  get writable() {
    return this.#pair.writable;
  }
}

// Compresses the bytes piped through it into one .xz stream; takes createXz's options.
class XzCompressionStream extends PairStream {
  constructor(options) {
    super(new Xz(options));
  }
}

// Decompresses .xz bytes piped through it; takes createUnxz's options.
class XzDecompressionStream extends PairStream {
  constructor(options) {
    super(new Unxz(options));
  }
}

module.exports = { XzCompressionStream, XzDecompressionStream };
