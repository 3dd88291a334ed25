// Loads the native module: the build made on this machine when there is one (a clone's build, or
// a build from source with scripts/build.js), else the prebuilt module of this platform's
// package. A local build is taken first because it exists only where someone built from these
// sources on purpose; for the same reason one that is there but does not load is reported, not
// passed over. Each file is checked before the runtime loads it (lib/native-files.js says why).
'use strict';

const fs = require('node:fs');
const {
  localBuild, platformTag, platformPackage, prebuiltFile, hasPlatformPackage, requireModule,
} = require('./native-files.js');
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
  const tag = platformTag();
  const prebuilt = prebuiltFile(tag);
  const failures = [];
  if (prebuilt !== null) {
    try {
      return requireModule(prebuilt);
    } catch (error) {
      failures.push(error);
    }
  }
  const missing = prebuilt === null && hasPlatformPackage(tag) ? platformPackage(tag) : null;
  throw notBuilt(tag, failures, missing);
}

module.exports = load();
