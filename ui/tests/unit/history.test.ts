import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  addDays,
  channelColors,
  HistoryLoader,
  hourSeries,
  isFrameRow,
  loadStats,
  parseChannelLine,
  rateSeries,
  readJsonlPaged,
  shortCount,
  statsFiles,
  tickLabel,
  todayBusinessDay,
  type ChannelLine,
  type HistoryRow,
  type JsonlPage,
} from '../../panels/history-data';
import type { OutputFile } from '../../panels/call-player';
import type { EventRecord } from '../../core/types';

const settle = () => new Promise<void>((ok) => setImmediate(ok));

/** A file of `n` lines served `perPage` lines at a time, offsets counting lines. */
function pagedFile(lines: string[], perPage: number) {
  const calls: number[] = [];
  const read = async (_name: string, offset: number): Promise<JsonlPage> => {
    calls.push(offset);
    const end = Math.min(offset + perPage, lines.length);
    return { lines: lines.slice(offset, end), next_offset: end >= lines.length ? null : end };
  };
  return { read, calls };
}

describe('paged reading', () => {
  test('a page with no line and the same offset ends the file', async () => {
    let calls = 0;
    const r = await readJsonlPaged(async (_n, offset) => {
      calls++;
      return offset === 0 ? { lines: ['a'], next_offset: 5 } : { lines: [], next_offset: 5 };
    }, 'f');
    assert.deepEqual(r, { nextOffset: null, stopped: 'eof' });
    assert.equal(calls, 2);
  });

  test('stops at a line count with the offset to continue from, and on abort', async () => {
    const f = pagedFile(Array.from({ length: 10 }, (_, i) => `l${i}`), 3);
    const seen: string[] = [];
    const progress: number[] = [];
    const r = await readJsonlPaged(f.read, 'f', { maxLines: 5, onLines: (l) => seen.push(...l), onProgress: (p) => progress.push(p.bytes) });
    assert.deepEqual(r, { nextOffset: 6, stopped: 'max_lines' });
    assert.equal(seen.length, 6);
    assert.deepEqual(progress, [3, 6]);
    const signal = { aborted: true };
    assert.deepEqual(await readJsonlPaged(f.read, 'f', { offset: 4, signal }), { nextOffset: 4, stopped: 'aborted' });
  });
});

const ev = (ts: string, ch = 'c1'): string => JSON.stringify({ ts, ch, kind: 'call_start', standard: 't61-n', radio: 'r1' });

describe('history columns', () => {
  const events = (r: HistoryRow): r is EventRecord => !isFrameRow(r);

  test('250,000 events keep the newest 200,000, marked as dropped, with the rest pending', async () => {
    const base = Date.parse('2024-05-01T00:00:00Z');
    const lines = Array.from({ length: 250000 }, (_, i) => ev(new Date(base + i * 1000).toISOString()));
    // Frames, foreign standards and broken lines are not rows of an events column.
    lines.splice(10, 0, JSON.stringify({ ts: 'x', ch: 'c', kind: 'voice', standard: 't61-n', freq_hz: 1 }), '{', JSON.stringify({ ts: 'x', ch: 'c', kind: 'k', standard: 'other' }));
    const f = pagedFile(lines, 60000);
    const loader = new HistoryLoader(f.read, events);
    await loader.start(['day-events.jsonl']);
    const s = loader.getState();
    assert.equal(s.rows.length, 200000);
    // Pages are whole: the cap is reached inside a page, and the surplus goes at once.
    assert.equal(s.dropped, true);
    assert.equal(s.pending.length, 1);
    assert.equal(s.progress, null);
    await loader.more();
    const t = loader.getState();
    assert.equal(t.rows.length, 200000);
    assert.equal(t.dropped, true);
    assert.deepEqual(t.pending, []);
    assert.equal(t.rows[0].ts, new Date(base + 249999 * 1000).toISOString());
    assert.equal(t.rows[199999].ts, new Date(base + 50000 * 1000).toISOString());
  });

  test('a read error keeps the file at the offset reached pending and the rows read so far', async () => {
    const lines = Array.from({ length: 10 }, (_, i) => ev(`2024-05-01T00:00:0${i}Z`));
    const read = async (name: string, offset: number): Promise<JsonlPage> => {
      if (name === 'b' || offset >= 4) throw new Error('読めない');
      return { lines: lines.slice(offset, offset + 4), next_offset: offset + 4 };
    };
    const loader = new HistoryLoader(read, events);
    await loader.start(['a', 'b']);
    const s = loader.getState();
    assert.equal(s.rows.length, 4);
    assert.equal(s.rows[0].ts, '2024-05-01T00:00:03Z');
    assert.deepEqual(s.pending, [
      { name: 'a', offset: 4 },
      { name: 'b', offset: 0 },
    ]);
    assert.equal(s.error, '読めない');
  });

  test('stop keeps the sorted rows and lists the unread files; a newer run drops the older result', async () => {
    let release: (() => void) | null = null;
    const read = async (name: string): Promise<JsonlPage> => {
      if (name === 'slow') await new Promise<void>((ok) => (release = ok));
      return { lines: [ev(name === 'slow' ? '2024-05-01T00:00:09Z' : '2024-05-01T00:00:01Z')], next_offset: null };
    };
    const loader = new HistoryLoader(read, events);
    const run = loader.start(['slow', 'later']);
    await settle();
    loader.stop();
    release!();
    await run;
    assert.deepEqual(loader.getState().pending, [{ name: 'slow', offset: 0 }, { name: 'later', offset: 0 }]);

    const first = loader.start(['slow']);
    await settle();
    const second = loader.start(['later']);
    release!();
    await Promise.all([first, second]);
    assert.deepEqual(loader.getState().rows.map((r) => r.ts), ['2024-05-01T00:00:01Z']);
    loader.remove([loader.getState().rows[0]]);
    assert.equal(loader.getState().rows.length, 0);
  });
});

describe('statistics', () => {
  test('at 02:30 with the boundary hour 3, today is the day before; days count on the calendar', () => {
    assert.equal(todayBusinessDay(new Date(2024, 4, 2, 2, 30), 3), '2024-05-01');
    assert.equal(todayBusinessDay(new Date(2024, 4, 2, 3, 0), 3), '2024-05-02');
    assert.equal(addDays('2024-03-01', -1), '2024-02-29');
    assert.equal(addDays('2024-10-27', -6), '2024-10-21');
  });

  test('the files of the range: live statistics only, oldest day first', () => {
    const f = (business_day: string, kind = 'stats', replay = false): OutputFile => ({ name: `${business_day}${kind}${replay}`, kind, business_day, size: 1, modified: 0, replay });
    const files = [f('2024-05-03'), f('2024-05-01'), f('2024-04-30'), f('2024-05-02', 'stats', true), f('2024-05-02', 'frames'), f('2024-05-02')];
    assert.deepEqual(statsFiles(files, '2024-05-03', 3).map((x) => x.business_day), ['2024-05-01', '2024-05-02', '2024-05-03']);
    assert.deepEqual(statsFiles(files, '2024-05-03', 1).map((x) => x.business_day), ['2024-05-03']);
  });

  const line = (ts: string, ch: string, frames: number, received: number, events = 0): ChannelLine => ({ ts, radio: 'r1', ch, frames, received, events });

  test('a minute with 0 frames and a minute without a line are gaps, not 0 %', () => {
    const s = rateSeries([
      line('2024-05-01T10:00:10Z', 'b', 10, 5),
      line('2024-05-01T10:00:40Z', 'b', 10, 10),
      line('2024-05-01T10:01:00Z', 'b', 0, 0),
      line('2024-05-01T10:03:00Z', 'b', 4, 1),
      line('2024-05-01T10:02:00Z', 'a', 2, 2),
      line('bad', 'a', 2, 2),
    ]);
    const t0 = Date.parse('2024-05-01T10:00:00Z') / 1000;
    assert.deepEqual(s.x, [t0, t0 + 60, t0 + 120, t0 + 180]);
    assert.deepEqual(s.channels, ['a', 'b']);
    assert.deepEqual(s.values, [
      [null, null, 100, null],
      [75, null, null, 25],
    ]);
  });

  test('hourly sums fill every hour, 0 where none', () => {
    const h = hourSeries([line('2024-05-01T10:59:59Z', 'a', 3, 0, 1), line('2024-05-01T10:00:00Z', 'b', 2, 0, 2), line('2024-05-01T12:10:00Z', 'a', 1, 0, 0)]);
    assert.deepEqual(h.frames, [5, 0, 1]);
    assert.deepEqual(h.events, [3, 0, 0]);
    assert.equal(h.x[1] - h.x[0], 3600);
  });

  test('statistics lines: channel lines only, finite numbers', () => {
    assert.ok(parseChannelLine(JSON.stringify(line('t', 'a', 1, 1))));
    assert.equal(parseChannelLine(JSON.stringify({ ts: 't', radio: 'r', queue_fill_max: 1, dropped: 0, overflow: 0 })), null);
    assert.equal(parseChannelLine('{"ts":"t","radio":"r","ch":"a","frames":1e999,"received":1,"events":1}'), null);
  });

  test('colours follow the channel table; unknown channels continue after it, sorted', () => {
    assert.deepEqual(channelColors(['x', 'b', 'a', 'w'], ['a', 'b']), ['#c98500', '#d95926', '#3987e5', '#199e70']);
    const many = Array.from({ length: 10 }, (_, i) => `c${i}`);
    assert.equal(channelColors(many, many)[9], '#898781');
  });

  test('axis texts', () => {
    assert.deepEqual([999, 1000, 1500, 2_000_000, 2_250_000].map(shortCount), ['999', '1K', '1.5K', '2M', '2.3M']);
    assert.equal(tickLabel(new Date(2024, 4, 2, 0, 0).getTime() / 1000, 3600), '5/2');
    assert.equal(tickLabel(new Date(2024, 4, 2, 9, 5).getTime() / 1000, 3600), '09:05');
    assert.equal(tickLabel(new Date(2024, 4, 2, 9, 5).getTime() / 1000, 86400), '5/2');
  });

  test('past days come from the cache while their size holds; a changed size and today are read again', async () => {
    const reads: string[] = [];
    const read = async (name: string): Promise<JsonlPage> => {
      reads.push(name);
      return { lines: [JSON.stringify(line(`${name.slice(0, 10)}T10:00:00Z`, 'a', 1, 1))], next_offset: null };
    };
    const f = (business_day: string, size: number): OutputFile => ({ name: `${business_day}_stats.jsonl`, kind: 'stats', business_day, size, modified: 0, replay: false });
    const cache = new Map();
    const signal = { aborted: false };
    const got = await loadStats(read, [f('2024-05-02', 10), f('2024-05-01', 10)], '2024-05-02', 3, cache, signal);
    assert.deepEqual(got!.map((l) => l.ts.slice(0, 10)), ['2024-05-01', '2024-05-02']);
    reads.length = 0;
    await loadStats(read, [f('2024-05-02', 20), f('2024-05-01', 10)], '2024-05-02', 3, cache, signal);
    assert.deepEqual(reads, ['2024-05-02_stats.jsonl']);
    reads.length = 0;
    await loadStats(read, [f('2024-05-02', 20), f('2024-05-01', 30)], '2024-05-02', 3, cache, signal);
    assert.deepEqual(reads, ['2024-05-01_stats.jsonl', '2024-05-02_stats.jsonl']);
    assert.equal(await loadStats(read, [f('2024-05-02', 20)], '2024-05-02', 1, cache, { aborted: true }), null);
  });
});
