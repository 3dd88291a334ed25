// What a stream gives out, read the ways the tests read it: piped through from pieces, iterated
// to its end, or drained up to its end or its error with what came before the error.
'use strict';

const { Readable, Writable } = require('node:stream');
const { pipeline } = require('node:stream/promises');

// `buffer` cut into pieces of `size` bytes, the last one shorter.
function chunksOf(buffer, size) {
  const chunks = [];
  for (let i = 0; i < buffer.length; i += size) chunks.push(buffer.subarray(i, i + size));
  return chunks;
}

// The pieces of `input` (any iterable of chunks) piped through the Transform `stream`, as one
// Buffer; rejects with the first error of the pipeline.
async function pipeThrough(stream, input) {
  const out = [];
  await pipeline(Readable.from(input), stream, new Writable({
    write(chunk, encoding, callback) {
      out.push(chunk);
      callback();
    },
  }));
  return Buffer.concat(out);
}

// Everything a Node readable or a web ReadableStream gives out, as one Buffer, each chunk first
// handed to `onChunk` where it is given; rejects with the stream's error.
async function collect(readable, onChunk = () => {}) {
  const chunks = [];
  for await (const chunk of readable) {
    onChunk(chunk);
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

// Everything a Node stream gives out up to its end or its error, as { output, error } (error
// null at the end). An async iterator would drop the chunks still buffered when the error comes;
// this keeps them.
function drain(stream) {
  return new Promise((resolve) => {
    const chunks = [];
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('end', () => resolve({ output: Buffer.concat(chunks), error: null }));
    stream.on('error', (error) => resolve({ output: Buffer.concat(chunks), error }));
  });
}

module.exports = { chunksOf, pipeThrough, collect, drain };
