// Preloaded with --require through NODE_OPTIONS, with KELVARIN_PREBUILT naming the platform (as
// .ci/run does for the suite under Node 22 and 24), so that the test runner and every Node
// process that the tests start get it first. It loads the prebuilt module
// prebuilds/$KELVARIN_PREBUILT/kelvarin.node and enters it in the require cache under the
// resolved path of the local build, which is the one file lib/binding.js loads in a clone: the
// whole suite then codes with the prebuilt module.
'use strict';

const path = require('node:path');
const { localBuild, requireModule } = require('../../lib/native-files');

const release = require.resolve(localBuild);
if (require.cache[release] === undefined) {
  const prebuilt = require.resolve(path.join(__dirname, '..', '..', 'prebuilds', process.env.KELVARIN_PREBUILT, 'kelvarin.node'));
  requireModule(prebuilt);
  require.cache[release] = require.cache[prebuilt];
}
