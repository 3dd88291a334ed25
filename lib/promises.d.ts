// Types for kelvarin/promises.
import { InputType, UnxzOptions, XzBuffer, XzOptions } from './index';

export function xz(input: InputType, options?: XzOptions): Promise<XzBuffer>;
export function unxz(input: InputType, options?: UnxzOptions): Promise<XzBuffer>;
