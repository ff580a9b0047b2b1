import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { FrontEnd, windowRole, type WindowEvents } from '../../core/startup';
import { createAppStore, defaultConfig, type AppStore } from '../../core/store';
import type { Transport } from '../../core/transport';
import type { AppConfig, AudioEvent, EngineEvent, PresetList, RadioStateEntry } from '../../core/types';
import { FakeClock, settle } from './support';

const radio = (id: string, label = id) =>
  ({ id, label, device: { type: 'cu8' }, center_hz: 1, sample_rate: 1, gain: { type: 'none' }, ppm: 0, preset: null, monitored: [] });
const configWith = (...labels: string[]): AppConfig => ({ ...defaultConfig(), radios: labels.map((l, i) => radio(`r${i}`, l)) });

/** Window events shared by several pages: an emit reaches every listener, the sender's too. */
function windowBus() {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const log: { event: string; payload: unknown }[] = [];
  const events: WindowEvents = {
    listen: async (event, h) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(h);
      return () => handlers.get(event)!.delete(h);
    },
    emit: async (event, payload) => {
      log.push({ event, payload: structuredClone(payload) });
      for (const h of [...(handlers.get(event) ?? [])]) h(structuredClone(payload));
    },
  };
  return { events, log };
}

interface Backend {
  config: AppConfig;
  presets: PresetList | Error;
  states: RadioStateEntry[] | Error;
  version: string;
  loadDelay?: () => Promise<void>;
}

function fakeTransport(b: Backend, native = false) {
  const calls: string[] = [];
  let subscriber: ((e: EngineEvent) => void) | null = null;
  let reconnect: (() => void) | null = null;
  let notice: ((n: 'config_changed' | 'presets_changed') => void) | null = null;
  const answer = <T>(name: string, v: T | Error) => {
    calls.push(name);
    return v instanceof Error ? Promise.reject(v) : Promise.resolve(v);
  };
  const t = {
    native,
    listDevices: () => answer('listDevices', { devices: [], errors: [] }),
    presets: () => answer('presets', b.presets),
    loadConfig: async () => {
      calls.push('loadConfig');
      const cfg = structuredClone(b.config);
      await b.loadDelay?.();
      return cfg;
    },
    states: () => answer('states', b.states),
    serverInfo: () => answer('serverInfo', { version: b.version, mode: 'headless', selfUpdate: false }),
    openSettings: () => answer('openSettings', null),
    subscribe: async (cb: (e: EngineEvent) => void) => {
      calls.push('subscribe');
      subscriber = cb;
    },
    onReconnect: (cb: () => void) => {
      reconnect = cb;
      return () => {
        reconnect = null;
      };
    },
    onNotice: async (cb: typeof notice) => {
      notice = cb;
      return () => {
        notice = null;
      };
    },
  } as unknown as Transport;
  return {
    t,
    calls,
    emit: (e: EngineEvent) => subscriber!(e),
    reconnect: () => reconnect?.(),
    notice: (n: 'config_changed' | 'presets_changed') => notice?.(n),
    hasReconnect: () => reconnect !== null,
  };
}

function page(b: Backend, opts: { native?: boolean; bus?: ReturnType<typeof windowBus> } = {}) {
  const clock = new FakeClock();
  const tr = fakeTransport(b, opts.native ?? false);
  const store: AppStore = createAppStore({ transport: tr.t, now: () => clock.now });
  const delivered: AudioEvent[] = [];
  const routing: string[] = [];
  const logs: string[] = [];
  let reloads = 0;
  const fe = new FrontEnd({
    transport: tr.t,
    store,
    audio: {
      deliverAudio: (e) => delivered.push(e),
      initAudioRouting: async (role) => {
        routing.push(role);
      },
    },
    windowEvents: (opts.bus ?? windowBus()).events,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    log: (text) => logs.push(text),
    reloadPage: () => reloads++,
  });
  return { fe, store, tr, clock, delivered, routing, logs, reloads: () => reloads };
}

const backend = (over: Partial<Backend> = {}): Backend => ({
  config: configWith('一号'),
  presets: { presets: [], skipped: [] },
  states: [{ radio_id: 'r0', state: { state: 'idle' } }],
  version: '1.0.0',
  ...over,
});

describe('window role', () => {
  test('settings only for the window labelled so', () => {
    assert.equal(windowRole(() => 'settings'), 'settings');
    assert.equal(windowRole(() => 'main'), 'main');
    assert.equal(windowRole(() => undefined), 'main');
    assert.equal(windowRole(() => { throw new Error('no shell'); }), 'main');
  });
});

describe('main start-up', () => {
  test('loads presets, configuration and states, routes audio, subscribes, learns the server version', async () => {
    const p = page(backend({ presets: { presets: [], skipped: [{ file: 'x.toml', reason: '壊れている' }] } }));
    p.fe.startMain();
    await settle();
    const s = p.store.getState();
    assert.equal(s.config.radios[0].label, '一号');
    assert.deepEqual(Object.keys(s.statuses), ['r0']);
    assert.equal(s.screen, 'main');
    assert.deepEqual(s.toasts.map((t) => t.text), ['自分用のプリセット x.toml を読めませんでした: 壊れている']);
    assert.deepEqual(p.routing, ['main']);
    for (const op of ['listDevices', 'presets', 'loadConfig', 'states', 'subscribe', 'serverInfo']) assert.ok(p.tr.calls.includes(op), op);
    p.fe.startMain();
    await settle();
    assert.equal(p.tr.calls.filter((c) => c === 'loadConfig').length, 1, 'a second mount loads nothing again');
  });

  test('no radio opens the settings; a preset failure is a toast and an empty list', async () => {
    const p = page(backend({ config: configWith(), presets: new Error('読めない') }));
    p.fe.startMain();
    await settle();
    assert.equal(p.store.getState().screen, 'settings');
    assert.deepEqual(p.store.getState().toasts.map((t) => t.text), ['プリセットの読み込みに失敗: 読めない。アプリを再起動してください']);
  });

  test('unreadable states leave the defaults and log the failure', async () => {
    const p = page(backend({ states: new Error('down') }));
    p.fe.startMain();
    await settle();
    assert.deepEqual(p.store.getState().config, defaultConfig());
    assert.ok(p.logs.includes('初期化に失敗'));
  });

  test('the automatic update check runs 5 s later unless the root went away', async () => {
    const p = page(backend());
    let checks = 0;
    p.fe.hooks.autoUpdateCheck = () => checks++;
    const stop = p.fe.startMain();
    p.clock.advance(4999);
    assert.equal(checks, 0);
    p.clock.advance(1);
    assert.equal(checks, 1);
    stop();
    const again = p.fe.startMain();
    again();
    p.clock.advance(10000);
    assert.equal(checks, 1);
    assert.equal(p.tr.hasReconnect(), false, 'the reconnect listener is removed');
  });

  test('a reconnect to a server of another version reloads the page; the same version reloads data', async () => {
    const b = backend();
    const p = page(b);
    p.fe.startMain();
    await settle();
    p.store.getState().onEvent({ type: 'radio_status', radio_id: 'r9', state: { state: 'running' }, queue_fill: 0, dropped: 0, overflow: 0 });
    b.config = configWith('改名');
    p.tr.reconnect();
    await settle();
    assert.equal(p.reloads(), 0);
    assert.equal(p.store.getState().config.radios[0].label, '改名');
    assert.deepEqual(Object.keys(p.store.getState().statuses), ['r0'], 'states are replaced');
    b.version = '1.1.0';
    p.tr.reconnect();
    await settle();
    assert.equal(p.reloads(), 1);
  });

  test('notices reload presets or the configuration', async () => {
    const b = backend();
    const p = page(b);
    p.fe.startMain();
    await settle();
    const before = p.tr.calls.length;
    p.tr.notice('presets_changed');
    b.config = configWith('新');
    p.tr.notice('config_changed');
    await settle();
    assert.deepEqual(p.tr.calls.slice(before), ['presets', 'loadConfig']);
    assert.equal(p.store.getState().config.radios[0].label, '新');
  });
});

describe('live subscription', () => {
  test('waterfall and audio bypass the batch; the rest is applied together 50 ms later', async () => {
    const p = page(backend());
    const waterfalls: unknown[] = [];
    const meterFrames: unknown[] = [];
    p.fe.hooks.waterfall = (e) => waterfalls.push(e);
    p.fe.hooks.meterSpectrum = (e) => waterfalls.push(e);
    p.fe.hooks.meterFrame = (e) => meterFrames.push(e);
    await p.fe.startSubscription();
    let changes = 0;
    p.store.subscribe(() => changes++);
    const frame = (i: number): EngineEvent => ({ type: 'frame', radio_id: 'r0', channel_id: 'c', rec: { ts: `${i}`, radio: 'r0', ch: 'c', freq_hz: 1, standard: 't61-n', kind: 'tch' } });
    p.tr.emit(frame(1));
    p.tr.emit({ type: 'waterfall', radio_id: 'r0', seq: 1, center_hz: 1, span_hz: 1, bins: [1] });
    p.tr.emit({ type: 'audio', radio_id: 'r0', channel_id: 'c', seq: 1, pcm: [1] });
    p.tr.emit(frame(2));
    p.tr.emit({ type: 'process_stats', cpu_percent: 1, cores: 1 });
    assert.equal(waterfalls.length, 2);
    assert.equal(p.delivered.length, 1);
    assert.equal(meterFrames.length, 2);
    assert.equal(changes, 0);
    p.clock.advance(49);
    assert.equal(changes, 0);
    p.clock.advance(1);
    assert.equal(changes, 1);
    assert.deepEqual(p.store.getState().frames.map((f) => f.ts), ['2', '1']);
    assert.deepEqual(p.store.getState().processStats, { cpu_percent: 1, cores: 1 });
  });

  test('a failed subscribe may be started again', async () => {
    const p = page(backend());
    let attempts = 0;
    (p.tr.t as { subscribe: unknown }).subscribe = async () => {
      attempts++;
      if (attempts === 1) throw new Error('no');
    };
    await p.fe.startSubscription();
    assert.deepEqual(p.logs, ['subscribe に失敗']);
    await p.fe.startSubscription();
    await p.fe.startSubscription();
    assert.equal(attempts, 2);
  });
});

describe('configuration reload', () => {
  test('of two overlapping reloads only the newer is stored', async () => {
    const b = backend();
    const p = page(b);
    const gates: (() => void)[] = [];
    b.loadDelay = () => new Promise<void>((r) => gates.push(r));
    b.config = configWith('古い');
    const first = p.fe.reloadConfig();
    b.config = configWith('新しい');
    const second = p.fe.reloadConfig();
    await settle();
    gates[1]();
    await second;
    gates[0]();
    await first;
    assert.equal(p.store.getState().config.radios[0].label, '新しい');
  });

  test('a dirty settings screen in the page gets the reload as the external configuration', async () => {
    const b = backend({ config: configWith('外') });
    const p = page(b);
    p.store.setState({ screen: 'settings', settingsDirty: true, config: configWith('手元') });
    await p.fe.reloadConfig();
    assert.equal(p.store.getState().config.radios[0].label, '手元');
    assert.equal(p.store.getState().externalConfig?.radios[0].label, '外');
    p.store.setState({ settingsDirty: false });
    await p.fe.reloadConfig();
    assert.equal(p.store.getState().config.radios[0].label, '外');
    assert.equal(p.store.getState().externalConfig, null);
  });
});

describe('store_sync between the desktop windows', () => {
  async function twoWindows() {
    const bus = windowBus();
    const main = page(backend(), { native: true, bus });
    await main.fe.startStoreSync('main');
    main.store.getState().setConfig(configWith('主'));
    main.store.getState().onEvent({ type: 'radio_status', radio_id: 'r0', state: { state: 'running' }, queue_fill: 0, dropped: 0, overflow: 0 });
    const settings = page(backend(), { native: true, bus });
    const stopSettings = await settings.fe.startStoreSync('settings');
    await settle();
    return { bus, main, settings, stopSettings };
  }

  test('a late settings window starts from the main window state', async () => {
    const { main, settings } = await twoWindows();
    const s = settings.store.getState();
    assert.equal(s.config.radios[0].label, '主');
    assert.equal(s.statuses.r0.state.state, 'running');
    assert.deepEqual(s.update, main.store.getState().update);
  });

  test('an apply in settings reaches main and is not echoed back', async () => {
    const { bus, main, settings } = await twoWindows();
    const before = bus.log.length;
    settings.store.getState().setConfig(configWith('設定で変えた'));
    await settle();
    assert.equal(main.store.getState().config.radios[0].label, '設定で変えた');
    const sent = bus.log.slice(before).map((m) => m.payload as { from: string; state: object });
    assert.deepEqual(sent.map((m) => [m.from, Object.keys(m.state)]), [['settings', ['config']]]);
  });

  test('only changed synchronised fields are sent; live lists never are', async () => {
    const { bus, main } = await twoWindows();
    const before = bus.log.length;
    main.store.getState().onEvent({ type: 'frame', radio_id: 'r0', channel_id: 'c', rec: { ts: '', radio: 'r0', ch: 'c', freq_hz: 1, standard: 't61-n', kind: 'x' } });
    main.store.getState().setPresets([]);
    main.store.getState().onEvent({ type: 'radio_status', radio_id: 'r0', state: { state: 'error', message: 'x' }, queue_fill: 0, dropped: 0, overflow: 0 });
    await settle();
    const sent = bus.log.slice(before).map((m) => Object.keys((m.payload as { state: object }).state));
    assert.deepEqual(sent, [['presets'], ['statuses']]);
  });

  test('a dirty settings form keeps its edits and gets the newer configuration as external', async () => {
    const { main, settings } = await twoWindows();
    settings.store.getState().setSettingsDirty(true);
    const mine = settings.store.getState().config;
    main.store.getState().setConfig(configWith('外から'));
    main.store.getState().onEvent({ type: 'radio_status', radio_id: 'r1', state: { state: 'idle' }, queue_fill: 0, dropped: 0, overflow: 0 });
    await settle();
    const s = settings.store.getState();
    assert.equal(s.config, mine);
    assert.equal(s.externalConfig?.radios[0].label, '外から');
    assert.ok('r1' in s.statuses, 'the rest is applied');
  });

  test('stopping ends both directions', async () => {
    const { bus, main, settings, stopSettings } = await twoWindows();
    stopSettings();
    const before = bus.log.length;
    settings.store.getState().setConfig(configWith('届かない'));
    main.store.getState().setConfig(configWith('主2'));
    await settle();
    assert.equal(main.store.getState().config.radios[0].label, '主2');
    assert.equal(settings.store.getState().config.radios[0].label, '届かない');
    assert.equal(bus.log.length - before, 1, 'only the main window still sends');
  });
});
