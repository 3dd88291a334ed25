// A tiny test-only addon that reads the host's external-memory account: its export is a function
// that returns the total that napi_adjust_external_memory reports for a change of 0. It is built
// with the system C compiler into a temporary directory and is never part of the package.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const headers = path.join(__dirname, '..', '..', 'node_modules', 'node-api-headers', 'include');

const source = `
#include <node_api.h>

static napi_value Total(napi_env env, napi_callback_info info) {
  (void)info;
  int64_t total;
  napi_value result;
  if (napi_adjust_external_memory(env, 0, &total) != napi_ok) return NULL;
  if (napi_create_double(env, (double)total, &result) != napi_ok) return NULL;
  return result;
}

NAPI_MODULE_INIT() {
  (void)exports;
  napi_value total;
  if (napi_create_function(env, "externalMemory", NAPI_AUTO_LENGTH, Total, NULL, &total) != napi_ok) {
    return NULL;
  }
  return total;
}
`;

// Builds the probe and returns { file, remove }, or null when there is no C compiler. A compiler
// that is there but fails throws, with its output.
function buildMemoryProbe() {
  const compiler = process.env.CC || 'cc';
  // The compiler must not get the sanitizer runtime that the sanitizer run preloads.
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  if (spawnSync(compiler, ['--version'], { stdio: 'ignore', env }).status !== 0) return null;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvarin-probe-'));
  const file = path.join(dir, 'probe.node');
  fs.writeFileSync(path.join(dir, 'probe.c'), source);
  // The Node-API functions are left undefined here; the host process provides them at load time.
  const r = spawnSync(compiler, [
    '-std=c99', '-Wall', '-Wextra', '-DNAPI_VERSION=8', '-shared', '-fPIC',
    '-I', headers, '-o', file, path.join(dir, 'probe.c'),
  ], { encoding: 'utf8', env });
  if (r.status !== 0) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw new Error(`the memory probe did not build:\n${r.stdout}${r.stderr}`);
  }
  return { file, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

module.exports = { buildMemoryProbe };
