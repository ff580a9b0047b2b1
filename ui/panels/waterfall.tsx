// The waterfall of one radio: its spectrum lines scroll down a canvas (newest on top)
// in a colour range that follows the noise floor and the strongest signal, under the
// preset's channel markers, with zoom, pan and pinch over the receive window. Lines
// come from the event subscription through a registry keyed by radio id and are drawn
// without React: only the header's range label and the view's overlays re-render.
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import type { WaterfallEvent } from '../core/types';
import { mhzText } from './shared';
import {
  axisTicks,
  bandOf,
  clampView,
  colorInto,
  dragView,
  fullWindow,
  groupMarkers,
  HISTORY_LINES,
  hoverText,
  MARKER_LABEL_PX,
  markerTitle,
  monitoredView,
  placeGroupLabels,
  panView,
  pinchView,
  rangeLabel,
  RANGE_LABEL_MS,
  stepRange,
  widthText,
  zoomView,
  type Marker,
  type PinchStart,
  type Range,
} from './waterfall-math';

// ---- the line registry ----

type LineHandler = (ev: WaterfallEvent) => void;
const handlers = new Map<string, LineHandler>();

/** Registers the waterfall of a radio; a later registration for the same radio replaces it. */
export function registerWaterfall(radioId: string, handler: LineHandler): () => void {
  handlers.set(radioId, handler);
  return () => {
    if (handlers.get(radioId) === handler) handlers.delete(radioId);
  };
}

/** Hands a spectrum line to the waterfall of its radio; lines of radios without one are dropped. */
export function deliverWaterfall(ev: WaterfallEvent): void {
  handlers.get(ev.radio_id)?.(ev);
}

// ---- the marker strip's texts ----

const labelWidths = new Map<string, number>();
let labelContext: CanvasRenderingContext2D | null | undefined;

/** The width of a group label as the strip draws it (10 px in the page's font). */
function measureLabel(text: string): number {
  const known = labelWidths.get(text);
  if (known !== undefined) return known;
  if (labelContext === undefined) {
    labelContext = document.createElement('canvas').getContext('2d');
    if (labelContext) labelContext.font = `10px ${getComputedStyle(document.body).fontFamily}`;
  }
  // Without a canvas: a generous guess, wide enough for the widest characters.
  const width = labelContext ? Math.ceil(labelContext.measureText(text).width) : [...text].length * 10;
  labelWidths.set(text, width);
  return width;
}

// ---- the history image ----

/**
 * The off-screen history: one pixel per bin and per line, kept as a ring of 1024 rows
 * so that a new line costs one row of pixel writes; `head` is the row of the newest
 * line, and reading the rows from there on (wrapping round) gives newest to oldest.
 */
export class WaterfallHistory {
  canvas: HTMLCanvasElement | null = null;
  head = 0;
  private ctx: CanvasRenderingContext2D | null = null;
  private line: ImageData | null = null;
  private scratch = new Float64Array(0);
  range: Range;

  constructor(initial: Range) {
    this.range = initial;
  }

  get width(): number {
    return this.canvas?.width ?? 0;
  }

  push(bins: ArrayLike<number>): void {
    const n = bins.length;
    if (n === 0) return;
    if (!this.canvas || this.canvas.width !== n) {
      const c = document.createElement('canvas');
      c.width = n;
      c.height = HISTORY_LINES;
      this.canvas = c;
      this.ctx = c.getContext('2d');
      this.line = this.ctx!.createImageData(n, 1);
      this.scratch = new Float64Array(n);
      this.head = 0;
    }
    this.range = stepRange(this.range, bins, this.scratch);
    const [lo, hi] = this.range;
    const px = this.line!.data;
    for (let i = 0; i < n; i++) colorInto(px, i * 4, bins[i], lo, hi);
    this.head = (this.head + HISTORY_LINES - 1) % HISTORY_LINES;
    this.ctx!.putImageData(this.line!, 0, this.head);
  }

  /** Draws the newest `rows` lines of the bins from sx (sw wide) over the target's width. */
  drawTo(ctx: CanvasRenderingContext2D, sx: number, sw: number, rows: number, width: number, rowPx: number): void {
    if (!this.canvas) return;
    const first = Math.min(rows, HISTORY_LINES - this.head);
    ctx.drawImage(this.canvas, sx, this.head, sw, first, 0, 0, width, first * rowPx);
    if (rows > first) ctx.drawImage(this.canvas, sx, 0, sw, rows - first, 0, first * rowPx, width, (rows - first) * rowPx);
  }
}

export type ViewMode = 'monitored' | 'full' | 'custom';

export interface WaterfallProps {
  radioId: string;
  label: string;
  centerHz: number;
  sampleRate: number;
  initialRange: Range;
  markers: Marker[];
  onMarker: (channelId: string) => void;
}

interface Tracked {
  id: number;
  x: number;
}

export function Waterfall(props: WaterfallProps) {
  const { radioId, centerHz, sampleRate, markers, onMarker } = props;
  const full = useMemo(() => fullWindow(centerHz, sampleRate), [centerHz, sampleRate]);
  const [mode, setMode] = useState<ViewMode>('monitored');
  const [custom, setCustom] = useState<Range>(full);
  const [hover, setHover] = useState<number | null>(null);
  const [boxWidth, setBoxWidth] = useState(0);
  const [label, setLabel] = useState(() => rangeLabel(props.initialRange));

  const view = useMemo<Range>(() => {
    if (mode === 'full') return full;
    if (mode === 'custom') return clampView(custom, full);
    return monitoredView(markers, full);
  }, [mode, custom, full, markers]);

  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const boxRef = useRef<HTMLDivElement | null>(null);
  const history = useRef<WaterfallHistory>(null as unknown as WaterfallHistory);
  if (!history.current) history.current = new WaterfallHistory(props.initialRange);
  const viewRef = useRef(view);
  viewRef.current = view;
  const fullRef = useRef(full);
  fullRef.current = full;
  const frame = useRef<number | null>(null);
  const labelAt = useRef(0);

  const draw = useCallback(() => {
    frame.current = null;
    const canvas = canvasRef.current;
    const hist = history.current;
    if (!canvas) return;
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    if (!hist.canvas) return;
    const dpr = window.devicePixelRatio || 1;
    const rows = Math.min(HISTORY_LINES, Math.ceil(canvas.height / dpr));
    const f = fullRef.current;
    const v = viewRef.current;
    const hzPerPx = (f[1] - f[0]) / hist.width;
    const sx = (v[0] - f[0]) / hzPerPx + 0.5;
    const sw = (v[1] - v[0]) / hzPerPx;
    ctx.imageSmoothingEnabled = true;
    hist.drawTo(ctx, sx, sw, rows, canvas.width, dpr);
  }, []);

  const schedule = useCallback(() => {
    if (frame.current === null) frame.current = requestAnimationFrame(draw);
  }, [draw]);

  useEffect(() => {
    const off = registerWaterfall(radioId, (ev) => {
      history.current.push(ev.bins);
      const now = performance.now();
      if (now - labelAt.current >= RANGE_LABEL_MS) {
        labelAt.current = now;
        setLabel(rangeLabel(history.current.range));
      }
      schedule();
    });
    return () => {
      off();
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      frame.current = null;
    };
  }, [radioId, schedule]);

  useEffect(() => schedule(), [view, schedule]);

  useEffect(() => {
    const box = boxRef.current;
    const canvas = canvasRef.current;
    if (!box || !canvas) return;
    const ro = new ResizeObserver(() => {
      const dpr = window.devicePixelRatio || 1;
      const r = box.getBoundingClientRect();
      canvas.width = Math.max(1, Math.round(r.width * dpr));
      canvas.height = Math.max(1, Math.round(r.height * dpr));
      setBoxWidth(r.width);
      draw();
    });
    ro.observe(box);
    return () => ro.disconnect();
  }, [draw]);

  // ---- pointer, wheel and pinch ----

  const tracked = useRef<Tracked[]>([]);
  const drag = useRef<{ x: number; view: Range } | null>(null);
  const pinch = useRef<PinchStart | null>(null);
  const modeRef = useRef(mode);
  modeRef.current = mode;

  const setCustomView = useCallback((r: Range) => {
    setCustom(r);
    setMode('custom');
  }, []);

  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const w = box.getBoundingClientRect().width;
      if (w <= 0) return;
      const v = viewRef.current;
      const vw = v[1] - v[0];
      if (Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
        setCustomView(panView(v, fullRef.current, (e.deltaX / w) * vw));
      } else {
        const x = e.clientX - box.getBoundingClientRect().left;
        setCustomView(zoomView(v, fullRef.current, Math.exp(e.deltaY * 0.002), v[0] + (x / w) * vw));
      }
    };
    box.addEventListener('wheel', onWheel, { passive: false });
    return () => box.removeEventListener('wheel', onWheel);
  }, [setCustomView]);

  const xOf = (e: ReactPointerEvent) => e.clientX - (boxRef.current?.getBoundingClientRect().left ?? 0);
  const pinchGeometry = () => {
    const [a, b] = tracked.current;
    return { centre: (a.x + b.x) / 2, distance: Math.abs(a.x - b.x) };
  };

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    tracked.current = [...tracked.current.filter((t) => t.id !== e.pointerId), { id: e.pointerId, x: xOf(e) }];
    setHover(null);
    if (tracked.current.length === 2) {
      const g = pinchGeometry();
      pinch.current = { view: viewRef.current, centre: g.centre, distance: g.distance };
      drag.current = null;
    } else if (tracked.current.length === 1) {
      drag.current = { x: xOf(e), view: viewRef.current };
    }
  };

  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const x = xOf(e);
    const t = tracked.current.find((p) => p.id === e.pointerId);
    if (t) t.x = x;
    const w = boxRef.current?.getBoundingClientRect().width ?? 0;
    if (pinch.current && tracked.current.length === 2) {
      const g = pinchGeometry();
      setCustomView(pinchView(pinch.current, fullRef.current, g.centre, g.distance, w));
      return;
    }
    const v = viewRef.current;
    if (!drag.current) {
      if (w > 0) setHover(v[0] + (x / w) * (v[1] - v[0]));
      return;
    }
    const next = dragView(modeRef.current === 'custom', drag.current.view, fullRef.current, x - drag.current.x, w);
    if (next) setCustomView(next);
  };

  const onPointerEnd = (e: ReactPointerEvent<HTMLDivElement>) => {
    tracked.current = tracked.current.filter((t) => t.id !== e.pointerId);
    pinch.current = null;
    drag.current = null;
  };

  // ---- what the view shows ----

  const vw = view[1] - view[0];
  const pxPerHz = boxWidth > 0 ? boxWidth / vw : 0;
  const xAt = (hz: number) => (hz - view[0]) * pxPerHz;
  const markerPx = 6250 * pxPerHz;
  const wideMarkers = markerPx >= MARKER_LABEL_PX;
  const active = markers.filter((m) => m.active);
  const groups = useMemo(() => groupMarkers(markers.filter((m) => m.active)), [markers]);
  const bands: Range[] = wideMarkers ? active.map((m) => bandOf(m.freqHz)) : groups.map((g) => [g.lo, g.hi] as Range);
  const hoverMarker = hover === null ? null : markers.find((m) => Math.abs(m.freqHz - hover) <= 3125) ?? null;
  const ticks = axisTicks(view, boxWidth);
  const fullW = full[1] - full[0];

  return (
    <div className="flex h-full min-h-[130px] flex-col border-b border-neutral-800 text-xs" data-testid="waterfall" data-radio={radioId}>
      <div className="flex flex-wrap items-center gap-x-2 px-2 py-0.5">
        <span className="font-bold">ウォーターフォール</span>
        <span>{props.label}</span>
        <span className="text-neutral-400">
          中心 {mhzText(centerHz)} MHz · 幅 {widthText(sampleRate)}
        </span>
        <span className="text-neutral-400 tabular-nums" title="色の範囲（受信レベルに自動で追従）" data-testid="wf-range">
          {label}
        </span>
        <span className="text-neutral-400" title="ホイールで拡大縮小・ドラッグで移動・ダブルクリックで監視範囲に戻る" data-testid="wf-view">
          表示 {widthText(vw)}
        </span>
        <span className="flex-1" />
        <button
          type="button"
          title="監視中の波が収まる範囲に寄せる"
          className={`rounded border px-1.5 ${mode === 'monitored' ? 'border-amber-500 text-amber-300' : 'border-neutral-700'}`}
          onClick={() => setMode('monitored')}
        >
          監視範囲
        </button>
        <button
          type="button"
          title="窓幅の全体を表示する"
          className={`rounded border px-1.5 ${mode === 'full' ? 'border-amber-500 text-amber-300' : 'border-neutral-700'}`}
          onClick={() => setMode('full')}
        >
          全体
        </button>
      </div>
      <div
        className="relative mx-2 h-1.5 cursor-pointer bg-neutral-800"
        title="窓全体のうち表示している範囲（クリックでそこへ移動）"
        onClick={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          if (r.width <= 0) return;
          const hz = full[0] + ((e.clientX - r.left) / r.width) * fullW;
          setCustomView(panView(view, full, hz - (view[0] + view[1]) / 2));
        }}
      >
        {groups.map((g, i) => (
          <span
            key={i}
            className="absolute top-0 h-full bg-amber-500"
            style={{ left: `${((g.lo - full[0]) / fullW) * 100}%`, width: `max(2px, ${((g.hi - g.lo) / fullW) * 100}%)` }}
          />
        ))}
        <span
          className="absolute -top-px box-border h-[calc(100%+2px)] border border-neutral-200"
          style={{ left: `${((view[0] - full[0]) / fullW) * 100}%`, width: `${(vw / fullW) * 100}%` }}
        />
      </div>
      <div className="relative mx-2 mt-0.5 h-4 overflow-hidden" data-testid="wf-markers">
        {boxWidth > 0
          ? markers
              .filter((m) => m.freqHz + 3125 > view[0] && m.freqHz - 3125 < view[1])
              .map((m) => {
                const tone = m.control
                  ? m.active
                    ? 'bg-stone-500 text-stone-100'
                    : 'bg-stone-700 text-stone-400'
                  : m.active
                    ? 'bg-amber-500 font-bold text-neutral-950'
                    : 'bg-neutral-600 text-neutral-200';
                return (
                  <button
                    key={m.id}
                    type="button"
                    data-testid="wf-marker"
                    data-channel={m.id}
                    data-active={m.active}
                    title={markerTitle(m)}
                    className={`absolute top-0 h-full overflow-hidden rounded-sm text-[10px] leading-4 whitespace-nowrap ${tone} ${
                      hoverMarker === m ? 'ring-1 ring-white' : ''
                    }`}
                    style={{ left: xAt(m.freqHz - 3125), width: Math.max(2, markerPx) }}
                    onClick={() => onMarker(m.id)}
                  >
                    {wideMarkers ? m.label : ''}
                  </button>
                );
              })
          : null}
        {!wideMarkers && boxWidth > 0
          ? placeGroupLabels(groups, xAt, boxWidth, measureLabel).map((l, i) => (
              <span
                key={`g${i}`}
                data-testid="wf-group-label"
                className="pointer-events-none absolute top-0 text-[10px] leading-4 whitespace-nowrap text-amber-300"
                style={{ left: l.left }}
              >
                {l.text}
              </span>
            ))
          : null}
      </div>
      <div
        ref={boxRef}
        className="relative mx-2 min-h-0 flex-1 cursor-crosshair touch-none overflow-hidden bg-black"
        data-testid="wf-box"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerEnd}
        onPointerCancel={onPointerEnd}
        onPointerLeave={() => setHover(null)}
        onDoubleClick={() => setMode('monitored')}
      >
        <canvas ref={canvasRef} className="absolute inset-0 h-full w-full" data-testid="wf-canvas" />
        {boxWidth > 0 && bands.length > 0 ? (
          <>
            {darkSpans(bands, view).map(([a, b], i) => (
              <span key={`d${i}`} className="pointer-events-none absolute inset-y-0 bg-black/35" style={{ left: xAt(a), width: (b - a) * pxPerHz }} />
            ))}
            {bands.map(([a, b], i) => (
              <span
                key={`b${i}`}
                className="pointer-events-none absolute inset-y-0 border-x border-amber-500/80"
                style={{ left: xAt(a), width: Math.max(1, (b - a) * pxPerHz) }}
              />
            ))}
          </>
        ) : null}
        {hover !== null && boxWidth > 0 ? (
          <>
            <span className="pointer-events-none absolute inset-y-0 w-px bg-white/70" style={{ left: xAt(hover) }} />
            <span
              className="pointer-events-none absolute top-1 rounded bg-neutral-900/80 px-1 whitespace-nowrap"
              style={xAt(hover) < 0.7 * boxWidth ? { left: xAt(hover) + 8 } : { right: boxWidth - xAt(hover) + 8 }}
              data-testid="wf-readout"
            >
              {hoverText(hover, markers)}
            </span>
          </>
        ) : null}
      </div>
      <div className="relative mx-2 h-4 text-[10px] text-neutral-400">
        {ticks.map((t) => (
          <span key={t.hz} className="absolute -translate-x-1/2" style={{ left: xAt(t.hz) }}>
            {t.label}
          </span>
        ))}
      </div>
    </div>
  );
}

/** The parts of the view outside the bands (bands sorted and merged first). */
export function darkSpans(bands: Range[], view: Range): Range[] {
  const sorted = [...bands].sort((a, b) => a[0] - b[0]);
  const out: Range[] = [];
  let at = view[0];
  for (const [a, b] of sorted) {
    if (a > at) out.push([at, Math.min(a, view[1])]);
    at = Math.max(at, b);
    if (at >= view[1]) break;
  }
  if (at < view[1]) out.push([at, view[1]]);
  return out.filter(([a, b]) => b > a);
}
