import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { DeleteArming } from '../../panels/delete-arming';
import { DetailList } from '../../panels/detail-list';
import { channelRows, isActive, radioMarkers, toggleMonitoring } from '../../panels/channel-logic';
import {
  channelLabel,
  eventText,
  filterRows,
  frameKind,
  frameText,
  kindOptions,
  labelsFor,
  renderEventRow,
  renderFrameRow,
} from '../../panels/log-rows';
import { channelShortName, groupColor, groupCounts, inWindow, mhzText, rowKeyMove } from '../../panels/shared';
import type { AppConfig, Channel, EventRecord, FrameRecord, Preset, RadioConfig } from '../../core/types';
import { defaultConfig } from '../../core/store';
import { FakeClock } from './support';

const html = (node: unknown) => renderToStaticMarkup(node as never);
const textOf = (markup: string) => markup.replace(/<[^>]+>/g, '');

const t61 = (over: Record<string, unknown>): FrameRecord => ({
  ts: '2025-06-01T09:10:11.123+09:00',
  radio: 'r1',
  ch: 'c1',
  freq_hz: 1,
  standard: 't61-n',
  kind: 'traffic',
  ...over,
});

describe('filtering rows', () => {
  type Row = { ch: string; kind: string; text: string };
  const access = { channelOf: (r: Row) => r.ch, kindOf: (r: Row) => r.kind, textOf: (r: Row) => r.text };
  const rows: Row[] = [
    { ch: 'a', kind: 'voice', text: 'Ab xx CD' },
    { ch: 'a', kind: 'idle', text: 'ab cd' },
    { ch: 'b', kind: 'voice', text: 'only ab' },
  ];

  test('nothing chosen, nothing hidden, a blank search: the very same list', () => {
    assert.equal(filterRows(rows, { channel: null, hidden: [], search: '  ' }, access), rows);
  });

  test('every word in any order and case; channel and hidden kinds', () => {
    const words = filterRows(rows, { channel: null, hidden: [], search: 'Ab  cd' }, access);
    assert.deepEqual(words, [rows[0], rows[1]]);
    assert.deepEqual(filterRows(rows, { channel: 'a', hidden: ['idle'], search: '' }, access), [rows[0]]);
    assert.deepEqual(filterRows(rows, { channel: 'b', hidden: [], search: 'cd' }, access), []);
  });

  test('kinds seen or hidden beyond the offered ones follow them, sorted', () => {
    assert.deepEqual(kindOptions(['voice', 'idle'], ['zeta', 'voice', 'alpha'], ['gamma', 'idle']), ['voice', 'idle', 'alpha', 'gamma', 'zeta']);
  });

  test('search texts: an event once per row object, frames by standard', () => {
    const e: EventRecord = { ts: '', radio: 'r', ch: 'c', standard: 't102-s', kind: 'call_start', summary: '発信 12', detail: { caller: 12 } };
    assert.equal(eventText(e), '発信 12 {"caller":12}');
    e.summary = 'changed';
    assert.equal(eventText(e), '発信 12 {"caller":12}', 'kept for the same object');
    assert.equal(frameText(t61({ tch_hex: 'aa', facch: { ok: false, hex: 'bb' } })), 'aa bb');
    assert.equal(frameText(t61({ tch_hex: 'aa' })), 'aa');
    assert.equal(frameText({ ...t61({}), standard: 't102-s', facch_hex: 'ff' }), 'ff');
    assert.equal(frameText({ ...t61({}), standard: 't102-s' }), '');
    assert.equal(frameKind(t61({ kind: 'traffic', facch: { ok: true, hex: '' } })), 'facch');
    assert.equal(frameKind(t61({ kind: 'traffic', facch: { ok: false, hex: '' } })), 'traffic');
  });
});

describe('row texts', () => {
  const labelOf = labelsFor([{ id: 'c1', name: '北 1', group: '北' }]);

  test('a T61 frame with a good FACCH shows FACCH W1A and 2B3C', () => {
    const t = textOf(html(renderFrameRow(labelOf)(t61({ rich: { mode: 3, crc_ok: true }, facch: { ok: true, hex: '1A2B3C' } }), 1)));
    assert.equal(t, '09:10:11 北 1 M3 CRC ok FACCH W1A 2B3C');
  });

  test('a T61 frame without a good FACCH shows its TCH, the failed FACCH and EL-CELP', () => {
    const f = t61({ rich: { crc_ok: false }, tch_hex: '0123456789abcdef0123', facch: { ok: false, hex: 'ff' }, elcelp: { ok: true, corrected: 4 } });
    assert.equal(textOf(html(renderFrameRow(labelOf)(f, 1))), '09:10:11 北 1 M- CRC × 0123456789abcdef FACCH × EL-CELP ok(4)');
  });

  test('a T102 frame: kind, SACCH, CRC, voice errors and the FACCH hex on the second line', () => {
    const f: FrameRecord = { ...t61({}), ch: 'zz', standard: 't102-s', kind: 'voice', sacch: { s: 3, user: 17, crc_ok: true }, voice_errors: [0, 1, 2, 3], facch_hex: 'abcd' };
    const one = html(renderFrameRow(labelOf)(f, 1));
    assert.equal(textOf(one), '09:10:11 zz voice S3/U17 CRC ok 誤り 0,1,2,3 abcd');
    assert.match(one, /<span class="text-sky-400">voice<\/span>/);
    const two = html(renderFrameRow(labelOf)(f, 2));
    assert.match(two, /<div class="truncate text-neutral-500">abcd<\/div>/);
    const idle = html(renderFrameRow(labelOf)({ ...f, kind: 'idle' }, 1));
    assert.match(idle, /opacity-45/);
  });

  test('an event row: time, icon with the kind as title, amber channel label, summary', () => {
    const e: EventRecord = { ts: '2025-06-01T09:10:11.123+09:00', radio: 'r1', ch: 'c1', standard: 't61-n', kind: 'call_start', summary: '発信 12 → 34' };
    const m = html(renderEventRow(labelOf)(e, 1));
    assert.equal(textOf(m), '09:10:11 📞 北 1 発信 12 → 34');
    assert.match(m, /title="call_start"/);
    assert.match(m, /class="text-amber-400">北 1</);
    assert.equal(textOf(html(renderEventRow(labelOf)({ ...e, kind: 'other' }, 2))), '09:10:11 · 北 1発信 12 → 34');
  });

  test('channel labels: the group and the last word unless the group has it', () => {
    assert.equal(channelLabel({ name: '北 1', group: '北' }), '北 1');
    assert.equal(channelLabel({ name: 'T102 北 1', group: '北 1' }), '北 1');
    assert.equal(channelLabel({ name: '単', group: '北' }), '北');
    assert.equal(labelsFor([])('unknown-id'), 'unknown-id');
  });
});

describe('detail', () => {
  const dl = (detail: Record<string, unknown>) => html(createElement(DetailList, { detail }));

  test('labels, translations, checks and yes/no, unknowns and nesting', () => {
    const m = dl({ crc_ok: false, checksum_ok: true, key_known: false, caller: null, quality: 'partial', extra: [], deep: { wav: 'a.wav' }, list: [1, 'verified'] });
    assert.match(m, /<span class="text-red-400">不一致<\/span>/);
    assert.match(m, /<dd[^>]*>一致<\/dd>/);
    assert.match(m, /title="この鍵番号の鍵を持っていて、音声を復号できるか。">鍵が既知<\/dt><dd[^>]*>いいえ<\/dd>/);
    assert.match(m, /発信者<\/dt><dd[^>]*><span class="text-neutral-500">不明<\/span>/);
    assert.match(m, /部分受信/);
    assert.match(m, /title="extra">extra<\/dt><dd[^>]*>なし<\/dd>/);
    assert.match(m, /録音ファイル<\/dt><dd[^>]*>a.wav/);
    assert.match(m, /<div[^>]*>1<\/div><div[^>]*>検証済み<\/div>/);
  });

  test('the body text is drawn from well-formed runs; an unknown quality shows both as they are', () => {
    const good = dl({ body_text: 'abc', body_runs: [{ text: 'a', quality: 'verified' }, { text: 'b', quality: 'unverified' }, { text: 'c', quality: 'missing' }] });
    assert.doesNotMatch(good, /body_runs/);
    assert.match(good, /<span title="未検証" class="text-amber-400 underline decoration-dotted">b<\/span>/);
    assert.match(good, /<span title="欠落" class="text-red-400">c<\/span>/);
    const odd = dl({ body_text: 'abc', body_runs: [{ text: 'a', quality: 'odd' }] });
    assert.match(odd, /body_runs/);
    assert.match(odd, /body_text<\/dt><dd[^>]*>abc<\/dd>/);
  });
});

describe('channels of the configured radios', () => {
  const ch = (id: string, freq: number, over: Partial<Channel> = {}): Channel => ({ id, name: `北 ${id}`, freq_hz: freq, standard: 't61-n', kind: 'traffic', group: '北', ...over });
  const presets: Preset[] = [
    { id: 'p1', origin: 'user', label: 'P1', center_hz: 154e6, channels: [ch('a', 154.1e6), ch('shared', 154.2e6), ch('far', 160e6), ch('ctl', 154.3e6, { kind: 'control' })] },
    { id: 'p2', origin: 'user', label: 'P2', center_hz: 155e6, channels: [ch('shared', 154.2e6), ch('b', 155.1e6)] },
  ];
  const radio = (id: string, preset: string, center: number, monitored: string[]): RadioConfig => ({
    id,
    label: id.toUpperCase(),
    device: { type: 'cu8', path: '' },
    center_hz: center,
    sample_rate: 2048000,
    gain: { type: 'none' },
    ppm: 0,
    preset,
    monitored,
  });
  const config: AppConfig = { ...defaultConfig(), radios: [radio('r1', 'p1', 154e6, ['ctl']), radio('r2', 'p2', 155e6, ['shared'])] };

  test('each channel once under the first radio, with its monitoring radio and whether a click can take it', () => {
    const rows = channelRows(config, presets);
    assert.deepEqual(
      rows.map((r) => [r.channel.id, r.radio?.id ?? null, r.target?.id ?? null, r.monitored, r.selectable]),
      [
        ['a', null, 'r1', false, true],
        ['shared', 'r2', 'r2', true, true],
        ['far', null, null, false, false],
        ['ctl', 'r1', 'r1', true, true],
        ['b', null, 'r2', false, true],
      ],
    );
  });

  test('markers: the radio preset channels inside its window', () => {
    assert.deepEqual(
      radioMarkers(config.radios[0], presets).map((m) => [m.id, m.active, m.control]),
      [
        ['a', false, false],
        ['shared', false, false],
        ['ctl', true, true],
      ],
    );
    assert.equal(inWindow(154e6 + 9999, config.radios[0]), false);
    assert.equal(inWindow(154e6 + 10000, config.radios[0]), true);
    assert.equal(inWindow(154e6 - 949000, config.radios[0]), true);
    assert.equal(inWindow(154e6 - 949001, config.radios[0]), false);
  });

  test('a click changes the store first, then sends the new list; a failure is a toast and the change stays', async () => {
    let state = { config, toasts: [] as string[] };
    const sent: unknown[] = [];
    const get = () => ({
      config: state.config,
      setConfig: (c: AppConfig) => (state = { ...state, config: c }),
      toast: (t: string) => state.toasts.push(t),
    });
    let seenAtSend: string[] | null = null;
    const transport = {
      applyPatch: async (radioId: string, patch: { monitored?: string[] | null }) => {
        seenAtSend = state.config.radios[0].monitored;
        sent.push([radioId, patch]);
        if (sent.length === 2) throw ['一つ目', '二つ目'].map((message) => ({ message }));
        return null;
      },
    };
    await toggleMonitoring(get, transport, 'r1', 'a');
    assert.deepEqual(sent, [['r1', { monitored: ['ctl', 'a'] }]]);
    assert.deepEqual(seenAtSend, ['ctl', 'a']);
    await toggleMonitoring(get, transport, 'r1', 'ctl');
    assert.deepEqual(state.config.radios[0].monitored, ['a']);
    assert.deepEqual(state.toasts, ['監視の切り替えに失敗: 一つ目 / 二つ目']);
  });

  test('activity: a call in progress, or a record less than 3 s ago', () => {
    assert.equal(isActive(1000, false, 3999), true);
    assert.equal(isActive(1000, false, 4000), false);
    assert.equal(isActive(1000, true, 99999), true);
    assert.equal(isActive(undefined, false, 5), false);
  });
});

describe('group texts', () => {
  test('fixed colours, hashed palette, short names and counts', () => {
    assert.equal(groupColor('T61 通話'), '#facc15');
    assert.equal(groupColor('T102'), '#38bdf8');
    assert.ok(['#f472b6', '#c084fc', '#2dd4bf', '#fbbf24', '#60a5fa', '#e879f9'].includes(groupColor('北')));
    assert.equal(groupColor('a'), ['#f472b6', '#c084fc', '#2dd4bf', '#fbbf24', '#60a5fa', '#e879f9'][97 % 6]);
    assert.equal(channelShortName('北 1', '北'), '1');
    assert.equal(channelShortName('T102 北 1', '南'), '北 1');
    assert.deepEqual(groupCounts([{ group: 'b' }, { group: '' }, { group: 'b' }]), [['b', 2], ['（グループなし）', 1]]);
    assert.equal(mhzText(154000000), '154.0');
    assert.equal(mhzText(154012500), '154.0125');
  });
});

describe('two-press delete', () => {
  test('the first press only arms; 3 s later it is disarmed; a second press in time deletes', () => {
    const clock = new FakeClock();
    const seen: boolean[] = [];
    const d = new DeleteArming((a) => seen.push(a), clock.setTimeout, clock.clearTimeout);
    assert.equal(d.press(), false);
    assert.equal(d.armed, true);
    clock.advance(3000);
    assert.equal(d.armed, false);
    assert.equal(d.press(), false);
    clock.advance(2999);
    assert.equal(d.press(), true);
    assert.equal(d.armed, false);
    assert.deepEqual(clock.pending(), [], 'no timer left behind');
    d.press();
    d.disarm();
    assert.deepEqual(seen, [true, false, true, false, true, false]);
  });
});

describe('keys that move in a list', () => {
  test('arrows, pages and ends, clamped to the list; Home and End only with Ctrl where asked', () => {
    const grid = { page: 10, endsWithCtrl: true };
    const cases: [string, number, { ctrl?: boolean; page?: number; endsWithCtrl?: boolean }, number | null][] = [
      ['ArrowDown', 3, {}, 4],
      ['ArrowDown', 49, {}, 49],
      ['ArrowUp', 0, {}, 0],
      ['PageDown', 45, grid, 49],
      ['PageUp', 5, grid, 0],
      ['PageDown', 5, {}, null],
      ['Home', 7, {}, 0],
      ['End', 7, {}, 49],
      ['Home', 7, grid, null],
      ['End', 7, { ...grid, ctrl: true }, 49],
      ['Enter', 7, {}, null],
    ];
    for (const [key, at, opts, want] of cases) assert.equal(rowKeyMove(key, at, 50, opts), want, `${key} from ${at} ${JSON.stringify(opts)}`);
  });
});
