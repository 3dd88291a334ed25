// kelvarin/promises: xz and unxz returning Promises. options.signal (an AbortSignal) cancels
// the work between coding steps.
'use strict';

const native = require('./binding');
const { promiseForm } = require('./api/oneshot');

// Resolves to the .xz compression of input.
function xz(input, options) {
  return promiseForm(native.STREAM_ENCODE, xz, input, options);
}

// Resolves to the decompression of .xz input.
function unxz(input, options) {
  return promiseForm(native.STREAM_DECODE, unxz, input, options);
}

module.exports = { xz, unxz };
