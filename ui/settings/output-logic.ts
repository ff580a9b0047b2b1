// The TCP sink record of the output section: defaults, then what the working copy
// holds, then the change.
import type { TcpSinkConfig } from '../core/types';

export const TCP_DEFAULTS: TcpSinkConfig = { enabled: false, host: '127.0.0.1', port: 35263, frames: true, events: true };

export function mergeTcp(stored: Partial<TcpSinkConfig> | undefined | null, change: Partial<TcpSinkConfig> = {}): TcpSinkConfig {
  return { ...TCP_DEFAULTS, ...(stored ?? {}), ...change };
}
