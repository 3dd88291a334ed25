// The texts of --help and --version.
'use strict';

const { versionString } = require('../index');
const { version } = require('../../package.json');

function helpText() {
  return `Usage: kelvarin [OPTION]... [FILE]...
Compress or decompress FILEs in the .xz format.

  -z, --compress      force compression
  -d, --decompress    force decompression
  -t, --test          test compressed file integrity
  -l, --list          list information about .xz files
  -k, --keep          keep (don't delete) input files
  -f, --force         force overwrite of output file and (de)compress links
  -c, --stdout        write to standard output and don't delete input files
  -0 ... -9           compression preset; default is 6; take compressor *and*
                      decompressor memory usage into account before using 7-9!
  -e, --extreme       try to improve compression ratio by using more CPU time;
                      does not affect decompressor memory requirements
  -T, --threads=NUM   use at most NUM threads; the default is 1; set to 0
                      to use as many threads as there are processor cores
  -C, --check=CHECK   integrity check type: \`none' (use with caution),
                      \`crc32', \`crc64' (default), or \`sha256'
  -M, --memlimit=LIMIT
                      set the memory usage limit for decompression; LIMIT is
                      in bytes (with an optional K, M or G suffix), % of RAM,
                      or 0 for no limit
  -q, --quiet         suppress warnings; specify twice to suppress errors too
  -v, --verbose       be verbose; show progress on a terminal, a summary
                      line per file otherwise
  -h, --help          display this short help and exit
  -V, --version       display the version number and exit

With no FILE, or when FILE is -, read standard input.
FILE becomes FILE.xz when compressing; FILE.xz becomes FILE and FILE.txz
becomes FILE.tar when decompressing.

Exit status: 0 if all went well, 1 if an error occurred, 2 if a warning
(such as a skipped file) was given.
`;
}

function versionText() {
  return `kelvarin ${version}\nliblzma ${versionString()}\n`;
}

module.exports = { helpText, versionText };
