// A time-series chart over uPlot in the dark theme: lines with gaps or rounded bars, a time
// axis in local time, a legend, sized to fill its section and following resizes.
import 'uplot/dist/uPlot.min.css';
import { useEffect, useRef } from 'react';
import uPlot from 'uplot';
import { legendTime, shortCount, tickLabel } from './history-data';

export const AXIS_FONT = '11px system-ui, -apple-system, sans-serif';
const AXIS_TEXT = '#898781';
const GRID = { stroke: '#2c2c2a', width: 1 };
const TICKS = { stroke: '#383835', width: 1, size: 4 };

export interface ChartSeries {
  name: string;
  color: string;
  values: (number | null)[];
}

export interface ChartProps {
  kind: 'rate' | 'bars';
  x: number[];
  series: ChartSeries[];
  testId?: string;
}

function options(p: ChartProps, width: number, height: number): uPlot.Options {
  const bars = p.kind === 'bars';
  const xAxis: uPlot.Axis = {
    stroke: AXIS_TEXT,
    font: AXIS_FONT,
    grid: GRID,
    ticks: TICKS,
    size: 28,
    values: (_u, splits, _i, _space, incr) => splits.map((v) => tickLabel(v, incr)),
  };
  const yAxis: uPlot.Axis = {
    stroke: AXIS_TEXT,
    font: AXIS_FONT,
    grid: GRID,
    ticks: TICKS,
    size: 44,
    values: (_u, splits) => splits.map((v) => (bars ? shortCount(v) : `${v}%`)),
  };
  const series: uPlot.Series[] = [
    { label: '時刻', value: (_u, v) => legendTime(v) },
    ...p.series.map(
      (s): uPlot.Series => ({
        label: s.name,
        stroke: s.color,
        width: bars ? 0 : 2,
        fill: bars ? s.color : undefined,
        spanGaps: false,
        points: { show: false },
        paths: bars ? uPlot.paths.bars!({ size: [0.7, 24], radius: [0.2, 0], gap: 2 }) : undefined,
        value: (_u, v) => (v === null || v === undefined ? '—' : bars ? Math.round(v).toLocaleString() : `${v.toFixed(1)}%`),
      }),
    ),
  ];
  const largest = Math.max(1, ...p.series.flatMap((s) => s.values.map((v) => v ?? 0)));
  return {
    width,
    height,
    series,
    axes: [xAxis, yAxis],
    legend: { show: true },
    cursor: { points: { show: false } },
    scales: {
      // A single minute would otherwise stretch the time axis over years.
      x: bars ? { time: true, range: (_u, min, max) => [min - 1800, max + 1800] } : { time: true, range: (_u, min, max) => (min === max ? [min - 300, max + 300] : [min, max]) },
      y: { range: bars ? [0, largest] : [0, 100] },
    },
  };
}

/** One chart filling its box: width at least 120 px, height the box minus the legend, at least 80 px. */
export function Chart(p: ChartProps) {
  const box = useRef<HTMLDivElement | null>(null);
  const plot = useRef<uPlot | null>(null);
  const shape = `${p.kind}|${p.series.map((s) => `${s.name}:${s.color}`).join(',')}`;

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const size = () => {
      const legend = el.querySelector('.u-legend') as HTMLElement | null;
      return { width: Math.max(120, el.clientWidth), height: Math.max(80, el.clientHeight - (legend?.offsetHeight ?? 24)) };
    };
    const s = size();
    const u = new uPlot(options(p, s.width, s.height), [p.x, ...p.series.map((x) => x.values)] as uPlot.AlignedData, el);
    plot.current = u;
    u.setSize(size());
    const ro = new ResizeObserver(() => u.setSize(size()));
    ro.observe(el);
    return () => {
      ro.disconnect();
      u.destroy();
      plot.current = null;
    };
  }, [shape]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const u = plot.current;
    if (!u) return;
    if (p.kind === 'bars') {
      const largest = Math.max(1, ...p.series.flatMap((s) => s.values.map((v) => v ?? 0)));
      u.scales.y.range = () => [0, largest];
    }
    u.setData([p.x, ...p.series.map((x) => x.values)] as uPlot.AlignedData);
  }, [p.x, p.series, p.kind]);

  return <div ref={box} className="zyr-chart h-full min-h-0 w-full overflow-hidden" data-testid={p.testId} />;
}
