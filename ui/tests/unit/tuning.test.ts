import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { DEFAULT_PARAMS, highCutStore, highCutView, lowCutStore, lowCutView, meterShare, meterText, shownAuto, VoiceTuningStore } from '../../panels/voice-tuning';
import { autoCollapsed, callerOf, chipName, reception, showPerWave, startReception, stopReception } from '../../panels/toolbar-logic';
import type { AppConfig, EventRecord } from '../../core/types';
import { FakeClock } from './support';

const settle = () => new Promise<void>((ok) => setImmediate(ok));

function tuningRig() {
  const clock = new FakeClock();
  const writes: { params: unknown; done(ok?: boolean): void }[] = [];
  let reply: (v: unknown) => void = () => {};
  const store = new VoiceTuningStore({
    getVoiceTuning: () => new Promise((ok) => (reply = ok)),
    setVoiceTuning: (params) =>
      new Promise((ok, fail) => writes.push({ params: structuredClone(params), done: (good = true) => (good ? ok(null) : fail('書けない')) })),
    clearCallerGains: () => Promise.reject(new Error('消せない')),
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  return { store, clock, writes, reply: (v: unknown) => reply(v) };
}

describe('voice-tuning store', () => {
  test('two edits 50 ms apart: one write of both, 100 ms after the second', () => {
    const r = tuningRig();
    r.store.set({ fixed_gain_db: 3 });
    r.clock.advance(50);
    r.store.set({ presence_db: 2 });
    r.clock.advance(99);
    assert.equal(r.writes.length, 0);
    r.clock.advance(1);
    assert.equal(r.writes.length, 1);
    assert.deepEqual(r.writes[0].params, { ...DEFAULT_PARAMS, fixed_gain_db: 3, presence_db: 2 });
  });

  test('an edit during a write gives exactly one more write, after it; a failed write shows its text', async () => {
    const r = tuningRig();
    r.store.set({ compression: 10 });
    r.clock.advance(100);
    r.store.set({ compression: 20 });
    r.clock.advance(100);
    r.store.set({ compression: 30 });
    r.clock.advance(100);
    assert.equal(r.writes.length, 1, 'never two writes at once');
    r.writes[0].done(false);
    await settle();
    assert.equal(r.store.getState().error, '書けない');
    assert.equal(r.writes.length, 2);
    assert.equal((r.writes[1].params as { compression: number }).compression, 30);
    r.writes[1].done();
    await settle();
    assert.equal(r.writes.length, 2);
    assert.equal(r.store.getState().error, null);
  });

  test('a load while an edit waits keeps the edit; a quiet load takes the reply', async () => {
    const r = tuningRig();
    r.store.set({ fixed_gain_db: 5 });
    const l = r.store.load();
    r.reply({ ...DEFAULT_PARAMS, fixed_gain_db: -3 });
    await l;
    assert.equal(r.store.getState().params.fixed_gain_db, 5);
    assert.equal(r.store.getState().loaded, true);
    r.clock.advance(100);
    r.writes[0].done();
    await settle();
    const again = r.store.load();
    r.reply({ ...DEFAULT_PARAMS, fixed_gain_db: -3 });
    await again;
    assert.equal(r.store.getState().params.fixed_gain_db, -3);
    assert.equal(await r.store.clearCallers(), false);
    assert.equal(r.store.getState().error, '消せない');
  });

  test('filter sliders: 90 Hz low cut stores 0 and reads off, 3900 Hz high cut stores 4000', () => {
    assert.equal(lowCutStore(90), 0);
    assert.deepEqual(lowCutView(0), { value: 90, text: 'オフ' });
    assert.deepEqual(lowCutView(200), { value: 200, text: '200 Hz' });
    assert.equal(highCutStore(3900), 4000);
    assert.deepEqual(highCutView(4000), { value: 3900, text: 'オフ' });
    assert.equal(highCutStore(3500), 3500);
  });

  test('with auto on the automatic controls show the defaults; meters read rounded with a sign', () => {
    const stored = { ...DEFAULT_PARAMS, target_dbfs: -12, max_boost_db: 3, speed: 'fast' as const, gate_dbfs: -40 };
    assert.deepEqual(shownAuto(stored), { target_dbfs: -20, max_boost_db: 24, speed: 'normal', gate_dbfs: -55, agc_enabled: true });
    assert.equal(shownAuto({ ...stored, auto: false }).gate_dbfs, -40);
    assert.deepEqual([meterText(3.6), meterText(-20.4), meterText(null)], ['+4 dB', '-20 dB', '—']);
    assert.equal(meterShare(-30, -60, 0), 0.5);
    assert.equal(meterShare(10, -60, 0), 1);
  });
});

describe('toolbar rules', () => {
  test('folding: 600 px folds by itself without the per-channel button; at 700 px a folded bar has it', () => {
    assert.equal(autoCollapsed(600, 900, false), true);
    assert.equal(showPerWave(true, 600), false);
    assert.equal(autoCollapsed(700, 900, false), false);
    assert.equal(showPerWave(true, 700), true);
    assert.equal(autoCollapsed(800, 400, true), true);
    assert.equal(autoCollapsed(800, 400, false), false);
  });

  test('a rejected start shows the issues joined; a failed stop its text', async () => {
    const toasts: string[] = [];
    let stopped = false;
    const deps = {
      applyConfig: () => Promise.reject([{ code: 'x', message: 'a' }, { code: 'y', message: 'b' }]),
      stopAll: () => Promise.reject(new Error('止まらない')),
      audioStop: () => (stopped = true),
      audioResume: () => {},
      toast: (t: string) => toasts.push(t),
    };
    await startReception(deps, {} as AppConfig);
    await stopReception(deps);
    assert.deepEqual(toasts, ['設定の反映に失敗: a / b', '停止に失敗: 止まらない']);
    assert.equal(stopped, false);
  });

  test('the caller chip only for a channel whose newest call row is a call start', () => {
    const e = (ch: string, kind: string, detail: unknown): EventRecord => ({ ts: '', radio: 'r', ch, standard: 't61-n', kind, detail });
    const events = [e('a', 'control', {}), e('a', 'call_start', { caller: 12 }), e('b', 'call_end', {}), e('b', 'call_start', { caller: 3 }), e('c', 'call_start', { caller_name: '本部', caller: 1 }), e('d', 'call_start', { caller_name: '' })];
    assert.deepEqual(['a', 'b', 'c', 'd', 'e'].map((ch) => callerOf(events, ch)), ['発信者12', null, '本部', null, null]);
  });

  test('reception state and chip names', () => {
    const st = (state: string) => ({ state: { state } }) as never;
    assert.equal(reception({ a: st('idle'), b: st('reconnecting') }).text, '再接続中');
    assert.equal(reception({ a: st('running'), b: st('reconnecting') }).text, '受信中');
    assert.equal(reception({}).text, '停止');
    const known = new Map([['t1', { name: 'T61 通話 1' }]]);
    assert.deepEqual([chipName('t1', '局', known), chipName('zz', '局', known), chipName('zz', '', known)], ['通話 1', '局 zz', 'zz']);
  });
});

describe('log list head', () => {
  test('counts the shown rows; the delete button names a filtered subset', async () => {
    const { createElement } = await import('react');
    const { renderToStaticMarkup } = await import('react-dom/server');
    const { LogList } = await import('../../panels/log-list');
    type Row = { ch: string; kind: string };
    const rows: Row[] = [
      { ch: 'a', kind: 'voice' },
      { ch: 'a', kind: 'idle' },
      { ch: 'b', kind: 'voice' },
    ];
    const head = (initialHidden: string[]) =>
      renderToStaticMarkup(
        createElement(LogList<Row>, {
          title: '生フレーム',
          rows,
          render: (r: Row) => r.kind,
          channelOf: (r: Row) => r.ch,
          kindOf: (r: Row) => r.kind,
          textOf: () => '',
          channels: [],
          kindList: ['voice', 'idle'],
          initialHidden,
          onDelete: () => {},
        }),
      ).replace(/<[^>]+>/g, '|');
    assert.match(head([]), /\|3 行\|.*すべて削除/);
    assert.match(head(['idle']), /種別 1\/2 ▾.*\|2 行\|.*表示中を削除/);
  });
});
