// Reading the output folder's day files for the history panels: paged JSON Lines reads with
// progress and abort, the per-column loader with its 200,000-row cap, and the statistics
// series (per-minute receive rates, hourly sums) the charts draw.
import { errorText } from '../core/errors';
import type { EventRecord, FrameRecord } from '../core/types';
import type { OutputFile } from './call-player';

export const PAGE_BYTES = 4 * 1024 * 1024;
export const MAX_ROWS = 200000;
export const STATS_REFRESH_MS = 60000;

export interface JsonlPage {
  lines: string[];
  next_offset?: number | null;
}

export type ReadJsonl = (name: string, offset: number, maxBytes: number) => Promise<JsonlPage>;

export interface PagedOptions {
  offset?: number;
  chunkBytes?: number;
  maxLines?: number;
  signal?: { aborted: boolean };
  onLines?: (lines: string[]) => void;
  onProgress?: (p: { bytes: number }) => void;
}

export interface PagedResult {
  nextOffset: number | null;
  stopped: 'eof' | 'max_lines' | 'aborted';
}

/** Reads a file page by page until its end, a line count or an abort; a stuck page ends it. */
export async function readJsonlPaged(read: ReadJsonl, name: string, o: PagedOptions = {}): Promise<PagedResult> {
  let offset = o.offset ?? 0;
  const chunk = o.chunkBytes ?? PAGE_BYTES;
  let count = 0;
  for (;;) {
    if (o.signal?.aborted) return { nextOffset: offset, stopped: 'aborted' };
    const page = await read(name, offset, chunk);
    if (o.signal?.aborted) return { nextOffset: offset, stopped: 'aborted' };
    const lines = Array.isArray(page.lines) ? page.lines : [];
    count += lines.length;
    o.onLines?.(lines);
    const next = page.next_offset ?? null;
    const stuck = lines.length === 0 && next === offset;
    if (next !== null) offset = next;
    o.onProgress?.({ bytes: offset });
    if (next === null || stuck) return { nextOffset: null, stopped: 'eof' };
    if (o.maxLines !== undefined && count >= o.maxLines) return { nextOffset: offset, stopped: 'max_lines' };
    if (o.signal?.aborted) return { nextOffset: offset, stopped: 'aborted' };
  }
}

// ---- history rows ----

export type HistoryRow = FrameRecord | EventRecord;

/** A line as a history row, or null: text ts, ch, kind and a known standard. */
export function parseHistoryRow(line: string): HistoryRow | null {
  let v: unknown;
  try {
    v = JSON.parse(line);
  } catch {
    return null;
  }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.ts !== 'string' || typeof r.ch !== 'string' || typeof r.kind !== 'string') return null;
  if (r.standard !== 't102-s' && r.standard !== 't61-n') return null;
  return r as unknown as HistoryRow;
}

export const isFrameRow = (r: HistoryRow): r is FrameRecord => 'freq_hz' in r;

const timeKey = (ts: string): number => {
  const v = Date.parse(ts);
  return Number.isNaN(v) ? -Infinity : v;
};

/** Newest first by ts; texts that are no time go last. */
export function sortNewestFirst<R extends { ts: string }>(rows: R[]): R[] {
  const keyed = rows.map((r) => ({ r, k: timeKey(r.ts) }));
  keyed.sort((a, b) => (b.k === a.k ? 0 : b.k > a.k ? 1 : -1));
  return keyed.map((x) => x.r);
}

export interface Pending {
  name: string;
  offset: number;
}

export interface LoaderState<R> {
  rows: R[];
  pending: Pending[];
  dropped: boolean;
  progress: number | null;
  error: string | null;
}

/** One column of the past-log viewer: events or frames of the chosen files. */
export class HistoryLoader<R extends HistoryRow> {
  state: LoaderState<R> = { rows: [], pending: [], dropped: false, progress: null, error: null };
  private run = 0;
  private signal: { aborted: boolean } | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly read: ReadJsonl,
    private readonly belongs: (row: HistoryRow) => row is R,
    private readonly max = MAX_ROWS,
  ) {}

  getState = (): LoaderState<R> => this.state;

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => {
      this.listeners.delete(l);
    };
  };

  private update(change: Partial<LoaderState<R>>): void {
    this.state = { ...this.state, ...change };
    for (const l of [...this.listeners]) l();
  }

  start(names: string[]): Promise<void> {
    return this.go(
      names.map((name) => ({ name, offset: 0 })),
      [],
      false,
    );
  }

  more(): Promise<void> {
    return this.go(this.state.pending, this.state.rows, this.state.dropped);
  }

  stop(): void {
    if (this.signal) this.signal.aborted = true;
  }

  remove(rows: R[]): void {
    const gone = new Set<object>(rows);
    this.update({ rows: this.state.rows.filter((r) => !gone.has(r)) });
  }

  private async go(files: Pending[], held: R[], droppedBefore: boolean): Promise<void> {
    this.stop();
    const id = ++this.run;
    const signal = { aborted: false };
    this.signal = signal;
    this.update({ progress: 0, error: null });
    const fresh: R[] = [];
    const pending: Pending[] = [];
    let error: string | null = null;
    let doneBytes = 0;
    for (let i = 0; i < files.length; i++) {
      const f = files[i];
      if (signal.aborted || fresh.length >= this.max) {
        pending.push(...files.slice(i));
        break;
      }
      let reached = f.offset;
      try {
        const r = await readJsonlPaged(this.read, f.name, {
          offset: f.offset,
          maxLines: this.max - fresh.length,
          signal,
          onLines: (lines) => {
            for (const line of lines) {
              const row = parseHistoryRow(line);
              if (row && this.belongs(row)) fresh.push(row);
            }
          },
          onProgress: ({ bytes }) => {
            reached = bytes;
            if (id === this.run) this.update({ progress: doneBytes + (bytes - f.offset) });
          },
        });
        doneBytes += reached - f.offset;
        if (r.nextOffset !== null) pending.push({ name: f.name, offset: r.nextOffset });
      } catch (e) {
        error = errorText(e);
        pending.push({ name: f.name, offset: reached }, ...files.slice(i + 1));
        break;
      }
    }
    if (id !== this.run) return;
    let rows = sortNewestFirst([...held, ...fresh]);
    let dropped = droppedBefore;
    if (rows.length > this.max) {
      rows = rows.slice(0, this.max);
      dropped = true;
    }
    this.signal = null;
    this.update({ rows, pending, error, dropped, progress: null });
  }
}

// ---- statistics ----

export interface ChannelLine {
  ts: string;
  radio: string;
  ch: string;
  frames: number;
  received: number;
  events: number;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** A channel line of a statistics file, or null (radio lines and anything else). */
export function parseChannelLine(line: string): ChannelLine | null {
  let v: unknown;
  try {
    v = JSON.parse(line);
  } catch {
    return null;
  }
  if (typeof v !== 'object' || v === null) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.ts !== 'string' || typeof r.radio !== 'string' || typeof r.ch !== 'string') return null;
  if (!finite(r.frames) || !finite(r.received) || !finite(r.events)) return null;
  return r as unknown as ChannelLine;
}

const pad = (n: number) => String(n).padStart(2, '0');

/** The business day of a local time: before the boundary hour it is the day before. */
export function todayBusinessDay(now: Date, boundaryHour: number): string {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  if (now.getHours() < boundaryHour) d.setDate(d.getDate() - 1);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** A YYYY-MM-DD text moved by whole calendar days (no daylight-saving effects). */
export function addDays(day: string, n: number): string {
  const [y, m, d] = day.split('-').map(Number);
  const t = new Date(Date.UTC(y, m - 1, d + n));
  return `${t.getUTCFullYear()}-${pad(t.getUTCMonth() + 1)}-${pad(t.getUTCDate())}`;
}

/** The live statistics files of the last `range` business days, oldest day first. */
export function statsFiles(files: readonly OutputFile[], today: string, range: number): OutputFile[] {
  const first = addDays(today, -(range - 1));
  return files
    .filter((f) => f.kind === 'stats' && !f.replay && f.business_day >= first && f.business_day <= today)
    .sort((a, b) => (a.business_day < b.business_day ? -1 : a.business_day > b.business_day ? 1 : 0));
}

export interface StatsCacheEntry {
  size: number;
  lines: ChannelLine[];
}

/**
 * The channel lines of the range's files, oldest day first. Past days come from the cache while
 * their size is unchanged; today's file is always read again. Null when aborted.
 */
export async function loadStats(
  read: ReadJsonl,
  files: readonly OutputFile[],
  today: string,
  range: number,
  cache: Map<string, StatsCacheEntry>,
  signal: { aborted: boolean },
): Promise<ChannelLine[] | null> {
  const out: ChannelLine[] = [];
  for (const f of statsFiles(files, today, range)) {
    const hit = cache.get(f.name);
    if (f.business_day !== today && hit && hit.size === f.size) {
      out.push(...hit.lines);
      continue;
    }
    const got: ChannelLine[] = [];
    const r = await readJsonlPaged(read, f.name, {
      signal,
      onLines: (ls) => {
        for (const l of ls) {
          const c = parseChannelLine(l);
          if (c) got.push(c);
        }
      },
    });
    if (r.stopped === 'aborted') return null;
    if (f.business_day !== today) cache.set(f.name, { size: f.size, lines: got });
    out.push(...got);
  }
  return signal.aborted ? null : out;
}

export interface RateSeries {
  /** Minutes in seconds, every minute from the first to the last present. */
  x: number[];
  channels: string[];
  /** Per channel: the rate in % per minute, null for a gap. */
  values: (number | null)[][];
}

export function rateSeries(lines: readonly ChannelLine[]): RateSeries {
  const sums = new Map<string, Map<number, { f: number; r: number }>>();
  let lo = Infinity;
  let hi = -Infinity;
  for (const l of lines) {
    const ms = Date.parse(l.ts);
    if (Number.isNaN(ms)) continue;
    const minute = Math.floor(ms / 60000) * 60;
    lo = Math.min(lo, minute);
    hi = Math.max(hi, minute);
    let per = sums.get(l.ch);
    if (!per) sums.set(l.ch, (per = new Map()));
    const s = per.get(minute) ?? { f: 0, r: 0 };
    s.f += l.frames;
    s.r += l.received;
    per.set(minute, s);
  }
  if (lo === Infinity) return { x: [], channels: [], values: [] };
  const x: number[] = [];
  for (let t = lo; t <= hi; t += 60) x.push(t);
  const channels = [...sums.keys()].sort();
  const values = channels.map((ch) => {
    const per = sums.get(ch)!;
    return x.map((t) => {
      const s = per.get(t);
      return s && s.f > 0 ? (s.r / s.f) * 100 : null;
    });
  });
  return { x, channels, values };
}

export interface HourSeries {
  x: number[];
  frames: number[];
  events: number[];
}

export function hourSeries(lines: readonly ChannelLine[]): HourSeries {
  const frames = new Map<number, number>();
  const events = new Map<number, number>();
  let lo = Infinity;
  let hi = -Infinity;
  for (const l of lines) {
    const ms = Date.parse(l.ts);
    if (Number.isNaN(ms)) continue;
    const hour = Math.floor(ms / 1000 / 3600) * 3600;
    lo = Math.min(lo, hour);
    hi = Math.max(hi, hour);
    frames.set(hour, (frames.get(hour) ?? 0) + l.frames);
    events.set(hour, (events.get(hour) ?? 0) + l.events);
  }
  const x: number[] = [];
  if (lo !== Infinity) for (let t = lo; t <= hi; t += 3600) x.push(t);
  return { x, frames: x.map((t) => frames.get(t) ?? 0), events: x.map((t) => events.get(t) ?? 0) };
}

export const PALETTE = ['#3987e5', '#d95926', '#199e70', '#c98500', '#d55181', '#008300', '#9085e9', '#e66767'];
export const PALETTE_REST = '#898781';

/** Colours by the channel table's order; channels not in it continue after its end. */
export function channelColors(channels: readonly string[], tableOrder: readonly string[]): string[] {
  const unknown = channels.filter((c) => !tableOrder.includes(c)).sort();
  return channels.map((c) => {
    const at = tableOrder.indexOf(c);
    const i = at >= 0 ? at : tableOrder.length + unknown.indexOf(c);
    return PALETTE[i] ?? PALETTE_REST;
  });
}

/** Bar-chart y labels: millions with "M", thousands with "K", a trailing ".0" dropped. */
export function shortCount(v: number): string {
  const one = (x: number) => x.toFixed(1).replace(/\.0$/, '');
  if (Math.abs(v) >= 1e6) return `${one(v / 1e6)}M`;
  if (Math.abs(v) >= 1000) return `${one(v / 1000)}K`;
  return String(v);
}

/** Time tick labels: M/D when ticks are a day or more apart or on local midnight, else HH:MM. */
export function tickLabel(seconds: number, spacing: number): string {
  const d = new Date(seconds * 1000);
  if (spacing >= 86400 || (d.getHours() === 0 && d.getMinutes() === 0)) return `${d.getMonth() + 1}/${d.getDate()}`;
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function legendTime(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return '—';
  const d = new Date(seconds * 1000);
  return `${d.getMonth() + 1}/${d.getDate()} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
