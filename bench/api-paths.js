// The public JavaScript API (`require('..')`) on the benchmark data: the one-shot calls and the
// streams at their default chunk size. Each function resolves to the seconds from the call to
// its result.
'use strict';

const { Readable, Writable, pipeline } = require('node:stream');
const { now, seconds } = require('./native-paths');

const kelvarin = require('..');

function oneShotSync(name, input, opts) {
  const start = now();
  const output = kelvarin[name](input, opts);
  return Promise.resolve({ seconds: seconds(start), outBytes: output.length });
}

function oneShotAsync(name, input, opts) {
  return new Promise((resolve, reject) => {
    const start = now();
    kelvarin[name](input, opts, (error, output) => {
      const elapsed = seconds(start);
      if (error) reject(error);
      else resolve({ seconds: elapsed, outBytes: output.length });
    });
  });
}

// Pipes `input`, cut into `chunk`-byte views (as a file read stream would deliver it), through
// a fresh stream from `factory` into a sink that counts the bytes.
function piping(factory, input, chunk, opts) {
  const pieces = [];
  for (let offset = 0; offset < input.length; offset += chunk) {
    pieces.push(input.subarray(offset, offset + chunk));
  }
  return new Promise((resolve, reject) => {
    let outBytes = 0;
    const sink = new Writable({
      write(data, encoding, callback) {
        outBytes += data.length;
        callback();
      },
    });
    const start = now();
    pipeline(Readable.from(pieces), kelvarin[factory](opts), sink, (error) => {
      const elapsed = seconds(start);
      if (error) reject(error);
      else resolve({ seconds: elapsed, outBytes });
    });
  });
}

module.exports = { oneShotSync, oneShotAsync, piping };
