// The waterfall's arithmetic: the colour map and the self-adjusting colour range, the
// view ranges (clamp, zoom, pan, pinch, monitored fit), the grouping of monitored
// channels and the frequency axis. No drawing here.
import { mhzText } from './shared';

export type Range = readonly [number, number];

export const HISTORY_LINES = 1024;
export const RANGE_SMOOTHING = 0.1;
export const RANGE_LABEL_MS = 500;
export const MIN_VIEW_HZ = 25000;
export const CHANNEL_HALF_HZ = 3125;
export const GROUP_GAP_HZ = 9375;
export const MONITORED_MARGIN_HZ = 15625;
export const MARKER_LABEL_PX = 30;
export const TICK_SPACING_PX = 80;

/** Writes the colour of one value as RGBA at `at`. */
export function colorInto(out: Uint8ClampedArray | number[], at: number, value: number, low: number, high: number): void {
  let x = (value - low) / Math.max(0.000001, high - low);
  x = x > 0 ? (x < 1 ? x : 1) : 0; // NaN counts as the bottom of the range
  let r: number, g: number, b: number;
  if (x < 0.4) {
    const u = x / 0.4;
    r = 0;
    g = 60 * u;
    b = 40 + 200 * u;
  } else if (x < 0.7) {
    const u = (x - 0.4) / 0.3;
    r = 230 * u;
    g = 60 + 120 * u;
    b = 240 - 240 * u;
  } else {
    const u = (x - 0.7) / 0.3;
    r = 230 + 25 * u;
    g = 180 + 75 * u;
    b = 255 * u;
  }
  out[at] = Math.round(r);
  out[at + 1] = Math.round(g);
  out[at + 2] = Math.round(b);
  out[at + 3] = 255;
}

export function waterfallColor(value: number, low: number, high: number): [number, number, number, number] {
  const out = [0, 0, 0, 0];
  colorInto(out, 0, value, low, high);
  return out as [number, number, number, number];
}

/** Linear-interpolation quantile of sorted values. */
export function quantileSorted(sorted: ArrayLike<number>, q: number): number {
  const pos = q * (sorted.length - 1);
  const i = Math.floor(pos);
  const f = pos - i;
  return i + 1 < sorted.length ? sorted[i] + (sorted[i + 1] - sorted[i]) * f : sorted[i];
}

/**
 * One step of the automatic colour range: low follows the 5 % quantile of the line,
 * high its largest value. `scratch` is reused between lines to avoid allocations.
 */
export function stepRange(range: Range, bins: ArrayLike<number>, scratch?: Float64Array): Range {
  const buf = scratch && scratch.length >= bins.length ? scratch : new Float64Array(bins.length);
  let n = 0;
  for (let i = 0; i < bins.length; i++) {
    const v = bins[i];
    if (Number.isFinite(v)) buf[n++] = v;
  }
  if (n === 0) return range;
  const sorted = buf.subarray(0, n).sort();
  const q05 = quantileSorted(sorted, 0.05);
  const max = sorted[n - 1];
  return [range[0] + (q05 - range[0]) * RANGE_SMOOTHING, range[1] + (max - range[1]) * RANGE_SMOOTHING];
}

const signed = (v: number): string => {
  const r = Math.round(v);
  return r < 0 ? `−${-r}` : `${r}`;
};

export function rangeLabel(range: Range): string {
  return `${signed(range[0])} … ${signed(range[1])} dB`;
}

/** A width in Hz as "2.048 MHz", "12.5 kHz" or "25 kHz". */
export function widthText(hz: number): string {
  if (hz >= 1e6) return `${(hz / 1e6).toFixed(3)} MHz`;
  const khz = hz / 1000;
  return Number.isInteger(khz) ? `${khz} kHz` : `${khz.toFixed(1)} kHz`;
}

export function fullWindow(centerHz: number, sampleRate: number): Range {
  return [centerHz - sampleRate / 2, centerHz + sampleRate / 2];
}

export function bandOf(freqHz: number): Range {
  return [freqHz - CHANNEL_HALF_HZ, freqHz + CHANNEL_HALF_HZ];
}

function allowedWidth(full: Range, width: number): number {
  const fullW = full[1] - full[0];
  return Math.min(fullW, Math.max(Math.min(MIN_VIEW_HZ, fullW), width));
}

/** Never narrower than 25 kHz (or the window), never wider than the window, always inside it. */
export function clampView(view: Range, full: Range): Range {
  const width = allowedWidth(full, view[1] - view[0]);
  const centre = (view[0] + view[1]) / 2;
  const lo = Math.min(full[1] - width, Math.max(full[0], centre - width / 2));
  return [lo, lo + width];
}

/** Zooms by `factor` keeping the frequency under `anchor` in place. */
export function zoomView(view: Range, full: Range, factor: number, anchor: number): Range {
  const w = view[1] - view[0];
  const nw = allowedWidth(full, w * factor);
  const lo = anchor - ((anchor - view[0]) / w) * nw;
  return clampView([lo, lo + nw], full);
}

export function panView(view: Range, full: Range, shiftHz: number): Range {
  return clampView([view[0] + shiftHz, view[1] + shiftHz], full);
}

/** The view after a drag of dx px over a box w px wide; small jitter leaves a fitted view alone. */
export function dragView(custom: boolean, start: Range, full: Range, dx: number, w: number): Range | null {
  if (w <= 0 || (Math.abs(dx) < 3 && !custom)) return null;
  return panView(start, full, (-dx / w) * (start[1] - start[0]));
}

export interface PinchStart {
  view: Range;
  centre: number;
  distance: number;
}

/** The view after a pinch from `start` to the current centre and distance (box of width w). */
export function pinchView(start: PinchStart, full: Range, centre: number, distance: number, w: number): Range {
  if (w <= 0 || start.distance <= 0 || distance <= 0) return start.view;
  const sw = start.view[1] - start.view[0];
  const anchor = start.view[0] + (start.centre / w) * sw;
  const z = zoomView(start.view, full, start.distance / distance, anchor);
  const d = anchor - (z[0] + (centre / w) * (z[1] - z[0]));
  return panView(z, full, d);
}

export interface Marker {
  id: string;
  freqHz: number;
  label: string;
  name: string;
  active: boolean;
  control: boolean;
}

export interface MarkerGroup {
  lo: number;
  hi: number;
  members: Marker[];
  label: string;
}

/** Monitored channels close together (1.5 channel widths) form one group. */
export function groupMarkers(active: Marker[]): MarkerGroup[] {
  const sorted = [...active].sort((a, b) => a.freqHz - b.freqHz);
  const groups: { lo: number; hi: number; members: Marker[] }[] = [];
  for (const m of sorted) {
    const cur = groups[groups.length - 1];
    if (cur && m.freqHz <= cur.members[cur.members.length - 1].freqHz + GROUP_GAP_HZ) {
      cur.members.push(m);
      cur.hi = m.freqHz + CHANNEL_HALF_HZ;
    } else {
      groups.push({ lo: m.freqHz - CHANNEL_HALF_HZ, hi: m.freqHz + CHANNEL_HALF_HZ, members: [m] });
    }
  }
  return groups.map((g) => ({ ...g, label: groupLabel(g.members) }));
}

function groupLabel(members: Marker[]): string {
  if (members.length <= 2) return members.map((m) => m.label).join('・');
  return `${members[0].label}〜${members[members.length - 1].label}（${members.length} 波）`;
}

/** A group's text label on the marker strip, in px from the strip's left edge. */
export interface PlacedLabel {
  text: string;
  left: number;
  width: number;
}

export const LABEL_GAP_PX = 4;
const ELLIPSIS = '…';

/**
 * The text labels of the monitored groups while the markers are too narrow for their own:
 * "◂ label" right of a group in the left three quarters of the strip, "label ▸" left of it
 * otherwise, kept inside the strip. Taken from left to right, a label that would run into
 * the one before it, or out of the strip, is shortened (its end cut, "…" added) to the room
 * it has, and left out when not even its first character fits; so no two labels overlap at
 * any zoom.
 * `groups` sorted by frequency; `xAt` gives a frequency's px; `measure` a text's width in px.
 */
export function placeGroupLabels(
  groups: readonly Pick<MarkerGroup, 'lo' | 'hi' | 'label'>[],
  xAt: (hz: number) => number,
  boxWidth: number,
  measure: (text: string) => number,
): PlacedLabel[] {
  const out: PlacedLabel[] = [];
  let free = 0; // the first px the next label may use
  for (const g of groups) {
    const right = xAt(g.hi);
    const pointsLeft = right < 0.75 * boxWidth;
    const chars = [...g.label];
    const textOf = (n: number) => {
      const shown = n === chars.length ? g.label : chars.slice(0, n).join('') + ELLIPSIS;
      return pointsLeft ? `◂ ${shown}` : `${shown} ▸`;
    };
    // The span the label may take: from its anchor towards the room it points into, inside
    // the strip (a group out of view gets its label at the strip's edge).
    const start = pointsLeft ? Math.max(right + 2, 0) : Math.max(free, 0);
    const end = pointsLeft ? boxWidth : Math.min(xAt(g.lo) - 2, boxWidth);
    if (pointsLeft && start < free) continue;
    const room = end - start;
    for (let n = chars.length; n >= 1; n--) {
      const text = textOf(n);
      const width = measure(text);
      if (width > room) continue;
      const left = pointsLeft ? start : end - width;
      out.push({ text, left, width });
      free = left + width + LABEL_GAP_PX;
      break;
    }
  }
  return out;
}

export function monitoredView(markers: Marker[], full: Range): Range {
  const active = markers.filter((m) => m.active);
  if (active.length === 0) return full;
  const groups = groupMarkers(active);
  const lo = groups[0].members[0].freqHz;
  const last = groups[groups.length - 1];
  const hi = last.members[last.members.length - 1].freqHz;
  return clampView([lo - MONITORED_MARGIN_HZ, hi + MONITORED_MARGIN_HZ], full);
}

export interface Tick {
  hz: number;
  label: string;
}

/** The tick step: 1, 2.5, 5 × 1000, then × 10000 and so on, at most one tick per 80 px. */
export function tickStep(viewWidth: number, boxWidth: number): number {
  const maxTicks = Math.max(1, Math.floor(boxWidth / TICK_SPACING_PX));
  for (let scale = 1000; ; scale *= 10) {
    for (const m of [1, 2.5, 5]) {
      const step = m * scale;
      if (viewWidth / step <= maxTicks) return step;
    }
  }
}

/** Decimals of the MHz labels for a step: as few as show every step. */
export function tickDecimals(step: number): number {
  for (let t = 0; t <= 5; t++) {
    const unit = 10 ** (6 - t);
    if (Math.abs(step / unit - Math.round(step / unit)) < 1e-9) return t;
  }
  return 6;
}

export function axisTicks(view: Range, boxWidth: number): Tick[] {
  const w = view[1] - view[0];
  if (!(w > 0)) return [];
  const step = tickStep(w, boxWidth);
  const d = tickDecimals(step);
  const edge = w * 0.03;
  const out: Tick[] = [];
  for (let k = Math.ceil(view[0] / step); k * step <= view[1]; k++) {
    const hz = k * step;
    if (hz - view[0] < edge || view[1] - hz < edge) continue;
    out.push({ hz, label: (hz / 1e6).toFixed(d) });
  }
  return out;
}

/** The hover readout: the frequency, and the marker within half a channel of it. */
export function hoverText(hz: number, markers: Marker[]): string {
  let text = `${(hz / 1e6).toFixed(6)} MHz`;
  const near = markers.find((m) => Math.abs(m.freqHz - hz) <= CHANNEL_HALF_HZ);
  if (near) text += ` · ${near.label}${near.active ? ' 監視中' : ''}`;
  return text;
}

export function markerTitle(m: Marker): string {
  return `${m.name} ${mhzText(m.freqHz)} MHz（受信帯域 ±3.125 kHz）— ${m.control ? '制御波（信号だけ）。' : ''}${
    m.active ? '監視中（クリックで外す）' : 'クリックで監視'
  }`;
}
