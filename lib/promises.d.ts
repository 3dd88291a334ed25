// Types for kelvarin/promises.
import type { NonSharedBuffer } from 'node:buffer';
import { InputType, UnxzOptions, XzOptions } from './index';

export function xz(input: InputType, options?: XzOptions): Promise<NonSharedBuffer>;
export function unxz(input: InputType, options?: UnxzOptions): Promise<NonSharedBuffer>;
