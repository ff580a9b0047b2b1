// Small rules the panels share with the settings screen: group colours and short
// names, per-group counts, the window rule, frequency texts, the pointer and focus
// readings, the rows-per-line choice of the log lists and the keys that move in a list.
import type { Channel, RadioConfig } from '../core/types';

const FIXED_GROUP_COLORS: Record<string, string> = {
  T102: '#38bdf8',
  'T61 通話': '#facc15',
  'T61 制御': '#a8a29e',
};
const GROUP_PALETTE = ['#f472b6', '#c084fc', '#2dd4bf', '#fbbf24', '#60a5fa', '#e879f9'];

export function groupColor(label: string): string {
  const fixed = FIXED_GROUP_COLORS[label];
  if (fixed) return fixed;
  let h = 0;
  for (const ch of label) h = (Math.imul(h, 31) + ch.codePointAt(0)!) >>> 0;
  return GROUP_PALETTE[h % GROUP_PALETTE.length];
}

const words = (text: string): string[] => text.split(/\s+/).filter((w) => w !== '');

export function stripStandardWord(text: string): string {
  const w = text.split(' ');
  if (w.length > 1 && (w[0] === 'T102' || w[0] === 'T61')) w.shift();
  return w.join(' ');
}

export function channelShortName(name: string, group: string): string {
  const n = words(name);
  const g = words(group);
  if (g.length > 0 && g.length <= n.length && g.every((w, i) => n[i] === w)) return n.slice(g.length).join(' ');
  return words(stripStandardWord(n.join(' '))).join(' ');
}

export const NO_GROUP = '（グループなし）';

/** Channels counted per group, groups in the order they first occur. */
export function groupCounts(channels: Pick<Channel, 'group'>[]): [string, number][] {
  const counts = new Map<string, number>();
  for (const c of channels) {
    const g = c.group === '' ? NO_GROUP : c.group;
    counts.set(g, (counts.get(g) ?? 0) + 1);
  }
  return [...counts];
}

/** Whether a radio at this centre and rate can take a channel at freqHz. */
export function inWindow(freqHz: number, radio: Pick<RadioConfig, 'center_hz' | 'sample_rate'>): boolean {
  const d = Math.abs(freqHz - radio.center_hz);
  return d >= 10000 && d <= radio.sample_rate / 2 - 75000;
}

/** MHz with up to six decimals, trailing zeros dropped, one decimal kept (154.0). */
export function mhzText(hz: number): string {
  let s = (hz / 1e6).toFixed(6).replace(/0+$/, '');
  if (s.endsWith('.')) s += '0';
  return s;
}

/** Counts with the locale's digit grouping. */
export function countText(n: number): string {
  return n.toLocaleString();
}

export const NARROW_WIDTH = 640;

export function isCoarsePointer(): boolean {
  try {
    return globalThis.matchMedia?.('(pointer: coarse)').matches ?? false;
  } catch {
    return false;
  }
}

const NON_TEXT_INPUTS = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file']);

export function isTextEntryFocused(doc: Document | undefined = globalThis.document): boolean {
  const el = doc?.activeElement as HTMLElement | null | undefined;
  if (!el) return false;
  const tag = el.tagName;
  if (tag === 'TEXTAREA') return true;
  if (tag === 'INPUT') return !NON_TEXT_INPUTS.has(((el as HTMLInputElement).type || 'text').toLowerCase());
  return el.isContentEditable === true;
}

export type LogRowsMode = 'auto' | 'one' | 'two';
export const LOG_ROWS_KEY = 'zyr.log.rows';

export function readLogRows(storage: Pick<Storage, 'getItem'> | undefined): LogRowsMode {
  let v: string | null = null;
  try {
    v = storage?.getItem(LOG_ROWS_KEY) ?? null;
  } catch {
    v = null;
  }
  return v === 'one' || v === 'two' ? v : 'auto';
}

/** Lines per list row: two by choice, or on a narrow screen in the automatic mode. */
export function logRowCount(mode: LogRowsMode, width: number): 1 | 2 {
  return mode === 'two' || (mode === 'auto' && width < NARROW_WIDTH) ? 2 : 1;
}

/**
 * Where a key moves the keyboard's row in a list of `count` rows: the new index, or null for a
 * key that does not move it. Page Up/Down go `page` rows (when given); Home and End go to the
 * ends, only with Ctrl where they move within a row instead (`endsWithCtrl`).
 */
export function rowKeyMove(key: string, index: number, count: number, opts: { ctrl?: boolean; page?: number; endsWithCtrl?: boolean } = {}): number | null {
  const clamp = (i: number) => Math.max(0, Math.min(count - 1, i));
  const ends = !opts.endsWithCtrl || opts.ctrl === true;
  switch (key) {
    case 'ArrowDown':
      return clamp(index + 1);
    case 'ArrowUp':
      return clamp(index - 1);
    case 'PageDown':
      return opts.page ? clamp(index + opts.page) : null;
    case 'PageUp':
      return opts.page ? clamp(index - opts.page) : null;
    case 'Home':
      return ends ? 0 : null;
    case 'End':
      return ends ? count - 1 : null;
    default:
      return null;
  }
}
