import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  AudioEngine,
  CALL_TRACK,
  createBrowserContext,
  IDLE_SUSPEND_MS,
  PageAudio,
  readStoredAudio,
  type AudioContextLike,
} from '../../core/audio';
import type { Transport } from '../../core/transport';
import { FakeAudioContext, FakeBuffer, FakeClock, FakeSource, MemoryStorage, settle } from './support';

function engineWith(channels = 2) {
  const ctxs: FakeAudioContext[] = [];
  const clock = new FakeClock();
  const engine = new AudioEngine({
    createContext: () => {
      const c = new FakeAudioContext(channels);
      ctxs.push(c);
      return c as unknown as AudioContextLike;
    },
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  return { engine, ctxs, clock };
}

/** A transport that records the audio commands and window events it gets. */
function audioTransport(opts: { mobile?: boolean; failSelect?: (id: string | null) => unknown } = {}) {
  const calls: [string, unknown[]][] = [];
  const listeners = new Map<string, ((p: unknown) => void)[]>();
  const on = (name: string) => async (cb: (p: unknown) => void) => {
    listeners.set(name, [...(listeners.get(name) ?? []), cb]);
    return () => {};
  };
  const rec = (name: string) => async (...args: unknown[]) => {
    calls.push([name, args]);
  };
  const t = {
    native: true,
    mobile: opts.mobile ?? false,
    audioOutputPush: rec('push'),
    audioOutputGains: rec('gains'),
    audioOutputClear: rec('clear'),
    audioOutputClearTrack: rec('clearTrack'),
    audioPriority: rec('priority'),
    audioOutputSync: async (m: unknown) => {
      calls.push(['sync', [m]]);
    },
    audioOutputSelect: async (id: string | null) => {
      calls.push(['select', [id]]);
      const fail = opts.failSelect?.(id);
      if (fail !== undefined) throw fail;
    },
    onAudioOutputSync: on('audio_output_sync'),
    onAudioOutputLost: on('audio_output_lost'),
    onAudioNoisy: on('audio_noisy'),
  } as unknown as Transport;
  const fire = (name: string, payload: unknown) => (listeners.get(name) ?? []).forEach((cb) => cb(payload));
  const names = () => calls.map((c) => c[0]);
  return { t, calls, fire, names };
}

describe('audio engine', () => {
  test('the graph: master gain into a compressor into the output', () => {
    const { engine, ctxs } = engineWith();
    engine.push('c1', [1]);
    const ctx = ctxs[0];
    const [master] = ctx.gains;
    const [comp] = ctx.compressors;
    assert.deepEqual([comp.threshold.value, comp.knee.value, comp.ratio.value], [-3, 0, 20]);
    assert.deepEqual(master.connections, [comp]);
    assert.deepEqual(comp.connections, [ctx.destination]);
  });

  test('buffers of a track play back to back, 50 ms ahead of now, samples scaled by 1/32768', () => {
    const { engine, ctxs } = engineWith();
    engine.push('c1', [16384, -32768, 0, 32767]);
    const ctx = ctxs[0];
    const first = ctx.started[0];
    assert.equal(first.startedAt, 0.05);
    assert.deepEqual([...(first.buffer as FakeBuffer).data], [0.5, -1, 0, 32767 / 32768]);
    assert.equal((first.buffer as unknown as { sampleRate: number }).sampleRate, 8000);
    engine.push('c1', new Array(800).fill(0));
    assert.equal(ctx.started[1].startedAt, 0.05 + 4 / 8000);
    engine.push('c2', [1]);
    assert.equal(ctx.started[2].startedAt, 0.05, 'each track keeps its own time');
    ctx.currentTime = 10;
    engine.push('c1', [1]);
    assert.equal(ctx.started[3].startedAt, 10.05, 'a track that fell behind restarts 50 ms ahead');
    engine.push('c1', []);
    assert.equal(ctx.started.length, 4, 'empty pcm is ignored');
  });

  test('a suspended context drops the buffer and asks to resume', () => {
    const { engine, ctxs } = engineWith();
    engine.resume();
    const ctx = ctxs[0];
    ctx.state = 'suspended';
    engine.push('c1', [1, 2]);
    assert.equal(ctx.started.length, 0);
    assert.equal(ctx.resumes, 1);
    ctx.state = 'suspended';
    assert.equal(engine.pushPlayback([1]), false, 'the call player learns the buffer was not scheduled');
    assert.equal(engine.pushPlayback([]), true);
  });

  test('a context with nothing to play is suspended after 2 s; the next sound wakes it and is kept', async () => {
    const { engine, ctxs, clock } = engineWith();
    engine.push('c1', [1, 2]);
    engine.push('c1', [3]);
    const ctx = ctxs[0];
    const [a, b] = ctx.started;
    a.onended!();
    clock.advance(5000);
    assert.equal(ctx.suspends, 0, 'one buffer still plays');
    b.onended!();
    clock.advance(IDLE_SUSPEND_MS - 1);
    assert.equal(ctx.suspends, 0);
    // A buffer in time cancels the suspension; its end starts the wait again.
    engine.push('c2', [4]);
    clock.advance(10);
    assert.equal(ctx.suspends, 0);
    ctx.started[2].onended!();
    clock.advance(IDLE_SUSPEND_MS);
    assert.equal(ctx.suspends, 1);
    await settle();
    assert.equal(ctx.state, 'suspended');
    // Live audio and the call player both wake it, and their buffers are scheduled.
    engine.push('c1', [5]);
    assert.equal(ctx.resumes, 1);
    assert.equal(ctx.started.length, 4, 'the waking buffer is kept');
    await settle();
    ctx.started[3].onended!();
    clock.advance(IDLE_SUSPEND_MS);
    await settle();
    assert.equal(ctx.state, 'suspended');
    assert.equal(engine.pushPlayback([6]), true);
    assert.equal(ctx.resumes, 2);
    // A user's resume with nothing to play suspends again after the wait.
    ctx.started[4].onended!();
    clock.advance(IDLE_SUSPEND_MS);
    await settle();
    assert.equal(ctx.suspends, 3);
    engine.resume();
    await settle();
    assert.equal(ctx.state, 'running');
    clock.advance(IDLE_SUSPEND_MS);
    assert.equal(ctx.suspends, 4);
  });

  test('pan: left on stereo goes through the panner; on a mono output it plays centred', () => {
    for (const [channels, wantPan, throughPanner] of [[2, -1, true], [1, 0, false]] as const) {
      const { engine, ctxs } = engineWith(channels);
      engine.setTrackPan('c1', 'left');
      engine.push('c1', [1]);
      const ctx = ctxs[0];
      const trackGain = ctx.gains[1];
      const panner = ctx.panners[0];
      assert.equal(panner.pan.value, wantPan, `channels ${channels}`);
      assert.deepEqual(trackGain.connections, [throughPanner ? panner : ctx.gains[0]]);
      assert.deepEqual(panner.connections, [ctx.gains[0]]);
    }
    const { engine, ctxs } = engineWith(2);
    engine.push('c1', [1]);
    engine.setTrackPan('c1', 'right');
    const g = ctxs[0].gains[1];
    assert.equal(g.disconnects, 1, 'a change of pan disconnects first');
    assert.deepEqual(g.connections, [ctxs[0].panners[0]]);
    assert.equal(ctxs[0].panners[0].pan.value, 1);
  });

  test('gains: muted track and master give 0, volumes clamp, existing nodes follow', () => {
    const { engine, ctxs } = engineWith();
    engine.push('c1', [1]);
    const [master, track] = ctxs[0].gains;
    engine.setTrackVolume('c1', 0.25);
    assert.equal(track.gain.value, 0.25);
    engine.setTrackMuted('c1', true);
    assert.equal(track.gain.value, 0);
    engine.setVolume(7);
    assert.equal(master.gain.value, 1);
    engine.setMuted(true);
    assert.equal(master.gain.value, 0);
  });

  test('call player: its sources stop on clear; stop keeps the call track while it plays', () => {
    const { engine, ctxs } = engineWith();
    engine.push('c1', [1]);
    assert.equal(engine.pushPlayback([1, 2, 3]), true);
    const ctx = ctxs[0];
    const callSrc = ctx.started[1] as FakeSource;
    engine.stop();
    assert.equal(ctx.state, 'running', 'the context stays while the call player plays');
    engine.pushPlayback([1]);
    assert.equal(ctx.started[2].startedAt, 0.05 + 3 / 8000, 'the call track keeps its time');
    engine.push('c1', [1]);
    assert.equal(ctx.gains.length, 4, 'c1 was removed and is made anew');
    engine.clearPlayback();
    assert.equal(callSrc.stopped, true);
    engine.pushPlayback([1]);
    assert.equal(ctx.started[ctx.started.length - 1].startedAt, 0.05, 'the call track starts afresh');
    ctx.started[ctx.started.length - 1].onended?.();
    engine.stop();
    assert.equal(ctx.state, 'closed');
  });

  test('a native sink takes the PCM and the gains; the call player goes to "__call__"', async () => {
    const { t, calls } = audioTransport();
    const { engine, ctxs } = engineWith();
    engine.resume();
    const { desktopSink } = await import('../../core/audio');
    engine.setTrackVolume('c1', 0.5);
    engine.setNative(desktopSink(t));
    assert.equal(ctxs[0].state, 'closed', 'setting a sink closes the page context');
    engine.push('c1', [3, 4]);
    assert.equal(engine.pushPlayback([5]), true);
    engine.clearPlayback();
    engine.setMuted(true);
    await settle();
    assert.deepEqual(calls, [
      ['gains', [1, { c1: { gain: 0.5, pan: 'both' } }]],
      ['push', ['c1', [3, 4]]],
      ['push', [CALL_TRACK, [5]]],
      ['clearTrack', [CALL_TRACK]],
      ['gains', [0, { c1: { gain: 0.5, pan: 'both' } }]],
    ]);
    assert.equal(ctxs.length, 1, 'no page context while the sink plays');
  });

  test('8000 Hz where the browser allows it, else the default rate', () => {
    const made: unknown[] = [];
    const g = globalThis as unknown as { AudioContext?: unknown };
    const saved = g.AudioContext;
    try {
      g.AudioContext = class {
        constructor(o?: { sampleRate?: number }) {
          if (o?.sampleRate === 8000) throw new Error('NotSupportedError');
          made.push(o);
        }
      };
      createBrowserContext();
      assert.deepEqual(made, [undefined]);
      g.AudioContext = class {
        constructor(o?: { sampleRate?: number }) {
          made.push(o);
        }
      };
      createBrowserContext();
      assert.deepEqual(made[1], { sampleRate: 8000 });
    } finally {
      g.AudioContext = saved;
    }
  });
});

describe('stored audio preferences', () => {
  const cases: [string, Record<string, string>, Partial<ReturnType<typeof readStoredAudio>>][] = [
    ['nothing stored', {}, { muted: false, volume: 1, tracks: {}, device: null }],
    ['volume not a number', { 'zyr.audio.volume': 'loud' }, { volume: 1 }],
    ['volume empty', { 'zyr.audio.volume': '' }, { volume: 1 }],
    ['volume above 1', { 'zyr.audio.volume': '3' }, { volume: 1 }],
    ['volume below 0', { 'zyr.audio.volume': '-1' }, { volume: 0 }],
    ['volume 0.4', { 'zyr.audio.volume': '0.4' }, { volume: 0.4 }],
    ['older mute form', { 'zyr.audio.sel': 'off' }, { muted: true }],
    ['new mute form wins', { 'zyr.audio.sel': 'off', 'zyr.audio.muted': '0' }, { muted: false }],
    ['muted', { 'zyr.audio.muted': '1' }, { muted: true }],
    ['device without name', { 'zyr.audio.device': '{"id":"hw:1"}' }, { device: null }],
    ['device with empty id', { 'zyr.audio.device': '{"id":"","name":"x"}' }, { device: null }],
    ['device', { 'zyr.audio.device': '{"id":"hw:1","name":"USB"}' }, { device: { id: 'hw:1', name: 'USB' } }],
    ['tracks not an object', { 'zyr.audio.tracks': '[1,2]' }, { tracks: {} }],
    ['tracks not JSON', { 'zyr.audio.tracks': '{' }, { tracks: {} }],
    [
      'tracks sanitised',
      { 'zyr.audio.tracks': '{"a":{"muted":"yes","volume":"x","pan":"up"},"b":5,"c":{"muted":true,"volume":0.5,"pan":"left"},"d":{"volume":9}}' },
      {
        tracks: {
          a: { muted: false, volume: 1, pan: 'both' },
          c: { muted: true, volume: 0.5, pan: 'left' },
          d: { muted: false, volume: 1, pan: 'both' },
        },
      },
    ],
  ];
  for (const [name, stored, want] of cases) {
    test(name, () => {
      const got = readStoredAudio(new MemoryStorage(stored));
      for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k as keyof typeof got], v, k);
    });
  }

  test('a storage that throws counts as empty; writes that fail are ignored', () => {
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); }, removeItem: () => {} };
    assert.equal(readStoredAudio(broken).volume, 1);
    const a = new PageAudio({ transport: audioTransport().t, storage: broken, createContext: () => new FakeAudioContext() as unknown as AudioContextLike });
    a.setMasterVolume(0.5);
    assert.equal(a.masterVolume(), 0.5);
  });

  test('setting preferences stores them and notifies', () => {
    const storage = new MemoryStorage();
    const a = new PageAudio({ transport: audioTransport().t, storage, createContext: () => new FakeAudioContext() as unknown as AudioContextLike });
    let notes = 0;
    const off = a.onAudioPrefsChanged(() => notes++);
    a.setMasterMuted(true);
    a.setMasterVolume(1.5);
    a.setTrackPrefs('c1', { volume: Number.NaN, pan: 'right' });
    a.setTrackPrefs('c1', { muted: true });
    off();
    a.setMasterMuted(false);
    assert.equal(notes, 4);
    assert.equal(storage.getItem('zyr.audio.muted'), '0');
    assert.equal(storage.getItem('zyr.audio.volume'), '1');
    assert.deepEqual(JSON.parse(storage.getItem('zyr.audio.tracks')!), { c1: { muted: true, volume: 1, pan: 'right' } });
    assert.deepEqual(a.trackPrefs('c1'), { muted: true, volume: 1, pan: 'right' });
    assert.deepEqual(a.trackPrefs('other'), { muted: false, volume: 1, pan: 'both' });
  });
});

describe('channel ownership', () => {
  function page() {
    const clock = new FakeClock();
    clock.now = 1_000_000;
    const ctxs: FakeAudioContext[] = [];
    const a = new PageAudio({
      transport: audioTransport().t,
      storage: new MemoryStorage(),
      now: () => clock.now,
      setTimeout: clock.setTimeout,
      clearTimeout: clock.clearTimeout,
      createContext: () => {
        const c = new FakeAudioContext();
        ctxs.push(c);
        return c as unknown as AudioContextLike;
      },
    });
    const audio = (radio: string, ch = 'c1') => ({ type: 'audio' as const, radio_id: radio, channel_id: ch, seq: 0, pcm: [1, 2] });
    const played = () => ctxs.reduce((n, c) => n + c.started.length, 0);
    return { a, clock, audio, played };
  }

  test('the first radio keeps the channel until it pauses for 3 s', () => {
    const { a, clock, audio, played } = page();
    a.deliverAudio(audio('A'));
    clock.advance(1000);
    a.deliverAudio(audio('B'));
    assert.equal(played(), 1, 'B is dropped while A holds the channel');
    assert.deepEqual(a.soundingChannels().map((s) => s.radioId), ['A']);
    clock.advance(2100);
    a.deliverAudio(audio('B'));
    assert.equal(played(), 2, 'B plays 3.1 s after A last delivered');
    assert.deepEqual(a.soundingChannels(), [{ channelId: 'c1', radioId: 'B', lastAt: clock.now }]);
  });

  test('a muted channel keeps its owner and its place in the sounding list', () => {
    const { a, clock, audio, played } = page();
    a.setTrackPrefs('c1', { muted: true });
    a.deliverAudio(audio('A'));
    clock.advance(500);
    a.deliverAudio(audio('B'));
    assert.equal(played(), 1);
    assert.deepEqual(a.soundingChannels().map((s) => [s.channelId, s.radioId]), [['c1', 'A']]);
  });

  test('the sounding list is sorted, expires by timer and notifies on change only', () => {
    const { a, clock, audio } = page();
    let notes = 0;
    a.onAudioPrefsChanged(() => notes++);
    a.deliverAudio(audio('A', 'c2'));
    a.deliverAudio(audio('A', 'c10'));
    a.deliverAudio(audio('A', 'c2'));
    assert.deepEqual(a.soundingChannels().map((s) => s.channelId), ['c10', 'c2']);
    assert.equal(notes, 2);
    clock.advance(2000);
    a.deliverAudio(audio('A', 'c10'));
    clock.advance(1000);
    assert.deepEqual(a.soundingChannels().map((s) => s.channelId), ['c10']);
    assert.equal(notes, 3);
    clock.advance(2000);
    assert.deepEqual(a.soundingChannels(), []);
    assert.equal(notes, 4);
    assert.deepEqual(clock.pending(), [], 'no timer once nothing sounds');
    a.deliverAudio({ ...audio('A', 'c3'), pcm: [] });
    assert.deepEqual(a.soundingChannels(), [], 'an empty delivery is ignored');
  });
});

describe('output device routing', () => {
  const ctxFactory = () => new FakeAudioContext() as unknown as AudioContextLike;

  test('the main window re-selects the stored device and plays through the mixer', async () => {
    const tr = audioTransport();
    const storage = new MemoryStorage({ 'zyr.audio.device': '{"id":"hw:1","name":"USB"}' });
    const a = new PageAudio({ transport: tr.t, storage, createContext: ctxFactory });
    await a.initAudioRouting('main');
    assert.deepEqual(tr.calls.find((c) => c[0] === 'select'), ['select', ['hw:1']]);
    a.engine.push('c1', [1]);
    await settle();
    assert.deepEqual(tr.calls.filter((c) => c[0] === 'push'), [['push', ['c1', [1]]]]);
    assert.equal(a.initAudioRouting('main'), a.initAudioRouting('settings'), 'later calls return the first promise');
  });

  test('a failing switch while another device plays falls back and keeps the old selection', async () => {
    const tr = audioTransport({ failSelect: (id) => (id === 'bad' ? '開けません' : undefined) });
    const a = new PageAudio({ transport: tr.t, storage: new MemoryStorage(), createContext: ctxFactory });
    await a.initAudioRouting('main');
    await a.selectOutputDevice({ id: 'good', name: 'G' });
    assert.deepEqual(a.outputState(), { selected: { id: 'good', name: 'G' }, fallback: null });
    await assert.rejects(a.selectOutputDevice({ id: 'bad', name: 'B' }), (e) => e === '開けません');
    assert.deepEqual(a.outputState(), { selected: { id: 'good', name: 'G' }, fallback: '開けません' });
    assert.equal(a.engine.sink, null, 'playback went back to the page');
    await a.selectOutputDevice(null);
    assert.deepEqual(a.outputState(), { selected: null, fallback: null });
    const syncs = tr.calls.filter((c) => c[0] === 'sync').map((c) => c[1][0]);
    assert.deepEqual(syncs[syncs.length - 1], { from: 'main', state: { selected: null, fallback: null } });
  });

  test('selections run one at a time in call order', async () => {
    let release: () => void = () => {};
    const order: string[] = [];
    const tr = audioTransport();
    const slow = tr.t.audioOutputSelect;
    (tr.t as { audioOutputSelect: unknown }).audioOutputSelect = async (id: string | null) => {
      order.push(`start ${id}`);
      if (id === 'a') await new Promise<void>((r) => (release = r));
      await slow(id);
      order.push(`end ${id}`);
    };
    const a = new PageAudio({ transport: tr.t, storage: new MemoryStorage(), createContext: ctxFactory });
    const p1 = a.selectOutputDevice({ id: 'a', name: 'A' });
    const p2 = a.selectOutputDevice({ id: 'b', name: 'B' });
    await settle();
    assert.deepEqual(order, ['start a']);
    release();
    await Promise.all([p1, p2]);
    assert.deepEqual(order, ['start a', 'end a', 'start b', 'end b']);
    assert.equal(a.outputState().selected?.id, 'b');
  });

  test('a lost device falls back to the page; a late settings window mirrors the main window', async () => {
    const main = audioTransport();
    const storage = new MemoryStorage({ 'zyr.audio.device': '{"id":"hw:1","name":"USB"}' });
    const a = new PageAudio({ transport: main.t, storage, createContext: ctxFactory });
    await a.initAudioRouting('main');
    main.fire('audio_output_lost', 'デバイスが外れた');
    assert.deepEqual(a.outputState(), { selected: { id: 'hw:1', name: 'USB' }, fallback: 'デバイスが外れた' });
    assert.equal(a.engine.sink, null);
    main.fire('audio_output_sync', { from: 'settings', request: true });
    const answer = main.calls.filter((c) => c[0] === 'sync').pop()![1][0];
    assert.deepEqual(answer, { from: 'main', state: { selected: { id: 'hw:1', name: 'USB' }, fallback: 'デバイスが外れた' } });

    const settingsT = audioTransport();
    const s = new PageAudio({ transport: settingsT.t, storage: new MemoryStorage(), createContext: ctxFactory });
    await s.initAudioRouting('settings');
    assert.deepEqual(settingsT.calls.map((c) => c[0]), ['sync']);
    assert.deepEqual(settingsT.calls[0][1][0], { from: 'settings', request: true });
    settingsT.fire('audio_output_sync', { from: 'settings', state: { selected: null, fallback: null } });
    settingsT.fire('audio_output_sync', answer);
    assert.deepEqual(s.outputState(), answer.state as object);
    assert.equal(s.engine.sink, null, 'only the main window has a sink');
    settingsT.fire('audio_output_sync', { from: 'main', request: true });
    assert.equal(settingsT.calls.length, 1, 'the settings window ignores requests');
  });

  test('a mobile main window routes through the mobile sink and mutes on audio_noisy', async () => {
    const tr = audioTransport({ mobile: true });
    const storage = new MemoryStorage({ 'zyr.audio.priority': '1' });
    const a = new PageAudio({ transport: tr.t, storage, createContext: ctxFactory });
    await a.initAudioRouting('main');
    assert.equal(a.engine.sink?.webPlayback, true);
    assert.deepEqual(tr.calls.find((c) => c[0] === 'priority'), ['priority', [true]]);
    a.engine.push('c1', [1]);
    assert.equal(tr.calls.some((c) => c[0] === 'push'), false);
    tr.fire('audio_noisy', undefined);
    assert.equal(a.masterMuted(), true);
  });
});
