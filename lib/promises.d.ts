// Types for kelvarin/promises.
import { InputType, UnxzOptions, XzOptions } from './index';

export function xz(input: InputType, options?: XzOptions): Promise<Buffer>;
export function unxz(input: InputType, options?: UnxzOptions): Promise<Buffer>;
