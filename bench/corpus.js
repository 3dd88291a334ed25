// Builds the benchmark corpus from files of installed Debian packages, so that any machine with
// the same package versions makes the same bytes: a text part (C and C++ headers, CMake modules
// and their documentation, Node's headers and documentation) and a binary part (shared
// libraries). Files that differ from what their package shipped are left out, so that local
// changes cannot alter the corpus silently.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const MiB = 1024 * 1024;

// Packages that every machine of this kind has: the compiler, CMake and liblzma's development
// files that .ci/run installs, their dependencies, and Node.js itself. Each part is filled in the
// order of this list, each package's files sorted by path.
const TEXT_PACKAGES = [
  'libstdc++-12-dev',
  'libc6-dev',
  'linux-libc-dev',
  'liblzma-dev',
  'cmake-data',
  'nodejs',
];
const BINARY_PACKAGES = [
  'libc6',
  'libstdc++6',
  'libgcc-s1',
  'liblzma5',
  'libssl3',
  'libcurl4',
  'libarchive13',
  'libuv1',
  'libgmp10',
  'libmpfr6',
  'libmpc3',
  'libisl23',
  'libubsan1',
  'liblsan0',
  'libasan8',
  'libtsan2',
];

const SHARED_LIBRARY = /\.so(\.\d+)*$/;
// Libraries larger than this are skipped, so that no single library dominates the binary part.
const MAX_LIBRARY_BYTES = 8 * MiB;

function packageVersion(name) {
  return execFileSync('dpkg-query', ['-W', '-f=${Version}', name], { encoding: 'utf8' });
}

// The package's regular files with the md5 sums that dpkg recorded for them.
function packageFiles(name) {
  const info = '/var/lib/dpkg/info';
  const candidates = [`${name}.md5sums`, `${name}:amd64.md5sums`];
  const sumsFile = candidates.map((f) => path.join(info, f)).find((f) => fs.existsSync(f));
  if (sumsFile === undefined) throw new Error(`no md5sums for package ${name}`);
  const files = [];
  for (const line of fs.readFileSync(sumsFile, 'utf8').split('\n')) {
    const match = /^([0-9a-f]{32}) {2}(.+)$/.exec(line);
    if (match !== null) files.push({ path: '/' + match[2], md5: match[1] });
  }
  return files.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

// The file's bytes when they are still those the package shipped, else null.
function shippedBytes(file) {
  let data;
  try {
    const stat = fs.lstatSync(file.path);
    if (!stat.isFile()) return null;
    data = fs.readFileSync(file.path);
  } catch {
    return null;
  }
  const md5 = crypto.createHash('md5').update(data).digest('hex');
  return md5 === file.md5 ? data : null;
}

function isText(data) {
  return data.indexOf(0) === -1;
}

// Concatenates the chosen files of the packages, in order, up to `size` bytes; the last file is
// cut so that the part is exactly `size` bytes long.
function fillPart(packages, size, accept) {
  const part = Buffer.alloc(size);
  let filled = 0;
  let fileCount = 0;
  const versions = {};
  for (const name of packages) {
    if (filled === size) break;
    versions[name] = packageVersion(name);
    for (const file of packageFiles(name)) {
      if (filled === size) break;
      const data = shippedBytes(file);
      if (data === null || !accept(file.path, data)) continue;
      filled += data.copy(part, filled, 0, Math.min(data.length, size - filled));
      fileCount += 1;
    }
  }
  if (filled < size) throw new Error(`only ${filled} of ${size} bytes found for a corpus part`);
  return { data: part, fileCount, packages: versions };
}

function sha256(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

function sha256File(file) {
  return sha256(fs.readFileSync(file));
}

// The .xz tool's output for a file, written next to it; kept while the input is unchanged.
function xzFile(input, output, args) {
  const stamp = output + '.sha256';
  const inputSum = sha256File(input);
  if (fs.existsSync(output) && fs.existsSync(stamp)) {
    if (fs.readFileSync(stamp, 'utf8') === `${inputSum} ${args.join(' ')}`) return;
  }
  const data = execFileSync('xz', [...args, '-c', input], { maxBuffer: 1 << 30 });
  fs.writeFileSync(output, data);
  fs.writeFileSync(stamp, `${inputSum} ${args.join(' ')}`);
}

// Builds (or reuses) the corpus of one size under `dir` and describes it. `partSize` is the size
// of each part; quick runs use a prefix of the same sequence of files.
function buildCorpus(dir, partSize) {
  fs.mkdirSync(dir, { recursive: true });
  const manifestFile = path.join(dir, 'manifest.json');
  let manifest = null;
  if (fs.existsSync(manifestFile)) {
    manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
    const intact =
      manifest.partSize === partSize &&
      ['text', 'binary', 'all'].every(
        (name) =>
          fs.existsSync(manifest.files[name]) &&
          fs.statSync(manifest.files[name]).size === manifest.sizes[name],
      );
    if (!intact) manifest = null;
  }
  if (manifest === null) {
    const text = fillPart(TEXT_PACKAGES, partSize, (file, data) => isText(data));
    const binary = fillPart(
      BINARY_PACKAGES,
      partSize,
      (file, data) => SHARED_LIBRARY.test(file) && data.length <= MAX_LIBRARY_BYTES,
    );
    const files = {
      text: path.join(dir, 'text.bin'),
      binary: path.join(dir, 'binary.bin'),
      all: path.join(dir, 'all.bin'),
    };
    fs.writeFileSync(files.text, text.data);
    fs.writeFileSync(files.binary, binary.data);
    fs.writeFileSync(files.all, Buffer.concat([text.data, binary.data]));
    manifest = {
      partSize,
      files,
      sizes: { text: partSize, binary: partSize, all: 2 * partSize },
      sha256: { text: sha256(text.data), binary: sha256(binary.data) },
      fileCounts: { text: text.fileCount, binary: binary.fileCount },
      packages: { text: text.packages, binary: binary.packages },
    };
    manifest.sha256.all = sha256(Buffer.concat([text.data, binary.data]));
    fs.writeFileSync(manifestFile, JSON.stringify(manifest, null, 2) + '\n');
  }

  // The compressed parts for the decoding rows, the whole corpus as one stream for the memory
  // figure, and a file of 4,096 blocks for the index rows.
  const compressed = {
    text: path.join(dir, 'text.bin.xz'),
    binary: path.join(dir, 'binary.bin.xz'),
    all: path.join(dir, 'all.bin.xz'),
    blocks: path.join(dir, 'blocks4096.xz'),
  };
  xzFile(manifest.files.text, compressed.text, ['-6', '-T1', '-k']);
  xzFile(manifest.files.binary, compressed.binary, ['-6', '-T1', '-k']);
  xzFile(manifest.files.all, compressed.all, ['-6', '-T1', '-k']);
  const blockSize = Math.ceil(partSize / 4096);
  xzFile(manifest.files.text, compressed.blocks, ['-1', '-T1', `--block-size=${blockSize}`]);
  return {
    ...manifest,
    compressed,
    compressedSizes: Object.fromEntries(
      Object.entries(compressed).map(([k, f]) => [k, fs.statSync(f).size]),
    ),
    compressedSha256: Object.fromEntries(
      Object.entries(compressed).map(([k, f]) => [k, sha256File(f)]),
    ),
  };
}

// A file holding the first `length` bytes of `file`, for the C driver's encoding rows.
function prefixFile(file, length) {
  const out = `${file}.first${length}`;
  if (!fs.existsSync(out) || fs.statSync(out).size !== length) {
    fs.writeFileSync(out, fs.readFileSync(file).subarray(0, length));
  }
  return out;
}

module.exports = { buildCorpus, xzFile, prefixFile, MiB };

if (require.main === module) {
  const quick = process.argv.includes('--quick');
  const dir = path.join(__dirname, '.work', quick ? 'corpus-quick' : 'corpus');
  const corpus = buildCorpus(dir, (quick ? 2 : 32) * MiB);
  console.log(JSON.stringify(corpus, null, 2));
}
