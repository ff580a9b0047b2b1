// Rules of the web console section: the port check, the host list and loopback hosts.
export const PORT_MIN = 1024;
export const PORT_MAX = 65535;
export const PORT_ERROR = `ポートは ${PORT_MIN}〜${PORT_MAX} の範囲で指定してください`;
export const HOSTS_EMPTY = '待ち受けるホストを 1 つ以上指定してください';
export const USER_COLON = 'ユーザー名に : は使えません';
export const HOST_SUGGESTIONS = ['127.0.0.1,localhost', '0.0.0.0'];

export interface WebConsoleStatus {
  enabled: boolean;
  port: number;
  hosts: string[];
  url: string | null;
  error: string | null;
  auth_user: string | null;
}

/** The port a text gives, or null when it is not 1024 to 65535 in digits. */
export function checkPort(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= PORT_MIN && n <= PORT_MAX ? n : null;
}

export function parseHosts(text: string): string[] {
  return text.split(/[\s,]+/).filter((h) => h !== '');
}

export function isLoopback(host: string): boolean {
  const h = host.toLowerCase();
  if (h === 'localhost' || h === '::1') return true;
  const parts = h.split('.');
  return parts.length === 4 && parts.every((p) => /^\d+$/.test(p)) && Number(parts[0]) === 127;
}

export function normalizeStatus(v: unknown): WebConsoleStatus {
  const o = (typeof v === 'object' && v !== null ? v : {}) as Record<string, unknown>;
  return {
    enabled: o.enabled === true,
    port: typeof o.port === 'number' ? o.port : 0,
    hosts: Array.isArray(o.hosts) ? o.hosts.map(String) : [],
    url: typeof o.url === 'string' && o.url !== '' ? o.url : null,
    error: typeof o.error === 'string' && o.error !== '' ? o.error : null,
    auth_user: typeof o.auth_user === 'string' && o.auth_user !== '' ? o.auth_user : null,
  };
}
