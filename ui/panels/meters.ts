// SignalMeters: per-channel and per-radio reception rates from the live frames, and
// per-channel signal levels above the noise floor from the spectra, for the radios
// panel and the channel table.
import type { FrameEvent, FrameRecord, WaterfallEvent } from '../core/types';

export const RATE_WINDOW_S = 10;
export const SPECTRUM_EVERY_MS = 250;
export const SIGNAL_TTL_MS = 3000;
export const SIGNAL_SMOOTHING = 0.25;
const HALF_BAND_HZ = 3125;

interface Bucket {
  sec: number;
  ok: number;
  total: number;
}

export interface Target {
  id: string;
  freqHz: number;
}

/** Whether the frame's type could be read (T102) or its RICH passed on a traffic channel (T61). */
export function frameOk(rec: Pick<FrameRecord, 'standard' | 'kind'>): boolean {
  if (rec.standard === 't102-s') return rec.kind !== 'unknown';
  if (rec.standard === 't61-n') return rec.kind === 'traffic';
  return false;
}

function median(values: number[]): number {
  values.sort((a, b) => a - b);
  const pos = 0.5 * (values.length - 1);
  const i = Math.floor(pos);
  const f = pos - i;
  return i + 1 < values.length ? values[i] + (values[i + 1] - values[i]) * f : values[i];
}

/** The channel's level above the median of the spectrum, or null when it is not wholly inside. */
export function spectrumFloor(bins: ArrayLike<number>): number | null {
  const all: number[] = [];
  for (let i = 0; i < bins.length; i++) if (Number.isFinite(bins[i])) all.push(bins[i]);
  return all.length === 0 ? null : median(all);
}

export function channelSignal(
  bins: ArrayLike<number>,
  centerHz: number,
  spanHz: number,
  freqHz: number,
  floor: number | null = spectrumFloor(bins),
): number | null {
  const n = bins.length;
  if (n === 0 || !(spanHz > 0)) return null;
  const pos = (f: number) => ((f - (centerHz - spanHz / 2)) / spanHz) * n;
  const first = Math.floor(pos(freqHz - HALF_BAND_HZ));
  const end = Math.ceil(pos(freqHz + HALF_BAND_HZ));
  if (first < 0 || end > n) return null;
  let sum = 0;
  let count = 0;
  for (let i = first; i < Math.max(end, first + 1); i++) {
    const v = bins[i];
    if (Number.isFinite(v)) {
      sum += v;
      count++;
    }
  }
  if (count === 0 || floor === null) return null;
  return sum / count - floor;
}

export class SignalMeters {
  private readonly buckets = new Map<string, Bucket[]>();
  private readonly targets = new Map<string, Target[]>();
  private readonly signals = new Map<string, { db: number; at: number }>();
  private readonly lastSpectrum = new Map<string, number>();

  frame(ev: Pick<FrameEvent, 'radio_id' | 'channel_id' | 'rec'>, now = Date.now()): void {
    const ok = frameOk(ev.rec);
    this.add(`c:${ev.channel_id}`, ok, now);
    this.add(`r:${ev.radio_id}`, ok, now);
  }

  private add(key: string, ok: boolean, now: number): void {
    const sec = Math.floor(now / 1000);
    let list = this.buckets.get(key);
    if (!list) {
      list = [];
      this.buckets.set(key, list);
    }
    if (list.length === 0 || list[list.length - 1].sec !== sec) {
      list.push({ sec, ok: 0, total: 0 });
      const keepFrom = list.findIndex((b) => b.sec > sec - RATE_WINDOW_S);
      if (keepFrom > 0) list.splice(0, keepFrom);
    }
    const last = list[list.length - 1];
    last.total += 1;
    if (ok) last.ok += 1;
  }

  private rate(key: string, now: number): number | null {
    const list = this.buckets.get(key);
    if (!list) return null;
    const from = Math.floor(now / 1000) - RATE_WINDOW_S;
    let ok = 0;
    let total = 0;
    for (const b of list) {
      if (b.sec > from) {
        ok += b.ok;
        total += b.total;
      }
    }
    return total === 0 ? null : ok / total;
  }

  channelRate(channel: string | { id: string; kind?: string }, now = Date.now()): number | null {
    if (typeof channel !== 'string' && channel.kind === 'control') return null;
    return this.rate(`c:${typeof channel === 'string' ? channel : channel.id}`, now);
  }

  radioRate(radioId: string, now = Date.now()): number | null {
    return this.rate(`r:${radioId}`, now);
  }

  setTargets(radioId: string, targets: Target[]): void {
    this.targets.set(radioId, targets);
  }

  spectrum(ev: Pick<WaterfallEvent, 'radio_id' | 'bins' | 'center_hz' | 'span_hz'>, now = Date.now()): void {
    const targets = this.targets.get(ev.radio_id);
    if (!targets || targets.length === 0) return;
    const last = this.lastSpectrum.get(ev.radio_id);
    if (last !== undefined && now - last < SPECTRUM_EVERY_MS) return;
    this.lastSpectrum.set(ev.radio_id, now);
    const floor = spectrumFloor(ev.bins);
    for (const t of targets) {
      const s = channelSignal(ev.bins, ev.center_hz, ev.span_hz, t.freqHz, floor);
      if (s === null) continue;
      const prev = this.signals.get(t.id);
      const db = prev && now - prev.at < SIGNAL_TTL_MS ? prev.db + (s - prev.db) * SIGNAL_SMOOTHING : s;
      this.signals.set(t.id, { db, at: now });
    }
  }

  signal(channelId: string, now = Date.now()): number | null {
    const s = this.signals.get(channelId);
    return s && now - s.at < SIGNAL_TTL_MS ? s.db : null;
  }
}
