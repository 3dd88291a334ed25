// Loads the native module: the build made on this machine when there is one (a clone's build, or
// `npm rebuild kelvarin`), else the prebuilt module shipped for this platform. A local build is
// taken first because it exists only where someone built from these sources on purpose; for the
// same reason one that is there but does not load is reported, not passed over. Each file is
// checked before the runtime loads it (lib/native-files.js says why).
'use strict';

const fs = require('node:fs');
const { localBuild, platformTag, prebuiltFile, requireModule } = require('./native-files.js');
const { notBuilt, brokenBuild } = require('./loader-errors.js');

function load() {
  if (fs.existsSync(localBuild)) {
    try {
      return requireModule(localBuild);
    } catch (error) {
      throw brokenBuild(localBuild, error);
    }
  }
  // The platform's name is worked out only when there is no local build to take.
  const prebuilt = prebuiltFile();
  const failures = [];
  if (fs.existsSync(prebuilt)) {
    try {
      return requireModule(prebuilt);
    } catch (error) {
      failures.push(error);
    }
  }
  throw notBuilt(platformTag(), failures);
}

module.exports = load();
