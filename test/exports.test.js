// The export object: its 69 properties in order, their types and values, and how the class
// and functions are made.
'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { native, nativeFile, encoderOptions, runNode } = require('./helpers/native');

// Values that liblzma's ABI fixes, whatever its version.
const FIXED = [
  ['LZMA_OK', 0], ['LZMA_STREAM_END', 1], ['LZMA_NO_CHECK', 2], ['LZMA_UNSUPPORTED_CHECK', 3],
  ['LZMA_GET_CHECK', 4], ['LZMA_MEM_ERROR', 5], ['LZMA_MEMLIMIT_ERROR', 6],
  ['LZMA_FORMAT_ERROR', 7], ['LZMA_OPTIONS_ERROR', 8], ['LZMA_DATA_ERROR', 9],
  ['LZMA_BUF_ERROR', 10], ['LZMA_PROG_ERROR', 11],
  ['LZMA_RUN', 0], ['LZMA_SYNC_FLUSH', 1], ['LZMA_FULL_FLUSH', 2], ['LZMA_FINISH', 3],
  ['LZMA_CHECK_NONE', 0], ['LZMA_CHECK_CRC32', 1], ['LZMA_CHECK_CRC64', 4],
  ['LZMA_CHECK_SHA256', 10],
  ['MF_HC3', 3], ['MF_HC4', 4], ['MF_BT2', 18], ['MF_BT3', 19], ['MF_BT4', 20],
  ['LZMA_MODE_FAST', 1], ['LZMA_MODE_NORMAL', 2],
  ['LZMA_FILTER_X86', 4], ['LZMA_FILTER_POWERPC', 5], ['LZMA_FILTER_IA64', 6],
  ['LZMA_FILTER_ARM', 7], ['LZMA_FILTER_ARMTHUMB', 8], ['LZMA_FILTER_SPARC', 9],
  ['LZMA_FILTER_DELTA', 3], ['LZMA_FILTERS_MAX', 4],
  ['LZMA_FILTER_LZMA1', 2 ** 62], ['LZMA_FILTER_LZMA2', 33],
  ['LZMA_VLI_UNKNOWN', 2 ** 64], ['LZMA_VLI_BYTES_MAX', 9], ['LZMA_CHECK_ID_MAX', 15],
  ['LZMA_CHECK_SIZE_MAX', 64],
  ['LZMA_PRESET_DEFAULT', 6], ['LZMA_PRESET_LEVEL_MASK', 0x1f],
  ['LZMA_PRESET_EXTREME', 0x80000000],
  ['LZMA_TELL_NO_CHECK', 1], ['LZMA_TELL_UNSUPPORTED_CHECK', 2], ['LZMA_TELL_ANY_CHECK', 4],
  ['LZMA_CONCATENATED', 8], ['LZMA_STREAM_HEADER_SIZE', 12],
];
const VERSION = [
  'LZMA_VERSION_MAJOR', 'LZMA_VERSION_MINOR', 'LZMA_VERSION_PATCH', 'LZMA_VERSION_STABILITY',
  'LZMA_VERSION_STABILITY_ALPHA', 'LZMA_VERSION_STABILITY_BETA',
  'LZMA_VERSION_STABILITY_STABLE', 'LZMA_VERSION', 'LZMA_VERSION_STRING',
];
const OWN = [['STREAM_ENCODE', 0], ['STREAM_DECODE', 1], ['BUFSIZ', 512]];
const FUNCTIONS = [
  'isXZ', 'versionString', 'versionNumber', 'easyEncoderMemusage', 'easyDecoderMemusage',
  'parseFileIndex',
];
const ORDER = [
  'LZMA', ...FIXED.map(([n]) => n), ...VERSION, ...OWN.map(([n]) => n), 'HAS_THREADS_SUPPORT',
  ...FUNCTIONS,
];

describe('export object', () => {
  test('holds exactly the 69 properties, in order, as plain data properties', () => {
    assert.equal(ORDER.length, 69);
    assert.deepEqual(Object.keys(native), ORDER);
    assert.deepEqual(Reflect.ownKeys(native), ORDER);
    for (const name of ORDER) {
      const d = Object.getOwnPropertyDescriptor(native, name);
      assert.ok(d.writable && d.enumerable && d.configurable && 'value' in d, name);
    }
  });

  test('constants have their values and types', () => {
    for (const [name, value] of [...FIXED, ...OWN]) assert.equal(native[name], value, name);
    for (const name of ORDER.slice(1, -FUNCTIONS.length)) {
      const expected = name === 'HAS_THREADS_SUPPORT' ? 'boolean'
        : name === 'LZMA_VERSION_STRING' ? 'string' : 'number';
      assert.equal(typeof native[name], expected, name);
    }
    assert.equal(native.HAS_THREADS_SUPPORT, true);
    assert.equal(Number.isSafeInteger(native.LZMA_FILTER_LZMA1), false);
    assert.equal(Number.isSafeInteger(native.LZMA_VLI_UNKNOWN), false);
  });

  test('version constants describe the header the module was built against', () => {
    const n = native;
    assert.deepEqual(
      [n.LZMA_VERSION_STABILITY_ALPHA, n.LZMA_VERSION_STABILITY_BETA, n.LZMA_VERSION_STABILITY_STABLE],
      [0, 1, 2],
    );
    assert.equal(
      n.LZMA_VERSION,
      n.LZMA_VERSION_MAJOR * 1e7 + n.LZMA_VERSION_MINOR * 1e4 + n.LZMA_VERSION_PATCH * 10 +
        n.LZMA_VERSION_STABILITY,
    );
    const suffix = ['alpha', 'beta', ''][n.LZMA_VERSION_STABILITY];
    assert.equal(
      n.LZMA_VERSION_STRING,
      `${n.LZMA_VERSION_MAJOR}.${n.LZMA_VERSION_MINOR}.${n.LZMA_VERSION_PATCH}${suffix}`,
    );
    // The header and the library found by pkg-config are one installation here.
    const header = execFileSync('pkg-config', ['--modversion', 'liblzma']).toString().trim();
    assert.equal(n.LZMA_VERSION_STRING, header);
  });

  test('functions have the empty name; the class is LZMA with three fixed methods', () => {
    for (const name of FUNCTIONS) {
      assert.equal(typeof native[name], 'function');
      assert.equal(native[name].name, '', name);
    }
    const { LZMA } = native;
    assert.equal(LZMA.name, 'LZMA');
    // No static members: only what every plain function has.
    assert.deepEqual(Reflect.ownKeys(LZMA).sort(), Reflect.ownKeys(Function('return function f() {}')()).sort());
    const proto = LZMA.prototype;
    assert.deepEqual(Object.keys(proto), []);
    assert.deepEqual(Object.getOwnPropertyNames(proto).sort(), ['close', 'code', 'codeSync', 'constructor']);
    for (const m of ['code', 'codeSync', 'close']) {
      const d = Object.getOwnPropertyDescriptor(proto, m);
      assert.equal(typeof d.value, 'function');
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false], m);
      const before = proto[m];
      assert.throws(() => { 'use strict'; proto[m] = null; }, TypeError);
      assert.throws(() => delete proto[m], TypeError);
      assert.equal(proto[m], before);
    }
  });

  test('changing the export object changes nothing inside the module', () => {
    const r = runNode(`
      const m = require(process.env.KELVARIN_BINDING);
      const LZMA = m.LZMA;
      for (const k of Object.keys(m)) if (k !== 'LZMA') delete m[k];
      m.LZMA = null;
      const e = new LZMA(0, {check: 4, preset: 6, filters: [33], threads: 1});
      const out = Buffer.alloc(256);
      const r = e.codeSync(3, null, 0, 0, out, 0);
      process.stdout.write(JSON.stringify(r));
    `);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(JSON.parse(r.stdout)[0], 1);
  });

  test('the library reports Node-API version 8 and registers through napi_register_module_v1', (t) => {
    const cc = spawnSync('cc', ['--version']);
    if (cc.status !== 0) return t.skip('no C compiler');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-abi-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const src = path.join(dir, 'abi.c');
    fs.writeFileSync(src, `
      #include <dlfcn.h>
      #include <stdio.h>
      #include <stdint.h>
      int main(int argc, char** argv) {
        void* h = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
        if (!h) { fprintf(stderr, "%s\\n", dlerror()); return 2; }
        int32_t (*version)(void) = (int32_t (*)(void))dlsym(h, "node_api_module_get_api_version_v1");
        void* reg = dlsym(h, "napi_register_module_v1");
        if (!version || !reg) return 3;
        printf("%d %d\\n", version(), version());
        return 0;
      }`);
    execFileSync('cc', ['-o', path.join(dir, 'abi'), src, '-ldl']);
    if (process.env.KELVARIN_SANITIZE) return t.skip('the sanitizer build needs its runtime first');
    const out = execFileSync(path.join(dir, 'abi'), [nativeFile]).toString();
    assert.equal(out.trim(), '8 8');
  });

  test('the suite runs against the build it was started for, in child processes too', () => {
    const build = process.env.KELVARIN_SANITIZE ? ['build-sanitize', 'Release']
      : process.env.KELVARIN_PREBUILT ? ['prebuilds', process.env.KELVARIN_PREBUILT] : ['build', 'Release'];
    assert.equal(nativeFile, fs.realpathSync(path.join(__dirname, '..', ...build, 'kelvarin.node')));
    const r = runNode(`
      const m = require(process.env.KELVARIN_BINDING);
      const loaded = Object.values(require.cache).find((c) => c.exports === m && c.filename.endsWith('.node'));
      process.stdout.write(loaded.filename);
    `);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, nativeFile);
  });

  test('the library exports those two entry points and no other symbol', (t) => {
    const r = spawnSync('nm', ['-D', '--defined-only', nativeFile], { encoding: 'utf8' });
    if (r.error) return t.skip('nm (binutils) is not installed');
    assert.equal(r.status, 0, r.stderr);
    // Each line is "address type name"; the name is the last field.
    const names = r.stdout.split('\n').filter(Boolean).map((line) => line.trim().split(/\s+/).pop());
    assert.deepEqual(names.sort(), ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
  });
});
