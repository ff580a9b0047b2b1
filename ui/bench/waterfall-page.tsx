// Benchmark page: eight waterfalls fed synthetic spectrum lines at a given line rate
// per radio, counting the page's animation frames and the time spent per line.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../index.css';
import { deliverWaterfall, Waterfall } from '../panels/waterfall';
import type { Marker } from '../panels/waterfall-math';

const params = new URLSearchParams(location.search);
const radios = Number(params.get('radios') ?? 8);
const linesPerSecond = Number(params.get('rate') ?? 2048000 / 262144);
const BINS = 1024;
const SAMPLE_RATE = 2048000;

const centre = (i: number) => 150e6 + i * 5e6;
const markersOf = (i: number): Marker[] =>
  Array.from({ length: 12 }, (_, k) => ({
    id: `r${i}c${k}`,
    freqHz: centre(i) - 600000 + k * 100000,
    label: `G${k % 3}`,
    name: `波 ${k}`,
    active: k % 4 === 0,
    control: k === 5,
  }));

function Page() {
  return (
    <div style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gridAutoRows: `${Math.floor(900 / Math.ceil(radios / 2))}px`, width: 1400, height: 900 }}>
      {Array.from({ length: radios }, (_, i) => (
        <Waterfall
          key={i}
          radioId={`r${i}`}
          label={`局 ${i + 1}`}
          centerHz={centre(i)}
          sampleRate={SAMPLE_RATE}
          initialRange={[-90, -30]}
          markers={markersOf(i)}
          onMarker={() => {}}
        />
      ))}
    </div>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Page />
  </StrictMode>,
);

// A noise floor with a few carriers that come and go, like a real band.
function line(i: number, seq: number): number[] {
  const bins = new Array<number>(BINS);
  for (let b = 0; b < BINS; b++) bins[b] = -95 + Math.random() * 6;
  for (let k = 0; k < 12; k++) {
    if ((seq + k * 7) % 40 < 25) {
      const at = Math.round(((markersOf(i)[k].freqHz - (centre(i) - SAMPLE_RATE / 2)) / SAMPLE_RATE) * BINS);
      for (let b = at - 2; b <= at + 2; b++) bins[b] = -55 + Math.random() * 4;
    }
  }
  return bins;
}

const stats = { frames: 0, lines: 0, lineMs: 0, start: 0, worstFrameMs: 0 };
(window as unknown as { __bench: typeof stats }).__bench = stats;

let lastFrame = 0;
const onFrame = (t: number) => {
  if (stats.start > 0) {
    stats.frames++;
    if (lastFrame > 0) stats.worstFrameMs = Math.max(stats.worstFrameMs, t - lastFrame);
  }
  lastFrame = t;
  requestAnimationFrame(onFrame);
};
requestAnimationFrame(onFrame);

const seqs = new Array<number>(radios).fill(0);
const period = 1000 / linesPerSecond;
for (let i = 0; i < radios; i++) {
  setTimeout(() => {
    setInterval(() => {
      const bins = line(i, seqs[i]++);
      const t0 = performance.now();
      deliverWaterfall({ type: 'waterfall', radio_id: `r${i}`, seq: seqs[i], center_hz: centre(i), span_hz: SAMPLE_RATE, bins });
      if (stats.start > 0) {
        stats.lineMs += performance.now() - t0;
        stats.lines++;
      }
    }, period);
  }, (period * i) / radios);
}
