import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  axisTicks,
  clampView,
  dragView,
  fullWindow,
  groupMarkers,
  hoverText,
  markerTitle,
  monitoredView,
  pinchView,
  placeGroupLabels,
  quantileSorted,
  rangeLabel,
  stepRange,
  tickDecimals,
  tickStep,
  waterfallColor,
  widthText,
  zoomView,
  type Marker,
  type Range,
} from '../../panels/waterfall-math';
import { darkSpans, deliverWaterfall, registerWaterfall } from '../../panels/waterfall';
import type { WaterfallEvent } from '../../core/types';

const marker = (label: string, freqHz: number, active = true, control = false): Marker => ({
  id: label,
  freqHz,
  label,
  name: `名 ${label}`,
  active,
  control,
});

describe('colour map', () => {
  test('the ends and the two joints of the map, and clamping outside the range', () => {
    const cases: [number, [number, number, number, number]][] = [
      [-90, [0, 0, 40, 255]],
      [-30, [255, 255, 255, 255]],
      [-90 + 0.4 * 60, [0, 60, 240, 255]],
      [-90 + 0.7 * 60, [230, 180, 0, 255]],
      [-90 + 0.2 * 60, [0, 30, 140, 255]],
      [-200, [0, 0, 40, 255]],
      [0, [255, 255, 255, 255]],
      [Number.NaN, [0, 0, 40, 255]],
    ];
    for (const [v, rgba] of cases) assert.deepEqual(waterfallColor(v, -90, -30), rgba, String(v));
    assert.deepEqual(waterfallColor(-50, -50, -50), [0, 0, 40, 255], 'an empty range does not divide by zero');
  });

  test('the range follows the 5 % quantile and the maximum by a tenth per line; non-finite lines change nothing', () => {
    assert.equal(quantileSorted([0, 10], 0.05), 0.5);
    const bins = Array.from({ length: 101 }, (_, i) => -100 + i * 0.5); // q05 = -97.5, max = -50
    const [lo, hi] = stepRange([-90, -30], [...bins, Number.NaN, Number.NEGATIVE_INFINITY]);
    assert.ok(Math.abs(lo - (-90 + (-97.5 + 90) * 0.1)) < 1e-9);
    assert.ok(Math.abs(hi - (-30 + (-50 + 30) * 0.1)) < 1e-9);
    const same: Range = [-90, -30];
    assert.equal(stepRange(same, [Number.NaN, Number.POSITIVE_INFINITY, Number.NEGATIVE_INFINITY]), same);
    let r: Range = [-90, -30];
    for (let i = 0; i < 60; i++) r = stepRange(r, bins);
    assert.ok(Math.abs(r[0] + 97.5) < 0.1 && Math.abs(r[1] + 50) < 0.1, 'settles on the line within tens of lines');
  });

  test('labels of the range and the widths', () => {
    assert.equal(rangeLabel([-92.4, -3.6]), '−92 … −4 dB');
    assert.equal(rangeLabel([-0.4, 12.5]), '0 … 13 dB');
    assert.equal(widthText(2048000), '2.048 MHz');
    assert.equal(widthText(25000), '25 kHz');
    assert.equal(widthText(12500), '12.5 kHz');
  });
});

describe('view ranges', () => {
  const full = fullWindow(154e6, 2048000);

  test('a 2.048 MHz window zooms in to 25 kHz and no further, and never out past the window', () => {
    let v: Range = full;
    for (let i = 0; i < 40; i++) v = zoomView(v, full, 0.5, 154.3e6);
    assert.equal(v[1] - v[0], 25000);
    assert.ok(v[0] <= 154.3e6 && v[1] >= 154.3e6);
    const out = zoomView(v, full, 1e6, 154.3e6);
    assert.deepEqual(out, full);
    assert.deepEqual(clampView([full[1] - 100, full[1] + 100], full), [full[1] - 25000, full[1]]);
  });

  test('a 20 kHz window always shows the whole window', () => {
    const small = fullWindow(100e6, 20000);
    assert.deepEqual(zoomView(small, small, 0.1, 100e6), small);
    assert.deepEqual(clampView([100e6, 100e6 + 1], small), small);
  });

  test('zoom keeps the anchor in place; pan stays inside', () => {
    const v: Range = [153.5e6, 154.5e6];
    const z = zoomView(v, full, 0.5, 153.75e6);
    assert.ok(Math.abs((153.75e6 - z[0]) / (z[1] - z[0]) - 0.25) < 1e-12);
    const p = zoomView(z, full, 1, 153.75e6);
    assert.deepEqual(p, z);
    assert.deepEqual(clampView([full[0] - 5e5, full[0] + 5e5], full), [full[0], full[0] + 1e6]);
  });

  test('a drag of 2 px leaves a fitted view alone; in a custom view it pans', () => {
    const start: Range = [153.9e6, 154.1e6];
    assert.equal(dragView(false, start, full, 2, 1000), null);
    assert.deepEqual(dragView(true, start, full, 2, 1000), [153.9e6 - 400, 154.1e6 - 400]);
    assert.deepEqual(dragView(false, start, full, 10, 1000), [153.9e6 - 2000, 154.1e6 - 2000]);
    assert.equal(dragView(true, start, full, 10, 0), null);
  });

  test('a pinch spreads around the fingers and follows their centre', () => {
    const start = { view: [153.5e6, 154.5e6] as Range, centre: 500, distance: 100 };
    const z = pinchView(start, full, 500, 200, 1000);
    assert.ok(Math.abs(z[1] - z[0] - 5e5) < 1e-6);
    assert.ok(Math.abs((z[0] + z[1]) / 2 - 154e6) < 1e-6);
    const moved = pinchView(start, full, 600, 100, 1000);
    assert.ok(Math.abs(moved[0] - (153.5e6 - 1e5)) < 1e-6, 'the anchor moves with the centre');
    assert.equal(pinchView(start, full, 500, 0, 1000), start.view);
    assert.equal(pinchView(start, full, 500, 100, 0), start.view);
  });

  test('the monitored view fits the monitored channels with margins, or the whole window without any', () => {
    const ms = [marker('A', 154.1e6), marker('B', 154.2e6), marker('C', 153.2e6, false)];
    assert.deepEqual(monitoredView(ms, full), [154.1e6 - 15625, 154.2e6 + 15625]);
    assert.deepEqual(monitoredView([marker('C', 153.2e6, false)], full), full);
    assert.deepEqual(monitoredView([marker('A', 154.1e6)], full), [154.1e6 - 15625, 154.1e6 + 15625]);
  });
});

describe('markers', () => {
  test('close monitored channels form groups: two joined by ・, three or more as a span with a count', () => {
    const two = groupMarkers([marker('B', 154.00625e6), marker('A', 154e6)]);
    assert.deepEqual(two.map((g) => g.label), ['A・B']);
    assert.deepEqual([two[0].lo, two[0].hi], [154e6 - 3125, 154.00625e6 + 3125]);
    const three = groupMarkers([marker('A', 154e6), marker('B', 154.00625e6), marker('C', 154.0125e6)]);
    assert.deepEqual(three.map((g) => g.label), ['A〜C（3 波）']);
    const apart = groupMarkers([marker('A', 154e6), marker('B', 154.01e6)]);
    assert.deepEqual(apart.map((g) => g.label), ['A', 'B'], '10 kHz apart is beyond 1.5 channel widths');
  });

  test('group labels never overlap: the later one is cut to its room with "…", or left out', () => {
    const measure = (s: string) => [...s].length * 6; // every character 6 px wide
    const at = (hz: number) => (hz - 351e6) / 1000; // 1 px per kHz, 0 at 351 MHz
    const g = (khz: number, label: string) => ({ lo: 351e6 + khz * 1000 - 3125, hi: 351e6 + khz * 1000 + 3125, label });
    const cases: { name: string; groups: ReturnType<typeof g>[]; want: string[] }[] = [
      { name: 'far apart, both whole', groups: [g(50, '簡易無線'), g(400, 'NEXCO')], want: ['◂ 簡易無線', '◂ NEXCO'] },
      // Right of a group at 518 kHz, and left of one at 600 kHz (past three quarters of 800 px).
      { name: 'facing each other, the second is cut', groups: [g(518, '簡易無線'), g(600, 'NEXCO')], want: ['◂ 簡易無線', 'NE… ▸'] },
      { name: 'the next starts inside the first: left out', groups: [g(100, '簡易無線'), g(120, 'NEXCO')], want: ['◂ 簡易無線'] },
      { name: 'cut at the strip’s end', groups: [g(590, 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn')], want: ['◂ ABCDEFGHIJKLMNOPQRSTUVWXYZabcde…'] },
      { name: 'groups out of view at the strip’s edges', groups: [g(-100, '左'), g(900, '右')], want: ['◂ 左', '右 ▸'] },
    ];
    for (const c of cases) {
      const placed = placeGroupLabels(c.groups, at, 800, measure);
      if (c.name.startsWith('groups out of view')) assert.deepEqual([placed[0].left, placed[1].left + placed[1].width], [0, 800], c.name);
      assert.deepEqual(placed.map((p) => p.text), c.want, c.name);
      for (const [i, p] of placed.entries()) {
        assert.ok(p.left >= 0 && p.left + p.width <= 800, `${c.name}: inside the strip`);
        if (i > 0) assert.ok(p.left >= placed[i - 1].left + placed[i - 1].width, `${c.name}: after the one before`);
      }
    }
    // Labels without room for their first character are left out.
    assert.deepEqual(placeGroupLabels([g(-345, 'A'), g(-340, 'B')], (hz) => at(hz) + 340, 10, measure), []);
  });

  test('titles and the hover readout', () => {
    assert.equal(markerTitle(marker('北', 154.45e6)), '名 北 154.45 MHz（受信帯域 ±3.125 kHz）— 監視中（クリックで外す）');
    assert.equal(markerTitle(marker('制', 154e6, false, true)), '名 制 154.0 MHz（受信帯域 ±3.125 kHz）— 制御波（信号だけ）。クリックで監視');
    assert.equal(hoverText(154.001e6, [marker('A', 154e6)]), '154.001000 MHz · A 監視中');
    assert.equal(hoverText(154.01e6, [marker('A', 154e6)]), '154.010000 MHz');
  });

  test('outside the bands is darkened, nothing where the bands cover the view', () => {
    assert.deepEqual(darkSpans([[30, 40], [10, 20]], [0, 50]), [[0, 10], [20, 30], [40, 50]]);
    assert.deepEqual(darkSpans([[-5, 60]], [0, 50]), []);
  });
});

describe('frequency axis', () => {
  test('steps of 1, 2.5 and 5 per decade from 1 kHz, at most one tick per 80 px', () => {
    assert.equal(tickStep(2048000, 800), 250000);
    assert.equal(tickStep(25000, 800), 2500);
    assert.equal(tickStep(25000, 50), 25000);
    assert.equal(tickStep(1000, 800), 1000);
  });

  test('labels carry as many decimals as the step needs', () => {
    assert.equal(tickDecimals(2500), 4);
    assert.equal(tickDecimals(100000), 1);
    assert.equal(tickDecimals(1000000), 0);
    assert.equal(tickDecimals(250000), 2);
    assert.equal(tickDecimals(1000), 3);
  });

  test('ticks at the multiples inside the view, none within 3 % of an edge', () => {
    const ticks = axisTicks([153.99e6, 154.015e6], 800);
    assert.deepEqual(ticks.map((t) => t.label), ['153.9925', '153.9950', '153.9975', '154.0000', '154.0025', '154.0050', '154.0075', '154.0100', '154.0125']);
    const edge = axisTicks([154e6 - 100, 154.025e6 + 100], 800).map((t) => t.hz);
    assert.ok(!edge.includes(154e6) && !edge.includes(154.025e6));
  });
});

describe('line registry', () => {
  test('a line reaches the waterfall of its radio; lines of other radios are dropped; a new mount replaces the old', () => {
    const got: string[] = [];
    const line = (radio_id: string): WaterfallEvent => ({ type: 'waterfall', radio_id, seq: 1, center_hz: 1, span_hz: 1, bins: [1] });
    const off1 = registerWaterfall('r1', () => got.push('first'));
    const off2 = registerWaterfall('r1', () => got.push('second'));
    deliverWaterfall(line('r1'));
    deliverWaterfall(line('r2'));
    off1();
    deliverWaterfall(line('r1'));
    off2();
    deliverWaterfall(line('r1'));
    assert.deepEqual(got, ['second', 'second']);
  });
});
