// Child process: the event-loop delay while a file is compressed asynchronously, with the
// one-shot `xz` or with a `code` loop over the native module. Prints one JSON object.
//   node event-loop.js FILE PRESET api|native
'use strict';

const fs = require('node:fs');
const { monitorEventLoopDelay } = require('node:perf_hooks');

const [file, presetText, how] = process.argv.slice(2);
const input = fs.readFileSync(file);
const preset = Number(presetText);

function compress(callback) {
  if (how === 'api') {
    require('../..').xz(input, { preset }, (error, output) => callback(error, output && output.length));
    return;
  }
  const { codeLoop } = require('../native-paths');
  codeLoop('encode', input, 1024 * 1024, preset).then(
    (result) => callback(null, result.outBytes),
    callback,
  );
}

// A short warm-up compression, so that loading the module is not part of the figure.
const warmInput = input.subarray(0, 64 * 1024);
require('../..').xzSync(warmInput, { preset });

const histogram = monitorEventLoopDelay({ resolution: 1 });
histogram.enable();
const start = process.hrtime.bigint();
compress((error, outBytes) => {
  histogram.disable();
  if (error) throw error;
  const ms = (ns) => ns / 1e6;
  console.log(
    JSON.stringify({
      how,
      inBytes: input.length,
      outBytes,
      seconds: Number(process.hrtime.bigint() - start) / 1e9,
      p50Ms: ms(histogram.percentile(50)),
      p99Ms: ms(histogram.percentile(99)),
      maxMs: ms(histogram.max),
      samples: histogram.count,
    }),
  );
});
