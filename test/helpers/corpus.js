// Finds the upstream xz test files for the tests that read them. They live outside the
// repository: in the folder that KELVARIN_XZ_TEST_FILES names (an xz source tree's tests/files),
// else in ../shared/xz-test-files beside the repository. Without them those tests skip.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const ENV = 'KELVARIN_XZ_TEST_FILES';
const repoRoot = path.join(__dirname, '..', '..');
const besideRepo = path.join(repoRoot, '..', 'shared', 'xz-test-files');
const HOW = `set ${ENV} to an xz source tree's tests/files`;

const isDir = (p) => fs.statSync(p, { throwIfNoEntry: false })?.isDirectory() === true;

// The folder and, when there is none, the reason. A variable that is set wins over the folder
// beside the repository, so that a wrong path is reported instead of quietly replaced.
function locate() {
  const fromEnv = process.env[ENV];
  if (fromEnv) {
    const dir = path.resolve(fromEnv);
    return isDir(dir) ? { dir, note: false } : { dir: null, note: `${ENV}=${fromEnv} is not a folder: ${HOW}` };
  }
  if (isDir(besideRepo)) return { dir: besideRepo, note: false };
  return { dir: null, note: `the upstream xz test files are not here: ${HOW}` };
}

const { dir, note } = locate();

// The project's copy of the corpus has MANIFEST.tsv, one row per .xz file with the figures
// measured on it; an xz source tree has none, so the tests that compare with it skip there.
const manifestFile = dir === null ? null : path.join(dir, 'MANIFEST.tsv');
const manifest = manifestFile !== null && fs.existsSync(manifestFile) ? readManifest(manifestFile) : null;
let manifestSkipNote = false;
if (dir === null) manifestSkipNote = note;
else if (manifest === null) manifestSkipNote = `${dir} has no MANIFEST.tsv with the expected figures`;

// The rows of a tab-separated file with one header line, as objects keyed by column.
function readManifest(file) {
  const [header, ...lines] = fs.readFileSync(file, 'utf8').trim().split('\n');
  const columns = header.split('\t');
  return lines.map((line) => {
    const fields = line.split('\t');
    return Object.fromEntries(columns.map((column, i) => [column, fields[i]]));
  });
}

function requireDir() {
  if (dir === null) throw new Error(note);
  return dir;
}

// The absolute path of a corpus file, given as a path relative to the corpus folder.
function file(name) {
  return path.join(requireDir(), name);
}

function read(name) {
  return fs.readFileSync(file(name));
}

// The .xz files, sorted by name.
function xzFiles() {
  return fs.readdirSync(requireDir()).filter((name) => name.endsWith('.xz')).sort();
}

// The .lzma and .lz files, sorted, as paths relative to the corpus folder: the project's copy
// keeps them in other-formats/, an xz source tree beside the .xz files.
function otherFormats() {
  const others = path.join(requireDir(), 'other-formats');
  const [where, prefix] = isDir(others) ? [others, 'other-formats/'] : [dir, ''];
  return fs.readdirSync(where).filter((name) => /\.(lzma|lz)$/.test(name)).sort()
    .map((name) => prefix + name);
}

module.exports = {
  ENV,
  dir,
  skipNote: note,
  manifest,
  manifestSkipNote,
  file,
  read,
  xzFiles,
  otherFormats,
};
