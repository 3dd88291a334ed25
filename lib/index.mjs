// The ESM entry: the same named exports as the CommonJS entry.
import kelvarin from './index.js';

export const {
  xz,
  unxz,
  xzSync,
  unxzSync,
  createXz,
  createUnxz,
  Xz,
  Unxz,
  XzCompressionStream,
  XzDecompressionStream,
  constants,
  native,
  parseFileIndex,
  isXZ,
  versionString,
  versionNumber,
  easyEncoderMemusage,
  easyDecoderMemusage,
  listStreams,
  listStreamsFd,
  open,
} = kelvarin;
export default kelvarin;
