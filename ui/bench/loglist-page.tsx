// Benchmark page: a log list of 200000 event rows scrolled continuously, counting the
// page's animation frames and the rows in the page.
import { createRoot } from 'react-dom/client';
import '../index.css';
import type { EventRecord } from '../core/types';
import { LogList } from '../panels/log-list';
import { EVENT_HIDDEN, EVENT_KINDS, eventText, labelsFor, renderEventRow } from '../panels/log-rows';

const query = new URLSearchParams(location.search);
const count = Number(query.get('rows') ?? 200000);
const step = Number(query.get('step') ?? 400);
const kinds = ['call_start', 'call_end', 'unit_name', 'control'];
const rows: EventRecord[] = Array.from({ length: count }, (_, i) => ({
  ts: `2025-06-01T${String(Math.floor(i / 3600) % 24).padStart(2, '0')}:${String(Math.floor(i / 60) % 60).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}.000+09:00`,
  radio: 'r1',
  ch: `c${i % 6}`,
  standard: 't102-s',
  kind: kinds[i % 4],
  summary: `発信 ${1000 + (i % 97)} → 宛先 ${200 + (i % 5)}`,
  detail: { caller: 1000 + (i % 97), destination: 200 + (i % 5) },
}));
const labelOf = labelsFor(Array.from({ length: 6 }, (_, i) => ({ id: `c${i}`, name: `簡易無線 ${i}ch`, group: '簡易無線' })));
const render = renderEventRow(labelOf);

createRoot(document.getElementById('root')!).render(
  <LogList<EventRecord>
    title="通話"
    rows={rows}
    render={render}
    channelOf={(r) => r.ch}
    kindOf={(r) => r.kind}
    textOf={eventText}
    channels={[]}
    kindList={EVENT_KINDS}
    initialHidden={EVENT_HIDDEN}
    onDelete={() => {}}
  />,
);

const stats = { frames: 0, worstFrameMs: 0, maxRows: 0, blankFrames: 0, start: 0 };
(window as unknown as { __bench: typeof stats }).__bench = stats;
// The scroll position is kept here and written just after each frame has been drawn, when
// the page's layout is clean: the harness then forces no layout of its own, and what each
// frame costs is the list's work on the scroll (its rows made, styled, laid out, painted).
// A frame whose rows do not cover the list's height at the position is counted as blank.
let last = 0;
let position = 0;
let height = 0;
const tick = (t: number) => {
  const el = document.querySelector<HTMLElement>('[data-testid=log-scroll]');
  if (el && stats.start > 0) {
    if (height === 0) height = el.clientHeight;
    stats.frames++;
    if (last > 0) stats.worstFrameMs = Math.max(stats.worstFrameMs, t - last);
    const shown = [...el.querySelectorAll<HTMLElement>('[data-testid=log-row]')].map((r) => Number(r.dataset.index));
    stats.maxRows = Math.max(stats.maxRows, shown.length);
    const first = Math.floor(position / 20);
    const lastRow = Math.min(count - 1, Math.floor((position + height) / 20));
    if (position > 0 && (Math.min(...shown) > first || Math.max(...shown) < lastRow)) stats.blankFrames++;
    position += step;
    setTimeout(() => (el.scrollTop = position), 0);
  }
  last = t;
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
