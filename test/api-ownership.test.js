// Memory that a caller can take away while a step runs on the worker pool: an input whose
// ArrayBuffer is transferred and collected or shrunk during xz()/unxz(), and stream output that
// a consumer transfers. Each case runs in a child process, where a crash or a sanitizer report is
// an exit status; under the sanitizer build a use after free is caught even when it would not
// crash.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnAsync } = require('./helpers/child');

const entry = JSON.stringify(path.join(__dirname, '..'));
const promises = JSON.stringify(path.join(__dirname, '..', 'lib', 'promises.js'));

// The content is made once, here, and read by every child from a file in `dir`. Its compressed
// form, which takes far longer to make than any case, is made once too, by a child of its own
// that starts with the cases; each case gets it on its standard input once it is ready, so the
// compressing cases run while it is made.
const size = 24 * 1024 * 1024;
function content() {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i += 4) bytes.writeUInt32LE((i * 2654435761) >>> 12, i);
  return bytes;
}

const contentFile = (dir) => JSON.stringify(path.join(dir, 'content'));

// The compressed content, made by the synchronous form.
const packSource = (dir) => `
const kelvarin = require(${entry});
const fs = require('node:fs');
process.stdout.write(kelvarin.xzSync(fs.readFileSync(${contentFile(dir)}), { preset: 1 }));
`;

// Each child reads its input, starts the call, takes the memory away at once, and prints "ok"
// when the result is right.
const prelude = (dir) => `
const kelvarin = require(${entry});
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { MessageChannel } = require('node:worker_threads');
const expected = fs.readFileSync(${contentFile(dir)});
// The compressed content, read from standard input when it is first needed: reading waits
// until the parent has sent all of it.
let packedBytes = null;
const packed = () => (packedBytes ??= fs.readFileSync(0));
function transferAway(buffer) {
  let taken = structuredClone(buffer.buffer, { transfer: [buffer.buffer] });
  taken = null;
  gc();
  assert.equal(buffer.length, 0);
}
function resizable(source) {
  const memory = new ArrayBuffer(source.length, { maxByteLength: source.length });
  const view = Buffer.from(memory);
  source.copy(view);
  return [memory, view];
}
const done = (error, result, want) => {
  if (error) throw error;
  assert.ok(result.equals(want));
  console.log('ok');
};
`;

const cases = [
  [
    'xz() on an input transferred and collected meanwhile',
    `const input = Buffer.from(expected);
     kelvarin.xz(input, { preset: 1 }, (e, r) => done(e, r, packed()));
     transferAway(input);`,
  ],
  [
    'unxz() on an input transferred and collected meanwhile',
    `const input = Buffer.from(packed());
     kelvarin.unxz(input, (e, r) => done(e, r, expected));
     transferAway(input);`,
  ],
  [
    'the promise form of unxz() on an input transferred meanwhile',
    `const input = Buffer.from(packed());
     require(${promises}).unxz(input).then((r) => done(null, r, expected), done);
     transferAway(input);`,
  ],
  [
    'xz() on a resizable ArrayBuffer shrunk meanwhile',
    `const [memory, input] = resizable(expected);
     kelvarin.xz(input, { preset: 1 }, (e, r) => done(e, r, packed()));
     memory.resize(0);`,
  ],
  [
    'unxz() on a resizable ArrayBuffer shrunk meanwhile',
    `const [memory, input] = resizable(packed());
     kelvarin.unxz(input, (e, r) => done(e, r, expected));
     memory.resize(0);`,
  ],
  [
    'a createUnxz() consumer that transfers each chunk it receives',
    `const { port1, port2 } = new MessageChannel();
     const copies = [];
     const unxz = kelvarin.createUnxz({ chunkSize: 256 * 1024 });
     unxz.on('data', (chunk) => {
       copies.push(Buffer.from(chunk));
       // The chunk's memory is the stream's own, so it is copied rather than transferred
       // (or the transfer is refused, on Node versions that refuse it).
       try { port1.postMessage(chunk, [chunk.buffer]); } catch (e) { assert.equal(e.name, 'DataCloneError'); }
       gc();
     });
     unxz.on('end', () => { port1.close(); done(null, Buffer.concat(copies), expected); });
     unxz.end(packed());`,
  ],
];

// The children are independent of each other and run side by side.
describe('memory the caller can take away during a step', { timeout: 300000, concurrency: true }, () => {
  let dir;
  let packing;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-ownership-'));
    fs.writeFileSync(path.join(dir, 'content'), content());
    packing = spawnAsync(process.execPath, ['-e', packSource(dir)]).then((made) => {
      assert.equal(made.status, 0, made.stderr.toString());
      return made.stdout;
    });
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  for (const [name, body] of cases) {
    test(name, async () => {
      const child = await spawnAsync(process.execPath, ['--expose-gc', '-e', prelude(dir) + body], {
        encoding: 'utf8',
        input: packing,
      });
      // A child that got no compressed content fails for want of it; the maker's own error
      // says why.
      await packing;
      assert.equal(child.error, undefined);
      assert.equal(child.signal, null, child.stderr);
      assert.equal(child.status, 0, child.stderr);
      assert.equal(child.stdout.trim(), 'ok');
    });
  }
});
