// The native module as lib/binding.js hands it out (`kelvarin/lib/binding`): the LZMA stream
// class with codeSync, code and close, the constants and the stand-alone functions. The main
// entry exports the same object as `native`, so its shape is declared once, in index.d.ts.
import type { NativeModule } from './index';

declare const binding: NativeModule;
export = binding;
