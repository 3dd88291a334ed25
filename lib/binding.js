// Loads the native module: the build made on this machine when there is one (a clone's build, or
// `npm rebuild kelvarin`), else the prebuilt module shipped for this platform. A local build is
// taken first because it exists only where someone built from these sources on purpose.
'use strict';

const fs = require('node:fs');
const { localBuild, platformTag, prebuiltFile } = require('./native-files.js');
const { notBuilt } = require('./errors.js');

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
  throw notBuilt(platformTag(), failures);
}

module.exports = load();
