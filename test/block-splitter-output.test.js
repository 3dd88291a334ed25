// How the block splitter hands its output over: Buffers that the consumer gives back are decoded
// into again, blocks go on being decoded while the consumer is full, and chunks that the caller
// hands over are kept without a copy. Whatever the consumer does, the bytes are those of the
// input; the command line, whose output Buffers go back once its sink holds none of them, gives
// xz's bytes into a pipe that is read slowly.
'use strict';

const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const options = require('../lib/options');
const { BlockSplitter } = require('../lib/blocks/splitter');
const { spawnAsync } = require('./helpers/child');
const { BIN, makeTempDir, removeTempDir, shellWord } = require('./helpers/cli');
const { xz } = require('./helpers/xz-fixtures');
const { noisyText } = require('./helpers/samples');

// Two streams of blocks of different sizes, with a short last block in each: Buffers given back
// by one block are taken by blocks of other sizes.
const data = noisyText(2400000, 7);
const first = data.subarray(0, 1500000);
const second = data.subarray(1500000);
const file = Buffer.concat([
  xz(['-6', '-T2', '--block-size=300000'], first),
  xz(['-6', '-T2', '--block-size=170000'], second),
]);

// Blocks large enough to be decoded each by itself, rather than together in a batch, all of one
// size but the last.
const large = noisyText(9600000, 11);
const largeBlocks = xz(['-1', '-T2', '--block-size=1200000'], large);

// Decodes `input` with a splitter of `threads` threads, written in chunks of `chunkSize`;
// `consumer(chunk, splitter)` sees each pushed chunk and returns what push() returns. Resolves
// to the bytes pushed, copied as they came.
function split(input, { threads = 3, chunkSize = 256 * 1024, inputOwned = false,
  consumer = () => true } = {}) {
  return new Promise((resolve, reject) => {
    const settings = options.decoderOptions({ threads });
    const out = [];
    let splitter = null;
    splitter = new BlockSplitter({
      push(chunk) {
        out.push(Buffer.from(chunk));
        return consumer(chunk, splitter);
      },
      destroy: reject,
    }, settings, { inputOwned });
    let at = 0;
    const next = () => {
      if (at >= input.length) {
        splitter.end((error) => (error ? reject(error) : resolve(Buffer.concat(out))));
        return;
      }
      // Owned chunks are fresh copies that nothing else holds, as the command line reads them.
      const chunk = input.subarray(at, at + chunkSize);
      at += chunkSize;
      splitter.write(inputOwned ? Buffer.from(chunk) : chunk, next);
    };
    next();
  });
}

describe('the block splitter decodes into Buffers given back', () => {
  const held = [];
  const consumers = [
    ['nothing is given back', () => true],
    ['each chunk is given back as it is pushed', (chunk, splitter) => {
      splitter.release(chunk);
      return true;
    }],
    ['each chunk is given back twice', (chunk, splitter) => {
      splitter.release(chunk);
      splitter.release(chunk);
      return true;
    }],
    ['chunks are given back three pushes late', (chunk, splitter) => {
      held.push(chunk);
      if (held.length > 3) splitter.release(held.shift());
      return true;
    }],
    // Memory the splitter did not make stays the consumer's: no block may decode into it.
    ['memory the splitter did not make is given back', (chunk, splitter) => {
      const foreign = Buffer.alloc(chunk.length, 0x55);
      held.push(foreign);
      splitter.release(foreign);
      return true;
    }],
  ];
  const inputs = [
    ['blocks decoded in batches, two streams', file, data],
    ['blocks decoded each by itself', largeBlocks, large],
  ];
  for (const [name, consumer] of consumers) {
    for (const inputOwned of [false, true]) {
      test(`${name}${inputOwned ? ', with the input handed over' : ''}`, async () => {
        for (const [shape, input, expected] of inputs) {
          held.length = 0;
          assert.ok((await split(input, { consumer, inputOwned })).equals(expected), shape);
          if (name.startsWith('memory')) {
            assert.ok(held.every((foreign) => foreign.every((byte) => byte === 0x55)), shape);
          }
        }
      });
    }
  }

  test('without the input handed over, chunks changed after their write are read as written', async () => {
    const settings = options.decoderOptions({ threads: 2 });
    const out = [];
    const result = await new Promise((resolve, reject) => {
      const splitter = new BlockSplitter({
        push(chunk) {
          out.push(Buffer.from(chunk));
          splitter.release(chunk);
          return true;
        },
        destroy: reject,
      }, settings);
      const chunk = Buffer.from(file);
      splitter.write(chunk, () => {
        chunk.fill(0);
        splitter.end((error) => (error ? reject(error) : resolve(Buffer.concat(out))));
      });
    });
    assert.ok(result.equals(data));
  });
});

describe('the block splitter decodes while its consumer is full', () => {
  test('blocks after the first are decoded before the consumer takes more', async () => {
    const threads = 2;
    let parked = null;
    const output = split(largeBlocks, {
      threads,
      chunkSize: largeBlocks.length,
      consumer: (chunk, splitter) => {
        if (parked !== null) return true;
        parked = splitter;
        return false;
      },
    });
    // The splitter's window holds twice as many blocks as it has threads; with the first block
    // delivered, those after it are cut and decoded though the consumer wants nothing.
    for (let turn = 0; ; turn++) {
      if (parked !== null && parked.scheduler.held().length >= threads + 1) break;
      assert.ok(turn < 2000, 'no blocks were decoded while the consumer was full');
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    parked.resume();
    assert.ok((await output).equals(large));
  });
});

describe('the command line into a pipe that is read slowly', { timeout: 120000 }, () => {
  test('-T3 -dc gives the decoded bytes, from a file and from a pipe', async () => {
    const dir = makeTempDir();
    after(() => removeTempDir(dir));
    const input = path.join(dir, 'in.xz');
    fs.writeFileSync(input, file);
    const command = [process.execPath, BIN, '-T3', '-dc'].map(shellWord).join(' ');
    // The reader takes its first bytes only after a pause, so that writes wait on the pipe
    // while later blocks are decoded.
    const slowly = '{ sleep 0.3; cat; }';
    for (const script of [`${command} ${shellWord(input)} | ${slowly}`,
      `cat ${shellWord(input)} | ${command} | ${slowly}`]) {
      const run = await spawnAsync('/bin/bash', ['-c', `set -o pipefail; ${script}`]);
      assert.equal(run.status, 0, run.stderr.toString());
      assert.ok(Buffer.from(run.stdout).equals(data), script);
    }
  });
});
