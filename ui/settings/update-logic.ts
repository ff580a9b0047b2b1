// The update state machine: its transitions, the progress percentage, whether the
// banner shows, and the banner's texts.
export type UpdateMode = 'normal' | 'stable';

export type UpdateState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'available'; version: string; notes: string; prerelease: boolean; dismissed: boolean }
  | { kind: 'none' }
  | { kind: 'stopping'; version: string; mode: UpdateMode }
  | { kind: 'downloading'; version: string; received: number; total: number | null; mode: UpdateMode }
  | { kind: 'installing'; version: string; mode: UpdateMode }
  | { kind: 'error'; message: string; version?: string; mode?: UpdateMode };

export type UpdateAction =
  | { type: 'check' }
  | { type: 'found'; version: string; notes: string; prerelease: boolean }
  | { type: 'none' }
  | { type: 'check_failed' }
  | { type: 'dismiss' }
  | { type: 'download' }
  | { type: 'rollback'; version: string }
  | { type: 'stopped' }
  | { type: 'started'; total?: number | null }
  | { type: 'progress'; chunk: number }
  | { type: 'finished' }
  | { type: 'failed'; message: string };

export function isBusy(s: UpdateState): s is Extract<UpdateState, { kind: 'stopping' | 'downloading' | 'installing' }> {
  return s.kind === 'stopping' || s.kind === 'downloading' || s.kind === 'installing';
}

/** The next state; the same object for a combination without a transition. */
export function reduceUpdate(s: UpdateState, a: UpdateAction): UpdateState {
  switch (a.type) {
    case 'check':
      return s.kind === 'checking' || isBusy(s) ? s : { kind: 'checking' };
    case 'found':
      return s.kind === 'checking'
        ? { kind: 'available', version: a.version, notes: a.notes, prerelease: a.prerelease, dismissed: false }
        : s;
    case 'none':
      return s.kind === 'checking' ? { kind: 'none' } : s;
    case 'check_failed':
      return s.kind === 'checking' ? { kind: 'idle' } : s;
    case 'dismiss':
      if (s.kind === 'available') return { ...s, dismissed: true };
      if (s.kind === 'error') return { kind: 'idle' };
      return s;
    case 'download':
      if (s.kind === 'available') return { kind: 'stopping', version: s.version, mode: 'normal' };
      if (s.kind === 'error' && s.version !== undefined) return { kind: 'stopping', version: s.version, mode: s.mode ?? 'normal' };
      return s;
    case 'rollback':
      return s.kind === 'checking' || isBusy(s) ? s : { kind: 'stopping', version: a.version, mode: 'stable' };
    case 'stopped':
      return s.kind === 'stopping' ? { kind: 'downloading', version: s.version, received: 0, total: null, mode: s.mode } : s;
    case 'started':
      return s.kind === 'downloading' ? { ...s, received: 0, total: a.total !== undefined && a.total !== null && a.total > 0 ? a.total : null } : s;
    case 'progress':
      return s.kind === 'downloading' ? { ...s, received: s.received + a.chunk } : s;
    case 'finished':
      return s.kind === 'downloading' ? { kind: 'installing', version: s.version, mode: s.mode } : s;
    case 'failed':
      return isBusy(s) ? { kind: 'error', message: a.message, version: s.version, mode: s.mode } : { kind: 'error', message: a.message };
  }
}

export function percentage(s: UpdateState): number | null {
  if (s.kind === 'installing') return 100;
  if (s.kind === 'downloading' && s.total !== null && s.total > 0) return Math.min(100, Math.floor((s.received / s.total) * 100));
  return null;
}

export function bannerVisible(s: UpdateState): boolean {
  return (s.kind === 'available' && !s.dismissed) || (s.kind === 'error' && s.version !== undefined) || isBusy(s);
}

/** The store's loose form read as a state (an unknown kind reads as idle). */
export function asUpdateState(v: { kind: string; [k: string]: unknown }): UpdateState {
  const kinds = ['idle', 'checking', 'available', 'none', 'stopping', 'downloading', 'installing', 'error'];
  return kinds.includes(v.kind) ? (v as unknown as UpdateState) : { kind: 'idle' };
}

/** The banner's main line for the state (empty when it shows none). */
export function bannerText(s: UpdateState): string {
  const word = (m: UpdateMode | undefined) => (m === 'stable' ? '正式版' : 'バージョン');
  switch (s.kind) {
    case 'available':
      return `新しいバージョン ${s.version}${s.prerelease ? ' ベータ' : ''} があります`;
    case 'stopping':
      return s.mode === 'stable'
        ? `正式版 ${s.version} へ戻すため、受信を停止中…`
        : `バージョン ${s.version} へ更新するため、受信を停止中…`;
    case 'downloading': {
      const p = percentage(s);
      return `${word(s.mode)} ${s.version} をダウンロード中… ${p === null ? '' : `${p}%`}`.trimEnd();
    }
    case 'installing':
      return `${word(s.mode)} ${s.version} を適用しています。まもなく再起動します…`;
    case 'error':
      if (s.version === undefined) return '';
      return s.mode === 'stable'
        ? `正式版 ${s.version} へ戻せませんでした: ${s.message}`
        : `バージョン ${s.version} への更新に失敗しました: ${s.message}`;
    default:
      return '';
  }
}

/** The action a progress message of the install applies. */
export function progressAction(message: unknown): UpdateAction {
  const m = (typeof message === 'object' && message !== null ? message : {}) as { event?: unknown; total?: unknown; chunk?: unknown };
  if (m.event === 'started') return { type: 'started', total: typeof m.total === 'number' ? m.total : null };
  if (m.event === 'progress') return { type: 'progress', chunk: typeof m.chunk === 'number' ? m.chunk : 0 };
  return { type: 'finished' };
}
