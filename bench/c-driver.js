// Builds the C reference driver with the system compiler against the system liblzma, and runs
// it as one long-lived process (`lzma-driver serve`) that answers a command per line.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { execFileSync, spawn } = require('node:child_process');

const source = path.join(__dirname, 'driver.c');
const binary = path.join(__dirname, '.work', 'lzma-driver');

function pkgConfig(flag) {
  return execFileSync('pkg-config', [flag, 'liblzma'], { encoding: 'utf8' }).trim().split(/\s+/);
}

// Compiles the driver when it is missing or older than its source.
function buildDriver() {
  fs.mkdirSync(path.dirname(binary), { recursive: true });
  const stale =
    !fs.existsSync(binary) || fs.statSync(binary).mtimeMs < fs.statSync(source).mtimeMs;
  if (stale) {
    const args = ['-O2', '-Wall', '-Wextra', '-Werror', '-o', binary, source];
    args.push(...pkgConfig('--cflags').filter(Boolean), ...pkgConfig('--libs'));
    execFileSync(process.env.CC || 'cc', args, { stdio: 'inherit' });
  }
  return binary;
}

// The running driver. `run(...words)` sends one command and resolves to its JSON answer;
// commands are answered in order, one at a time.
class Driver {
  constructor() {
    this.child = spawn(binary, ['serve'], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.waiting = [];
    this.exited = null;
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.waiting.shift().resolve(JSON.parse(line));
    });
    this.child.on('exit', (code, signal) => {
      this.exited = new Error(`the C driver exited (${signal ?? code})`);
      for (const waiter of this.waiting.splice(0)) waiter.reject(this.exited);
    });
  }

  run(...words) {
    if (this.exited) return Promise.reject(this.exited);
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.child.stdin.write(words.join(' ') + '\n');
    });
  }

  close() {
    this.child.stdin.end();
  }
}

function compilerVersion() {
  return execFileSync(process.env.CC || 'cc', ['--version'], { encoding: 'utf8' }).split('\n')[0];
}

module.exports = { buildDriver, Driver, compilerVersion };
