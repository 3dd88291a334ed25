// Child process: the peak resident memory of one one-shot `unxz` of the given .xz files
// (concatenated into one input). Prints one JSON object; figures are in bytes.
//   node peak-rss.js FILE...
'use strict';

const fs = require('node:fs');

function status() {
  const text = fs.readFileSync('/proc/self/status', 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)[1]) * 1024;
  return { rss: field('VmRSS'), hwm: field('VmHWM') };
}

// Writing 5 to clear_refs resets the peak (VmHWM) to the current resident size, so that the
// peak read afterwards belongs to the decompression alone.
function resetPeak() {
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
    return true;
  } catch {
    return false;
  }
}

const kelvarin = require('../..');
const input = Buffer.concat(process.argv.slice(2).map((file) => fs.readFileSync(file)));
// A warm-up on a small stream, so that loading the module is not part of the figure.
kelvarin.unxzSync(kelvarin.xzSync(Buffer.from('warm-up')));
globalThis.gc?.();

const peakReset = resetPeak();
const before = status();
kelvarin.unxz(input, (error, output) => {
  if (error) throw error;
  const after = status();
  const decoderMemory = kelvarin.easyDecoderMemusage();
  const bound = output.length + decoderMemory + 16 * 1024 * 1024;
  console.log(
    JSON.stringify({
      peakReset,
      inBytes: input.length,
      outBytes: output.length,
      decoderMemory,
      rssBefore: before.rss,
      peak: after.hwm,
      growth: after.hwm - before.rss,
      bound,
    }),
  );
});
