// What the log lists show of a row: the kinds and search texts of frames and events,
// the filter, the channel labels and the two row renderers.
import type { ReactNode } from 'react';
import type { Channel, EventRecord, FrameRecord } from '../core/types';

export const FRAME_KINDS = ['voice', 'facch', 'idle', 'unknown', 'traffic'];
export const FRAME_HIDDEN = ['idle', 'unknown'];
export const EVENT_KINDS = ['call_start', 'call_end', 'unit_name', 'control'];
export const EVENT_HIDDEN = ['control'];

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj | undefined => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Obj) : undefined);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

export function frameKind(f: FrameRecord): string {
  if (f.standard === 't61-n' && obj(f.facch)?.ok === true) return 'facch';
  return f.kind;
}

export function frameText(f: FrameRecord): string {
  if (f.standard === 't102-s') return text(f.facch_hex);
  if (f.standard === 't61-n') {
    const facch = obj(f.facch);
    return facch ? `${text(f.tch_hex)} ${text(facch.hex)}` : text(f.tch_hex);
  }
  return '';
}

const eventTexts = new WeakMap<object, string>();

/** An event's summary and detail as searched; computed once per row object. */
export function eventText(e: EventRecord): string {
  let t = eventTexts.get(e);
  if (t === undefined) {
    t = `${e.summary ?? ''} ${JSON.stringify(e.detail ?? null)}`;
    eventTexts.set(e, t);
  }
  return t;
}

export interface RowFilter {
  channel: string | null;
  hidden: readonly string[];
  search: string;
}

export interface RowAccess<R> {
  channelOf(row: R): string;
  kindOf(row: R): string;
  textOf(row: R): string;
}

/** The rows a filter keeps; the very same list when nothing filters. */
export function filterRows<R>(rows: R[], f: RowFilter, a: RowAccess<R>): R[] {
  const words = f.search.toLowerCase().split(/\s+/).filter((w) => w !== '');
  if (f.channel === null && f.hidden.length === 0 && words.length === 0) return rows;
  const hidden = new Set(f.hidden);
  return rows.filter((r) => {
    if (f.channel !== null && a.channelOf(r) !== f.channel) return false;
    if (hidden.size > 0 && hidden.has(a.kindOf(r))) return false;
    if (words.length > 0) {
      const t = a.textOf(r).toLowerCase();
      for (const w of words) if (!t.includes(w)) return false;
    }
    return true;
  });
}

/** The kind filter's options: the offered kinds, then any other kind seen or hidden, sorted. */
export function kindOptions(kindList: readonly string[], seen: Iterable<string>, hidden: readonly string[]): string[] {
  const offered = new Set(kindList);
  const extra = new Set<string>();
  for (const k of seen) if (!offered.has(k)) extra.add(k);
  for (const k of hidden) if (!offered.has(k)) extra.add(k);
  return [...kindList, ...[...extra].sort()];
}

export function channelLabel(c: Pick<Channel, 'name' | 'group'>): string {
  const w = c.name.split(/\s+/).filter((x) => x !== '');
  if (w.length >= 2) {
    const last = w[w.length - 1];
    return c.group.includes(last) ? c.group : `${c.group} ${last}`;
  }
  return c.group;
}

export type LabelOf = (channelId: string) => string;

/** A label function over the channels of the configured presets; unknown ids show themselves. */
export function labelsFor(channels: Iterable<Pick<Channel, 'id' | 'name' | 'group'>>): LabelOf {
  const m = new Map<string, string>();
  for (const c of channels) if (!m.has(c.id)) m.set(c.id, channelLabel(c));
  return (id) => m.get(id) ?? id;
}

const timeOf = (ts: string): string => ts.slice(11, 19);
const okMark = (v: unknown): string => (v === true ? 'ok' : '×');

export type RowRenderer<R> = (row: R, lines: 1 | 2) => ReactNode;

export function renderFrameRow(labelOf: LabelOf): RowRenderer<FrameRecord> {
  return (f, lines) => {
    const kind = frameKind(f);
    const tone = kind === 'voice' || kind === 'traffic' ? 'text-sky-400' : kind === 'facch' ? 'text-amber-400' : '';
    const cols: string[] = [];
    let extra: string | null = null;
    if (f.standard === 't102-s') {
      const sacch = obj(f.sacch) ?? {};
      cols.push(f.kind, `S${String(sacch.s ?? '')}/U${String(sacch.user ?? '')}`, `CRC ${okMark(sacch.crc_ok)}`);
      if (Array.isArray(f.voice_errors)) cols.push(`誤り ${f.voice_errors.join(',')}`);
      if (typeof f.facch_hex === 'string' && f.facch_hex !== '') extra = f.facch_hex;
    } else if (f.standard === 't61-n') {
      const rich = obj(f.rich) ?? {};
      cols.push(`M${rich.mode === undefined || rich.mode === null ? '-' : String(rich.mode)}`, `CRC ${okMark(rich.crc_ok)}`);
      const facch = obj(f.facch);
      if (facch?.ok === true) {
        const hex = text(facch.hex);
        cols.push(`FACCH W${hex.slice(0, 2)}`, hex.slice(2));
      } else {
        cols.push(text(f.tch_hex).slice(0, 16));
        if (facch) cols.push('FACCH ×');
        const el = obj(f.elcelp);
        if (el) cols.push(`EL-CELP ${okMark(el.ok)}(${String(el.corrected ?? '')})`);
      }
    } else {
      cols.push(f.kind);
    }
    const dim = kind === 'idle' || kind === 'unknown';
    const head = (
      <>
        <span className="text-neutral-500">{timeOf(f.ts)}</span> <span>{labelOf(f.ch)}</span>{' '}
        {cols.map((c, i) => (
          <span key={i} className={i === 0 ? tone : undefined}>
            {i > 0 ? ' ' : ''}
            {c}
          </span>
        ))}
      </>
    );
    return (
      <div className={`font-mono${dim ? ' opacity-45' : ''}`} data-kind={kind}>
        {lines === 2 ? (
          <>
            {extra !== null ? (
              <>
                <div className="truncate">{head}</div>
                <div className="truncate text-neutral-500">{extra}</div>
              </>
            ) : (
              // Nothing of its own for the second line: a long row wraps onto it.
              <div className="line-clamp-2 [overflow-wrap:anywhere]">{head}</div>
            )}
          </>
        ) : (
          <div className="truncate">
            {head}
            {extra !== null ? <span className="text-neutral-500"> {extra}</span> : null}
          </div>
        )}
      </div>
    );
  };
}

const EVENT_ICONS: Record<string, string> = { call_start: '📞', call_end: '☎', unit_name: '🏷', control: '⚙' };

export function renderEventRow(labelOf: LabelOf): RowRenderer<EventRecord> {
  return (e, lines) => {
    const head = (
      <>
        <span className="font-mono text-neutral-500">{timeOf(e.ts)}</span>{' '}
        <span title={e.kind}>{EVENT_ICONS[e.kind] ?? '·'}</span> <span className="text-amber-400">{labelOf(e.ch)}</span>
      </>
    );
    return lines === 2 ? (
      <div>
        <div className="truncate">{head}</div>
        <div className="truncate">{e.summary ?? ''}</div>
      </div>
    ) : (
      <div className="truncate">
        {head} <span>{e.summary ?? ''}</span>
      </div>
    );
  };
}
