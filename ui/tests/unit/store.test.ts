import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  createAppStore,
  initialData,
  LIVE_LIST_CAP,
  reduceEngineEvent,
  reduceEngineEvents,
  type AppData,
  type ReduceContext,
} from '../../core/store';
import type { AppConfig, EngineEvent, EventRecord, FrameRecord, Preset } from '../../core/types';

const frameRec = (i: number, ch = 'c1'): FrameRecord => ({ ts: `t${i}`, radio: 'r1', ch, freq_hz: 1, standard: 't61-n', kind: 'tch' });
const eventRec = (kind: string, ch = 'c1', i = 0): EventRecord => ({ ts: `t${i}`, radio: 'r1', ch, standard: 't61-n', kind });
const frameEv = (i: number, ch = 'c1'): EngineEvent => ({ type: 'frame', radio_id: 'r1', channel_id: ch, rec: frameRec(i, ch) });
const eventEv = (kind: string, ch = 'c1', i = 0): EngineEvent => ({ type: 'event', radio_id: 'r1', channel_id: ch, rec: eventRec(kind, ch, i) });
const status = (radio: string, dropped: number, state = 'running'): EngineEvent =>
  ({ type: 'radio_status', radio_id: radio, state: { state }, queue_fill: 0.5, dropped, overflow: 0 }) as EngineEvent;

function ctx(start = 1000): ReduceContext & { t: number } {
  let id = 0;
  const c = { t: start, now: () => c.t, nextToastId: () => ++id };
  return c;
}

function store(now = () => 5000, transport = { native: false, mobile: undefined as boolean | undefined, openSettings: async () => null as unknown }) {
  return createAppStore({ transport, now });
}

describe('reducer', () => {
  test('6000 frames keep the newest 5000 and count all of them, one at a time and as a batch', () => {
    const events = Array.from({ length: 6000 }, (_, i) => frameEv(i));
    let one: AppData = initialData();
    const c = ctx();
    for (const e of events) one = reduceEngineEvent(one, e, c);
    const batch = reduceEngineEvents(initialData(), events, ctx());
    for (const s of [one, batch]) {
      assert.equal(s.frames.length, LIVE_LIST_CAP);
      assert.equal(s.frames[0].ts, 't5999');
      assert.equal(s.frames[LIVE_LIST_CAP - 1].ts, 't1000');
      assert.equal(s.counts.c1.frames, 6000);
    }
  });

  test('paused: lists frozen, counters, active calls and statuses still change', () => {
    const s0 = { ...initialData(), paused: true };
    const evs = [frameEv(1), eventEv('call_start'), status('r1', 0)];
    for (const s of [evs.reduce((s, e) => reduceEngineEvent(s, e, ctx()), s0), reduceEngineEvents(s0, evs, ctx())]) {
      assert.equal(s.frames, s0.frames);
      assert.equal(s.events, s0.events);
      assert.deepEqual(s.counts.c1, { frames: 1, events: 1, calls: 1, lastAt: 1000 });
      assert.equal(s.activeCalls.c1, true);
      assert.equal(s.statuses.r1.state.state, 'running');
    }
  });

  test('active calls change only on start and end; other kinds keep the same map', () => {
    const c = ctx();
    let s = reduceEngineEvent(initialData(), eventEv('call_start'), c);
    const map = s.activeCalls;
    s = reduceEngineEvent(s, eventEv('unit_name'), c);
    assert.equal(s.activeCalls, map);
    s = reduceEngineEvent(s, eventEv('call_start'), c);
    assert.equal(s.activeCalls, map, 'a second start changes nothing');
    s = reduceEngineEvent(s, eventEv('call_end'), c);
    assert.deepEqual(s.activeCalls, { c1: false });
    assert.equal(s.counts.c1.calls, 2);
    assert.equal(s.counts.c1.events, 4);
  });

  test('droppedAt: set when dropped grows, kept when equal, never on the first status', () => {
    const c = ctx(100);
    let s = reduceEngineEvent(initialData(), status('r1', 5), c);
    assert.equal('droppedAt' in s.statuses.r1, false);
    c.t = 200;
    s = reduceEngineEvent(s, status('r1', 7), c);
    assert.equal(s.statuses.r1.droppedAt, 200);
    c.t = 300;
    s = reduceEngineEvent(s, status('r1', 7), c);
    assert.equal(s.statuses.r1.droppedAt, 200);
    assert.equal(s.statuses.r1.playback, null);
  });

  test('iq recording: manual start sets iqManual, voice continuation keeps it, stop keeps path and bytes', () => {
    const c = ctx(10);
    const iq = (recording: boolean, trigger: string, path?: string, bytes?: number): EngineEvent =>
      ({ type: 'iq_recording', radio_id: 'r1', recording, trigger, path, bytes, dropped_chunks: 0 }) as EngineEvent;
    let s = reduceEngineEvent(initialData(), iq(true, 'manual', '/o/iq/a.cu8', 100), c);
    assert.equal(s.iqManual.r1, true);
    assert.equal(s.iqRecording.r1.startedAt, 10);
    c.t = 20;
    s = reduceEngineEvent(s, iq(true, 'voice', '/o/iq/a.cu8', 500), c);
    assert.equal(s.iqManual.r1, true);
    assert.equal(s.iqRecording.r1.startedAt, 10);
    s = reduceEngineEvent(s, iq(false, 'voice', undefined, 0), c);
    assert.deepEqual(s.iqRecording.r1, { recording: false, trigger: 'voice', path: '/o/iq/a.cu8', bytes: 500, dropped_chunks: 0, startedAt: 10 });
    assert.equal(s.iqManual.r1, false);
    s = reduceEngineEvent(s, iq(true, 'voice', '/o/iq/b.cu8', 1), c);
    assert.equal(s.iqManual.r1, false, 'a voice-triggered capture is not manual');
  });

  test('writer errors become the toast of their file kind', () => {
    const cases: [string, string][] = [
      ['/out/iq/r1_20240101.cu8', 'IQ の録音に失敗: r1_20240101.cu8 (disk full)'],
      ['C:\\out\\iq\\capture.json', 'IQ の録音に失敗: capture.json (disk full)'],
      ['/out/2024-01-01_stats.jsonl', '統計の書き込みに失敗: 2024-01-01_stats.jsonl (disk full)。この 1 分の統計は記録されません'],
      ['/out/2024-01-01_frames.jsonl', '記録ファイルの書き込みに失敗: 2024-01-01_frames.jsonl (disk full)。30 秒後に再試行します'],
      ['/out/iqx/a.wav', '記録ファイルの書き込みに失敗: a.wav (disk full)。30 秒後に再試行します'],
    ];
    for (const [path, text] of cases) {
      const s = reduceEngineEvent(initialData(), { type: 'writer_error', path, message: 'disk full' }, ctx());
      assert.deepEqual(s.toasts.map((t) => t.text), [text], path);
    }
  });

  test('the same writer error every 30 s raises one toast count instead of stacking toasts', () => {
    const st = store();
    for (let i = 0; i < 5; i++) st.getState().onEvent({ type: 'writer_error', path: '/o/a_frames.jsonl', message: 'full' });
    st.getState().toast('別の失敗');
    assert.deepEqual(st.getState().toasts.map((t) => [t.id, t.count]), [[1, 5], [2, 1]]);
    st.getState().dismissToast(1);
    st.getState().onEvent({ type: 'writer_error', path: '/o/a_frames.jsonl', message: 'full' });
    assert.deepEqual(st.getState().toasts.map((t) => [t.id, t.count]), [[2, 1], [3, 1]]);
  });

  test('sink and process figures; unknown, waterfall and audio events change nothing', () => {
    const s0 = initialData();
    const s = reduceEngineEvents(s0, [
      { type: 'tcp_sink_status', target: 'h:1', connected: true, last_error: null, dropped: 2 },
      { type: 'process_stats', cpu_percent: 12.5, cores: 4 },
    ], ctx());
    assert.deepEqual(s.tcpSink, { target: 'h:1', connected: true, last_error: null, dropped: 2 });
    assert.deepEqual(s.processStats, { cpu_percent: 12.5, cores: 4 });
    const same = reduceEngineEvents(s0, [
      { type: 'waterfall', radio_id: 'r', seq: 1, center_hz: 1, span_hz: 1, bins: [] },
      { type: 'audio', radio_id: 'r', channel_id: 'c', seq: 1, pcm: [1] },
      { type: 'something_new' } as unknown as EngineEvent,
    ], ctx());
    assert.equal(same, s0);
  });

  test('a batch equals the events applied one by one, on random streams', () => {
    let seed = 12345;
    const rnd = (n: number) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed % n;
    };
    for (let round = 0; round < 40; round++) {
      const len = 1 + rnd(400);
      const list: EngineEvent[] = [];
      for (let i = 0; i < len; i++) {
        const ch = `c${rnd(4)}`;
        const r = `r${rnd(3)}`;
        switch (rnd(8)) {
          case 0: case 1: case 2: list.push(frameEv(i, ch)); break;
          case 3: list.push(eventEv(['call_start', 'call_end', 'unit_name', 'control'][rnd(4)], ch, i)); break;
          case 4: list.push(status(r, rnd(5), ['running', 'error', 'idle'][rnd(3)])); break;
          case 5: list.push({ type: 'iq_recording', radio_id: r, recording: rnd(2) === 0, trigger: rnd(2) ? 'manual' : 'voice', path: rnd(2) ? `/iq/${i}.cu8` : undefined, bytes: rnd(3) * 100, dropped_chunks: rnd(2) } as EngineEvent); break;
          case 6: list.push({ type: 'writer_error', path: `/o/${rnd(3)}_frames.jsonl`, message: 'x' }); break;
          default: list.push({ type: 'process_stats', cpu_percent: rnd(100), cores: 4 }); break;
        }
      }
      const start: AppData = { ...initialData(), paused: round % 5 === 4, frames: Array.from({ length: rnd(6000) }, (_, i) => frameRec(-i)) };
      // One instant for the whole batch, as when it is flushed.
      let seq = start;
      const c1 = ctx(777);
      for (const e of list) seq = reduceEngineEvent(seq, e, c1);
      const batch = reduceEngineEvents(start, list, ctx(777));
      assert.deepEqual(batch, seq, `round ${round}`);
    }
  });
});

describe('store actions', () => {
  const preset = (id: string, channels: string[]): Preset =>
    ({ id, origin: 'user', label: id, center_hz: 1, channels: channels.map((c) => ({ id: c, name: c, freq_hz: 1, standard: 't61-n', kind: 'voice', group: '' })) });
  const radio = (id: string, presetId: string | null, monitored: string[]) =>
    ({ id, label: id, device: { type: 'cu8' }, center_hz: 1, sample_rate: 1, gain: { type: 'none' }, ppm: 0, preset: presetId, monitored });

  test('presetsChanged detaches, renames, drops, then toasts skipped files', () => {
    const st = store();
    const config = { ...st.getState().config, radios: [radio('a', 'p1', ['x', 'y']), radio('b', 'p2', ['old', 'keep', 'gone']), radio('c', 'p9', ['z'])] } as AppConfig;
    st.getState().setConfig(config);
    st.getState().presetsChanged(
      { presets: [preset('p2', ['new', 'keep'])], skipped: [{ file: 'bad.toml', reason: '壊れている' }] },
      'p1',
      { preset: 'p2', ids: { old: 'new' } },
    );
    const s = st.getState();
    assert.deepEqual(s.config.radios.map((r) => [r.preset, r.monitored]), [[null, []], ['p2', ['new', 'keep']], ['p9', ['z']]]);
    assert.deepEqual(s.toasts.map((t) => t.text), ['自分用のプリセット bad.toml を読めませんでした: 壊れている']);
    const before = s.config;
    st.getState().presetsChanged({ presets: [preset('p2', ['new', 'keep'])], skipped: [] });
    assert.equal(st.getState().config, before, 'nothing to reconcile keeps the same configuration');
  });

  test('initStatuses adds only new radios; replaceStatuses keeps figures of listed radios only', () => {
    const st = store();
    const s0 = st.getState().statuses;
    st.getState().initStatuses([]);
    assert.equal(st.getState().statuses, s0);
    st.getState().onEvent(status('r1', 9));
    st.getState().initStatuses([{ radio_id: 'r1', state: { state: 'idle' } }, { radio_id: 'r2', state: { state: 'idle' } }]);
    assert.equal(st.getState().statuses.r1.dropped, 9);
    assert.equal(st.getState().statuses.r1.state.state, 'running');
    assert.deepEqual(st.getState().statuses.r2, { state: { state: 'idle' }, queue_fill: 0, dropped: 0, overflow: 0, playback: null });
    st.getState().replaceStatuses([{ radio_id: 'r1', state: { state: 'error', message: 'x' } }]);
    assert.deepEqual(Object.keys(st.getState().statuses), ['r1']);
    assert.equal(st.getState().statuses.r1.dropped, 9);
    assert.equal(st.getState().statuses.r1.state.state, 'error');
    st.getState().replaceStatuses([]);
    assert.deepEqual(st.getState().statuses, {});
  });

  test('removeEvents by identity clears the selection; removing nothing keeps the list', () => {
    const st = store();
    st.getState().onEvents([eventEv('control', 'c1', 1), eventEv('control', 'c1', 2), frameEv(1)]);
    const [second, first] = st.getState().events;
    st.getState().select(first);
    const list = st.getState().events;
    st.getState().removeEvents([eventRec('control', 'c1', 1)]);
    assert.equal(st.getState().events, list, 'an equal but different record is not removed');
    st.getState().removeEvents([first]);
    assert.deepEqual(st.getState().events, [second]);
    assert.equal(st.getState().selectedEvent, null);
    const frames = st.getState().frames;
    st.getState().removeFrames([]);
    assert.equal(st.getState().frames, frames);
    st.getState().removeFrames([frames[0]]);
    assert.equal(st.getState().frames.length, 0);
  });

  test('openSettings: a screen in a browser, a window on the desktop, a toast when that fails', async () => {
    const browser = store();
    await browser.getState().openSettings();
    assert.equal(browser.getState().screen, 'settings');
    let opened = 0;
    const desktop = store(undefined, { native: true, mobile: false, openSettings: async () => { opened++; return null; } });
    await desktop.getState().openSettings();
    assert.equal(opened, 1);
    assert.equal(desktop.getState().screen, 'main');
    const failing = store(undefined, { native: true, mobile: false, openSettings: async () => { throw 'ウィンドウが無い'; } });
    await failing.getState().openSettings();
    assert.deepEqual(failing.getState().toasts.map((t) => t.text), ['設定を開けませんでした: ウィンドウが無い']);
    const mobile = store(undefined, { native: true, mobile: true, openSettings: async () => { throw new Error('no'); } });
    await mobile.getState().openSettings();
    assert.equal(mobile.getState().screen, 'settings');
  });

  test('a batch is one store change; subscribers get the new and the previous state', () => {
    const st = store();
    const seen: [number, number][] = [];
    st.subscribe((now, prev) => seen.push([now.frames.length, prev.frames.length]));
    st.getState().onEvents([frameEv(1), frameEv(2), frameEv(3)]);
    st.getState().onEvents([]);
    assert.deepEqual(seen, [[3, 0]]);
  });
});
