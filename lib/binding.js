// Loads the native module: the build made on this machine when there is one (a clone's build, or
// `npm rebuild kelvarin`), else the prebuilt module shipped for this platform. A local build is
// taken first because it exists only where someone built from these sources on purpose.
'use strict';

const fs = require('node:fs');
const { localBuild, platformTag, prebuiltFile } = require('./native-files');

function load() {
  const failures = [];
  // The platform's name is worked out only when there is no local build to take.
  for (const file of [() => localBuild, () => prebuiltFile()]) {
    const path = file();
    if (!fs.existsSync(path)) continue;
    try {
      return require(path);
    } catch (error) {
      failures.push(error);
    }
  }
  const tag = platformTag();
  const tried = failures.map((error) => `\n  ${error.message}`).join('');
  const error = new Error(
    `kelvarin: no native module loads on this platform (${tag}).${tried}\n` +
      'Run `npm rebuild kelvarin` to build it from source, which needs a C++17 compiler, ' +
      "CMake 3.15 or later, pkg-config and liblzma's development files " +
      '(Debian/Ubuntu: apt-get install g++ cmake pkg-config liblzma-dev).',
    failures.length > 0 ? { cause: failures[0] } : undefined,
  );
  error.code = 'ERR_KELVARIN_NOT_BUILT';
  throw error;
}

module.exports = load();
