// The page's shared state (AppStore): configuration and presets as the back end last
// reported them, devices, the live lists, statuses, counters, capture indicators,
// toasts and the update state; and the reducer that folds engine events into it, one
// at a time or a batch at once.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { errorText } from './errors';
import type { Transport } from './transport';
import type {
  AppConfig,
  DeviceList,
  EngineEvent,
  EventRecord,
  FrameRecord,
  Playback,
  Preset,
  PresetList,
  RadioState,
  RadioStateEntry,
} from './types';

export const LIVE_LIST_CAP = 5000;

export interface RadioStatus {
  state: RadioState;
  queue_fill: number;
  dropped: number;
  overflow: number;
  playback: Playback | null;
  droppedAt?: number;
}

export interface ChannelCounts {
  frames: number;
  events: number;
  calls: number;
  lastAt: number;
}

export interface IqRecordingState {
  recording: boolean;
  trigger: string;
  path: string | null;
  bytes: number;
  dropped_chunks: number;
  startedAt: number;
}

export interface TcpSinkState {
  target: string;
  connected: boolean;
  last_error: string | null;
  dropped: number;
}

export interface ProcessStats {
  cpu_percent: number;
  cores: number;
}

/** An error note; the same text shown again raises `count` instead of stacking. */
export interface Toast {
  id: number;
  text: string;
  count: number;
}

/** The update screen's state machine; its kinds belong to the update screen. */
export type UpdateState = { kind: string; [key: string]: unknown };

export interface AppData {
  config: AppConfig;
  presets: Preset[];
  screen: 'main' | 'settings';
  settingsDirty: boolean;
  externalConfig: AppConfig | null;
  devices: DeviceList;
  frames: FrameRecord[];
  events: EventRecord[];
  statuses: Record<string, RadioStatus>;
  tcpSink: TcpSinkState | null;
  processStats: ProcessStats | null;
  counts: Record<string, ChannelCounts>;
  activeCalls: Record<string, boolean>;
  iqRecording: Record<string, IqRecordingState>;
  iqManual: Record<string, boolean>;
  toasts: Toast[];
  selectedEvent: EventRecord | null;
  paused: boolean;
  update: UpdateState;
}

export interface PresetRename {
  preset: string;
  ids: Record<string, string>;
}

export interface AppActions {
  setConfig(config: AppConfig): void;
  setPresets(list: Preset[]): void;
  setScreen(name: 'main' | 'settings'): void;
  setSettingsDirty(flag: boolean): void;
  setExternalConfig(config: AppConfig | null): void;
  setDevices(listing: DeviceList): void;
  setUpdate(state: UpdateState): void;
  setPaused(flag: boolean): void;
  select(record: EventRecord | null): void;
  setIqManual(radioId: string, flag: boolean): void;
  presetsChanged(reply: PresetList, deletedId?: string | null, rename?: PresetRename | null): void;
  initStatuses(list: RadioStateEntry[]): void;
  replaceStatuses(list: RadioStateEntry[]): void;
  onEvent(event: EngineEvent): void;
  onEvents(list: EngineEvent[]): void;
  removeFrames(records: FrameRecord[]): void;
  removeEvents(records: EventRecord[]): void;
  toast(text: string): void;
  dismissToast(id: number): void;
  openSettings(): Promise<void>;
}

export type AppState = AppData & AppActions;
export type AppStore = StoreApi<AppState>;

/** The fields the two desktop windows keep in step. */
export const SYNCED_FIELDS = ['config', 'presets', 'statuses', 'update'] as const;
export type SyncedField = (typeof SYNCED_FIELDS)[number];

export function defaultConfig(): AppConfig {
  return {
    radios: [],
    display: { show_frames: true, waterfall_db: [-90, -30] },
    output: {
      dir: '',
      write_frames: true,
      write_events: true,
      write_audio: true,
      iq_on_voice: false,
      day_boundary_hour: 3,
      tcp: { enabled: false, host: '127.0.0.1', port: 35263, frames: true, events: true },
    },
  };
}

export function initialData(): AppData {
  return {
    config: defaultConfig(),
    presets: [],
    screen: 'main',
    settingsDirty: false,
    externalConfig: null,
    devices: { devices: [], errors: [] },
    frames: [],
    events: [],
    statuses: {},
    tcpSink: null,
    processStats: null,
    counts: {},
    activeCalls: {},
    iqRecording: {},
    iqManual: {},
    toasts: [],
    selectedEvent: null,
    paused: false,
    update: { kind: 'idle' },
  };
}

// ---- preset reconciliation (shared with the preset editor's working copy) ----

/** Every radio on the deleted preset loses it and its monitored channels. */
export function detachPreset(config: AppConfig, deletedId: string): AppConfig {
  if (!config.radios.some((r) => r.preset === deletedId)) return config;
  return {
    ...config,
    radios: config.radios.map((r) => (r.preset === deletedId ? { ...r, preset: null, monitored: [] } : r)),
  };
}

/** Monitored ids of radios on the renamed preset follow the new channel ids. */
export function renamePresetChannels(config: AppConfig, rename: PresetRename): AppConfig {
  let changed = false;
  const radios = config.radios.map((r) => {
    if (r.preset !== rename.preset) return r;
    if (!r.monitored.some((id) => Object.prototype.hasOwnProperty.call(rename.ids, id))) return r;
    changed = true;
    return {
      ...r,
      monitored: r.monitored.map((id) => (Object.prototype.hasOwnProperty.call(rename.ids, id) ? rename.ids[id] : id)),
    };
  });
  return changed ? { ...config, radios } : config;
}

/** Monitored ids that the radio's preset no longer has are dropped. */
export function dropMissingChannels(config: AppConfig, presets: Preset[]): AppConfig {
  const byId = new Map(presets.map((p) => [p.id, p]));
  let changed = false;
  const radios = config.radios.map((r) => {
    const p = r.preset === null ? undefined : byId.get(r.preset);
    if (!p) return r;
    const ids = new Set(p.channels.map((c) => c.id));
    const kept = r.monitored.filter((id) => ids.has(id));
    if (kept.length === r.monitored.length) return r;
    changed = true;
    return { ...r, monitored: kept };
  });
  return changed ? { ...config, radios } : config;
}

// ---- toasts ----

/** Appends a toast, or counts a repeat of one already shown. */
export function addToast(toasts: Toast[], text: string, nextId: () => number): Toast[] {
  const at = toasts.findIndex((t) => t.text === text);
  if (at >= 0) {
    const copy = toasts.slice();
    copy[at] = { ...toasts[at], count: toasts[at].count + 1 };
    return copy;
  }
  return [...toasts, { id: nextId(), text, count: 1 }];
}

// ---- the event reducer ----

export interface ReduceContext {
  now(): number;
  nextToastId(): number;
}

function countRecord(
  counts: Record<string, ChannelCounts>,
  channel: string,
  isEvent: boolean,
  isCall: boolean,
  now: number,
): Record<string, ChannelCounts> {
  const c = counts[channel] ?? { frames: 0, events: 0, calls: 0, lastAt: 0 };
  return {
    ...counts,
    [channel]: {
      frames: c.frames + (isEvent ? 0 : 1),
      events: c.events + (isEvent ? 1 : 0),
      calls: c.calls + (isCall ? 1 : 0),
      lastAt: now,
    },
  };
}

function updateActiveCalls(active: Record<string, boolean>, channel: string, kind: string): Record<string, boolean> {
  if (kind === 'call_start') return active[channel] === true ? active : { ...active, [channel]: true };
  if (kind === 'call_end') return active[channel] === false ? active : { ...active, [channel]: false };
  return active;
}

function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1];
}

export function writerErrorText(path: string, message: string): string {
  const name = fileNameOf(path);
  const folders = path.split(/[\\/]/).slice(0, -1);
  if (path.endsWith('.cu8') || folders.includes('iq')) return `IQ の録音に失敗: ${name} (${message})`;
  if (path.endsWith('_stats.jsonl')) return `統計の書き込みに失敗: ${name} (${message})。この 1 分の統計は記録されません`;
  return `記録ファイルの書き込みに失敗: ${name} (${message})。30 秒後に再試行します`;
}

function prepend<T>(items: T[], list: T[]): T[] {
  const out = items.concat(list);
  return out.length > LIVE_LIST_CAP ? out.slice(0, LIVE_LIST_CAP) : out;
}

/** Applies one engine event; returns the same object when nothing changes. */
export function reduceEngineEvent<S extends AppData>(state: S, event: EngineEvent, ctx: ReduceContext): S {
  switch (event.type) {
    case 'frame': {
      const counts = countRecord(state.counts, event.channel_id, false, false, ctx.now());
      if (state.paused) return { ...state, counts };
      return { ...state, counts, frames: prepend([event.rec], state.frames) };
    }
    case 'event': {
      const kind = event.rec?.kind;
      const counts = countRecord(state.counts, event.channel_id, true, kind === 'call_start', ctx.now());
      const activeCalls = updateActiveCalls(state.activeCalls, event.channel_id, kind);
      if (state.paused) return { ...state, counts, activeCalls };
      return { ...state, counts, activeCalls, events: prepend([event.rec], state.events) };
    }
    case 'radio_status': {
      const old = state.statuses[event.radio_id];
      const next: RadioStatus = {
        state: event.state,
        queue_fill: event.queue_fill,
        dropped: event.dropped,
        overflow: event.overflow,
        playback: event.playback ?? null,
      };
      if (old && event.dropped > old.dropped) next.droppedAt = ctx.now();
      else if (old && old.droppedAt !== undefined) next.droppedAt = old.droppedAt;
      return { ...state, statuses: { ...state.statuses, [event.radio_id]: next } };
    }
    case 'iq_recording': {
      const prev = state.iqRecording[event.radio_id];
      if (!event.recording) {
        const entry: IqRecordingState = {
          recording: false,
          trigger: event.trigger,
          path: event.path ?? prev?.path ?? null,
          bytes: event.bytes ? event.bytes : (prev?.bytes ?? 0),
          dropped_chunks: event.dropped_chunks,
          startedAt: prev?.startedAt ?? 0,
        };
        return {
          ...state,
          iqRecording: { ...state.iqRecording, [event.radio_id]: entry },
          iqManual: { ...state.iqManual, [event.radio_id]: false },
        };
      }
      const continuing = prev?.recording === true;
      const entry: IqRecordingState = {
        recording: true,
        trigger: event.trigger,
        path: event.path ?? null,
        bytes: event.bytes ?? 0,
        dropped_chunks: event.dropped_chunks,
        startedAt: continuing ? prev.startedAt : ctx.now(),
      };
      const iqRecording = { ...state.iqRecording, [event.radio_id]: entry };
      if (continuing) return { ...state, iqRecording };
      const manual = state.iqManual[event.radio_id] || event.trigger === 'manual';
      return { ...state, iqRecording, iqManual: { ...state.iqManual, [event.radio_id]: manual } };
    }
    case 'writer_error':
      return { ...state, toasts: addToast(state.toasts, writerErrorText(event.path, event.message), ctx.nextToastId) };
    case 'tcp_sink_status':
      return {
        ...state,
        tcpSink: { target: event.target, connected: event.connected, last_error: event.last_error, dropped: event.dropped },
      };
    case 'process_stats':
      return { ...state, processStats: { cpu_percent: event.cpu_percent, cores: event.cores } };
    default:
      return state;
  }
}

/** The batch form: the same result as one event at a time, with each list built once. */
export function reduceEngineEvents<S extends AppData>(state: S, list: EngineEvent[], ctx: ReduceContext): S {
  const paused = state.paused;
  let running = state;
  let counts = state.counts;
  let activeCalls = state.activeCalls;
  const frames: FrameRecord[] = [];
  const events: EventRecord[] = [];
  for (const ev of list) {
    if (ev.type === 'frame') {
      counts = countRecord(counts, ev.channel_id, false, false, ctx.now());
      if (!paused) frames.push(ev.rec);
    } else if (ev.type === 'event') {
      const kind = ev.rec?.kind;
      counts = countRecord(counts, ev.channel_id, true, kind === 'call_start', ctx.now());
      activeCalls = updateActiveCalls(activeCalls, ev.channel_id, kind);
      if (!paused) events.push(ev.rec);
    } else {
      running = reduceEngineEvent(running, ev, ctx);
    }
  }
  if (running === state && counts === state.counts && activeCalls === state.activeCalls && frames.length === 0 && events.length === 0) {
    return state;
  }
  const out = { ...running, counts, activeCalls };
  if (frames.length > 0) out.frames = prepend(newestFirst(frames), state.frames);
  if (events.length > 0) out.events = prepend(newestFirst(events), state.events);
  return out;
}

function newestFirst<T>(items: T[]): T[] {
  const start = Math.max(0, items.length - LIVE_LIST_CAP);
  const out: T[] = [];
  for (let i = items.length - 1; i >= start; i--) out.push(items[i]);
  return out;
}

// ---- the store ----

export interface AppStoreDeps {
  transport: Pick<Transport, 'native' | 'mobile' | 'openSettings'>;
  now?: () => number;
}

export function createAppStore(deps: AppStoreDeps): AppStore {
  const now = deps.now ?? (() => Date.now());
  let toastCounter = 0;
  const ctx: ReduceContext = { now, nextToastId: () => ++toastCounter };

  return createStore<AppState>((set, get) => ({
    ...initialData(),
    setConfig: (config) => set({ config }),
    setPresets: (presets) => set({ presets }),
    setScreen: (screen) => set({ screen }),
    setSettingsDirty: (settingsDirty) => set({ settingsDirty }),
    setExternalConfig: (externalConfig) => set({ externalConfig }),
    setDevices: (devices) => set({ devices }),
    setUpdate: (update) => set({ update }),
    setPaused: (paused) => set({ paused }),
    select: (selectedEvent) => set({ selectedEvent }),
    setIqManual: (radioId, flag) => set((s) => ({ iqManual: { ...s.iqManual, [radioId]: flag } })),
    presetsChanged: (reply, deletedId, rename) =>
      set((s) => {
        let config = s.config;
        if (deletedId) config = detachPreset(config, deletedId);
        if (rename) config = renamePresetChannels(config, rename);
        config = dropMissingChannels(config, reply.presets);
        let toasts = s.toasts;
        for (const skip of reply.skipped ?? []) {
          toasts = addToast(toasts, `自分用のプリセット ${skip.file} を読めませんでした: ${skip.reason}`, ctx.nextToastId);
        }
        return { presets: reply.presets, config, toasts };
      }),
    initStatuses: (list) =>
      set((s) => {
        const fresh = list.filter((e) => !(e.radio_id in s.statuses));
        if (fresh.length === 0) return s;
        const statuses = { ...s.statuses };
        for (const e of fresh) statuses[e.radio_id] = { state: e.state, queue_fill: 0, dropped: 0, overflow: 0, playback: null };
        return { statuses };
      }),
    replaceStatuses: (list) =>
      set((s) => {
        const statuses: Record<string, RadioStatus> = {};
        for (const e of list) {
          const old = s.statuses[e.radio_id];
          statuses[e.radio_id] = old
            ? { ...old, state: e.state }
            : { state: e.state, queue_fill: 0, dropped: 0, overflow: 0, playback: null };
        }
        return { statuses };
      }),
    onEvent: (event) => set((s) => reduceEngineEvent(s, event, ctx)),
    onEvents: (list) => {
      if (list.length > 0) set((s) => reduceEngineEvents(s, list, ctx));
    },
    removeFrames: (records) =>
      set((s) => {
        const drop = new Set(records);
        const frames = s.frames.filter((f) => !drop.has(f));
        return frames.length === s.frames.length ? s : { frames };
      }),
    removeEvents: (records) =>
      set((s) => {
        const drop = new Set(records);
        const events = s.events.filter((e) => !drop.has(e));
        if (events.length === s.events.length) return s;
        const selectedEvent = s.selectedEvent && drop.has(s.selectedEvent) ? null : s.selectedEvent;
        return { events, selectedEvent };
      }),
    toast: (text) => set((s) => ({ toasts: addToast(s.toasts, text, ctx.nextToastId) })),
    dismissToast: (id) =>
      set((s) => {
        const toasts = s.toasts.filter((t) => t.id !== id);
        return toasts.length === s.toasts.length ? s : { toasts };
      }),
    openSettings: async () => {
      if (!deps.transport.native || deps.transport.mobile) {
        get().setScreen('settings');
        return;
      }
      try {
        await deps.transport.openSettings();
      } catch (e) {
        get().toast(`設定を開けませんでした: ${errorText(e)}`);
      }
    },
  }));
}
