// The errors of loading the native module: no module loads on this platform, or the one built
// on this machine is broken; and how the command line prints them. They need no native module,
// so the loader (lib/binding.js) takes them from here; lib/errors.js gives them out with the
// package's other errors.
'use strict';

const path = require('node:path');

// The command that builds the module from source, with the package's own path in it: an
// installed package has no install script, so a build is asked for by name.
const kBuildCommand = `node ${JSON.stringify(path.join(__dirname, '..', 'scripts', 'build.js'))}`;
const kBuildNeeds = "a C++17 compiler, CMake 3.15 or later, pkg-config and liblzma's development files " +
  '(Debian/Ubuntu: apt-get install g++ cmake pkg-config liblzma-dev)';

// Error ERR_KELVARIN_NOT_BUILT: no native module loads on the platform `tag`; `failures` are the
// errors of the files that were there but did not load; `missing` names the platform's package
// when the package lists it but it is not installed (an install with --omit=optional, or a lock
// file made on another platform with an npm that left it out).
function notBuilt(tag, failures, missing = null) {
  const tried = failures.map((failure) => `\n  ${failure.message}`).join('');
  const install = missing === null ? ''
    : `Install ${missing}, the optional dependency that carries the prebuilt module (reinstall ` +
      'without --omit=optional), or build it from source: ';
  const error = new Error(
    `kelvarin: no native module loads on this platform (${tag}).${tried}\n${install}` +
      `Run \`${kBuildCommand}\` to build it from source, which needs ${kBuildNeeds}.`,
    failures.length > 0 ? { cause: failures[0] } : undefined,
  );
  error.code = 'ERR_KELVARIN_NOT_BUILT';
  return error;
}

// Error ERR_KELVARIN_BROKEN_BUILD: the module built on this machine, `file`, is there but does
// not load, for the reason `failure` gives. The prebuilt module is not loaded in its place:
// whoever built it meant it to be the one that runs.
function brokenBuild(file, failure) {
  const why = failure.message.includes(file) ? failure.message : `${file}: ${failure.message}`;
  const error = new Error(
    `kelvarin: the local build does not load: ${why}\n` +
      `Build it again with \`${kBuildCommand}\` (\`npm run build\` in a clone of the sources), ` +
      'or remove it to load the prebuilt module.',
    { cause: failure },
  );
  error.code = 'ERR_KELVARIN_BROKEN_BUILD';
  return error;
}

// The loader's errors as the command line prints them, on one line after its own name as xz
// prints a fatal error: their lines joined, without the package's name that begins them. Any
// other error gives null.
const kLoaderCodes = new Set(['ERR_KELVARIN_NOT_BUILT', 'ERR_KELVARIN_BROKEN_BUILD']);
function loaderMessage(error) {
  if (error === null || typeof error !== 'object' || !kLoaderCodes.has(error.code)) return null;
  return error.message.replace(/^kelvarin: /, '').split('\n').map((line) => line.trim()).join(' ');
}

module.exports = { notBuilt, brokenBuild, loaderMessage };
