// XzCompressionStream and XzDecompressionStream: TransformStreams for readable.pipeThrough(),
// in the manner of the global CompressionStream, each driving one Xz or Unxz stream.
'use strict';

const { Xz, Unxz } = require('./streams');
const { invalidArgType } = require('./options');

// The transformer of a web TransformStream over a Node Transform: chunks are written to the
// Node stream, and its output is enqueued as it comes. A chunk's promise settles when the Node
// stream has taken the chunk in, which gives the web stream its backpressure.
function transformerOver(node) {
  let controller;
  let failure = null;
  node.on('data', (chunk) => {
    controller.enqueue(new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.length));
  });
  node.on('error', (error) => {
    failure = error;
    controller.error(error);
  });
  return {
    start(c) {
      controller = c;
    },
    transform(chunk) {
      if (!ArrayBuffer.isView(chunk) && !(chunk instanceof ArrayBuffer)) {
        const expected = 'an instance of ArrayBuffer, Buffer, TypedArray, or DataView';
        throw invalidArgType('chunk', expected, chunk);
      }
      const bytes = ArrayBuffer.isView(chunk)
        ? Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength)
        : Buffer.from(chunk);
      return new Promise((resolve, reject) => {
        node.write(bytes, (error) => (error ? reject(error) : resolve()));
      });
    },
    flush() {
      return new Promise((resolve, reject) => {
        if (failure !== null) {
          reject(failure);
          return;
        }
        node.once('end', resolve);
        node.once('error', reject);
        node.end();
      });
    },
    cancel() {
      node.destroy();
    },
  };
}

// Compresses the bytes piped through it into one .xz stream; takes createXz's options.
class XzCompressionStream extends TransformStream {
  constructor(options) {
    super(transformerOver(new Xz(options)));
  }
}

// Decompresses .xz bytes piped through it; takes createUnxz's options.
class XzDecompressionStream extends TransformStream {
  constructor(options) {
    super(transformerOver(new Unxz(options)));
  }
}

module.exports = { XzCompressionStream, XzDecompressionStream };
