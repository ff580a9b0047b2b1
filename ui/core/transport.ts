// The one way the screens reach the back end. In the desktop window it invokes the
// program's commands through the shell bridge; in a browser it posts remote calls to
// /api/rpc, downloads recordings from /api/files and listens on /api/events. Both have
// every operation: what a host cannot do is a stub with a fixed answer.
import * as bridge from './bridge';
import { EventStream, type EventStreamOptions, type SocketConstructor } from './events';
import type {
  AppConfig,
  AudioDevice,
  DeviceList,
  EngineEvent,
  NoticeName,
  PresetBody,
  PresetList,
  RadioStateEntry,
  ServerInfo,
  TrackMix,
  VoiceComponentStatus,
} from './types';

export type Unsubscribe = () => void;

export interface RadioPatch {
  monitored?: string[] | null;
  gain?: unknown;
}

export interface Transport {
  readonly native: boolean;
  readonly mobile?: boolean;

  listDevices(): Promise<DeviceList>;
  rtlGains(serial: string): Promise<number[]>;
  soapyStatus(): Promise<unknown>;
  soapyCaps(driver: string, serial: string, args: Record<string, string>): Promise<unknown>;
  presets(): Promise<PresetList>;
  savePreset(id: string | null, body: PresetBody): Promise<unknown>;
  deletePreset(id: string): Promise<unknown>;
  loadConfig(): Promise<AppConfig>;
  applyConfig(config: AppConfig): Promise<unknown>;
  saveConfig(config: AppConfig): Promise<unknown>;
  applyPatch(radioId: string, patch: RadioPatch): Promise<unknown>;
  restartRadio(radioId: string): Promise<unknown>;
  stopAll(): Promise<unknown>;
  setIqRecording(radioId: string, on: boolean): Promise<unknown>;
  cu8Control(radioId: string, command: unknown): Promise<unknown>;
  states(): Promise<RadioStateEntry[]>;
  listOutputFiles(): Promise<unknown[]>;
  readJsonl(name: string, offset: number, maxBytes: number): Promise<{ lines: string[]; next_offset?: number | null }>;
  listCalls(businessDay: string, replay: boolean): Promise<unknown[]>;
  appVersion(): Promise<string>;
  voiceComponentStatus(): Promise<VoiceComponentStatus>;
  voiceComponentFetch(): Promise<VoiceComponentStatus>;
  getVoiceTuning(): Promise<unknown>;
  setVoiceTuning(params: unknown): Promise<unknown>;
  clearCallerGains(): Promise<unknown>;
  tuningPreview(req: unknown): Promise<unknown>;
  importPresetText(fileName: string, text: string, overwrite: boolean): Promise<unknown>;

  pickPresetFile(): Promise<string | null>;
  importPreset(path: string, overwrite: boolean): Promise<unknown>;
  exportPreset(id: string): Promise<unknown>;
  exportPresetText(id: string): Promise<{ fileName: string; text: string }>;
  checkPath(path: string, kind: 'dir' | 'cu8'): Promise<unknown>;
  readWav(name: string): Promise<Uint8Array>;
  updaterConfigured(): Promise<boolean>;
  updateSettings(): Promise<{ beta: boolean; current_prerelease: boolean; configured: boolean }>;
  setUpdateBeta(beta: boolean): Promise<unknown>;
  updateCheck(mode: 'normal' | 'stable'): Promise<unknown>;
  updateInstall(mode: 'normal' | 'stable', onEvent: (message: unknown) => void): Promise<unknown>;
  diagnosticReportSave(): Promise<string | null>;
  diagnosticReportCopy(): Promise<unknown>;
  audioOutputs(): Promise<{ supported: boolean; devices: AudioDevice[] }>;
  audioOutputSelect(id: string | null): Promise<unknown>;
  audioOutputPush(track: string, pcm: ArrayLike<number>): Promise<unknown>;
  audioOutputGains(master: number, tracks: Record<string, TrackMix>): Promise<unknown>;
  audioOutputClear(): Promise<unknown>;
  audioOutputClearTrack(track: string): Promise<unknown>;
  audioPriority(on: boolean): Promise<unknown>;
  onAudioOutputLost(callback: (message: unknown) => void): Promise<Unsubscribe>;
  onAudioNoisy(callback: () => void): Promise<Unsubscribe>;
  audioOutputSync(message: unknown): Promise<unknown>;
  onAudioOutputSync(callback: (message: unknown) => void): Promise<Unsubscribe>;
  onVoiceComponentChanged(callback: (status: VoiceComponentStatus) => void): Promise<Unsubscribe>;
  openSettings(): Promise<unknown>;
  closeSettings(): Promise<unknown>;
  pickOutputDir(): Promise<string | null>;
  storageAccess(): Promise<{ needed: boolean; granted: boolean }>;
  requestStorageAccess(): Promise<unknown>;
  pickCu8File(): Promise<string | null>;
  subscribe(callback: (event: EngineEvent) => void): Promise<unknown>;
  onNotice(callback: (name: NoticeName) => void): Promise<Unsubscribe>;
  onReconnect(callback: () => void): Unsubscribe;
  webConsole(): Promise<unknown>;
  setWebConsole(enabled: boolean, port: number, auth?: unknown, hosts?: string[] | null): Promise<unknown>;
  serverInfo(): Promise<ServerInfo>;
  headlessUpdateCheck(): Promise<unknown>;
  headlessUpdateInstall(): Promise<void>;
}

export const UNAVAILABLE = 'この画面では使えません';

const unavailable = (): Promise<never> => Promise.reject(new Error(UNAVAILABLE));
const none = (): Promise<null> => Promise.resolve(null);
const nothing = (): Promise<void> => Promise.resolve();
const noop: Unsubscribe = () => {};
const noopSubscription = (): Promise<Unsubscribe> => Promise.resolve(noop);

function toBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  return new Uint8Array(0);
}

function pcmArray(pcm: ArrayLike<number>): number[] {
  return Array.isArray(pcm) ? pcm : Array.from(pcm);
}

export interface DesktopTransportOptions {
  userAgent?: string;
}

/** The desktop implementation: commands and window events through the shell bridge. */
export function createDesktopTransport(opts: DesktopTransportOptions = {}): Transport {
  const call = <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => bridge.invoke<T>(cmd, args);
  const userAgent = opts.userAgent ?? (typeof navigator === 'undefined' ? '' : navigator.userAgent);
  return {
    native: true,
    mobile: /\bAndroid\b/.test(userAgent),

    listDevices: () => call('list_devices'),
    rtlGains: (serial) => call('rtl_gains', { serial }),
    soapyStatus: () => call('soapy_status'),
    soapyCaps: (driver, serial, args) => call('soapy_caps', { driver, serial, args }),
    presets: () => call('get_presets'),
    savePreset: (id, body) => call('save_preset', { id, body }),
    deletePreset: (id) => call('delete_preset', { id }),
    loadConfig: () => call('load_config_cmd'),
    applyConfig: (config) => call('apply_config', { config }),
    saveConfig: (config) => call('save_config_cmd', { config }),
    applyPatch: (radioId, patch) =>
      call('apply_patch', { radioId, monitored: patch.monitored ?? null, gain: patch.gain ?? null }),
    restartRadio: (radioId) => call('restart_radio', { radioId }),
    stopAll: () => call('stop_all'),
    setIqRecording: (radioId, on) => call('set_iq_recording', { radioId, on }),
    cu8Control: (radioId, command) => call('cu8_control', { radioId, command }),
    states: () => call('states'),
    listOutputFiles: () => call('list_output_files'),
    readJsonl: (name, offset, maxBytes) => call('read_jsonl', { name, offset, maxBytes }),
    listCalls: (businessDay, replay) => call('list_calls', { businessDay, replay }),
    appVersion: () => call('app_version'),
    voiceComponentStatus: () => call('voice_component_status'),
    voiceComponentFetch: () => call('voice_component_fetch'),
    getVoiceTuning: () => call('get_voice_tuning'),
    setVoiceTuning: (params) => call('set_voice_tuning', { params }),
    clearCallerGains: () => call('clear_caller_gains'),
    tuningPreview: (req) => call('tuning_preview', { req }),
    importPresetText: (fileName, text, overwrite) => call('import_preset_text', { fileName, text, overwrite }),

    pickPresetFile: () => call('pick_preset_file'),
    importPreset: (path, overwrite) => call('import_preset', { path, overwrite }),
    exportPreset: (id) => call('export_preset', { id }),
    exportPresetText: unavailable,
    checkPath: unavailable,
    readWav: async (name) => toBytes(await call<unknown>('read_wav', { name })),
    updaterConfigured: () => call('updater_configured'),
    updateSettings: () => call('update_settings'),
    setUpdateBeta: (beta) => call('set_update_beta', { beta }),
    updateCheck: (mode) => call('update_check', { mode }),
    updateInstall: (mode, onEvent) => call('update_install', { mode, onEvent: bridge.channel(onEvent) }),
    diagnosticReportSave: () => call('diagnostic_report_save'),
    diagnosticReportCopy: () => call('diagnostic_report_copy'),
    audioOutputs: () => call('audio_outputs'),
    audioOutputSelect: (id) => call('audio_output_select', { id }),
    audioOutputPush: (track, pcm) => call('audio_output_push', { track, pcm: pcmArray(pcm) }),
    audioOutputGains: (master, tracks) => call('audio_output_gains', { master, tracks }),
    audioOutputClear: () => call('audio_output_clear'),
    audioOutputClearTrack: (track) => call('audio_output_clear_track', { track }),
    audioPriority: (on) => call('audio_priority', { on }),
    onAudioOutputLost: (cb) => bridge.listen('audio_output_lost', cb),
    onAudioNoisy: (cb) => bridge.listen('audio_noisy', () => cb()),
    audioOutputSync: (message) => bridge.emit('audio_output_sync', message),
    onAudioOutputSync: (cb) => bridge.listen('audio_output_sync', cb),
    onVoiceComponentChanged: (cb) => bridge.listen<VoiceComponentStatus>('voice_component_changed', cb),
    openSettings: () => call('open_settings'),
    closeSettings: () => call('close_settings'),
    pickOutputDir: () => call('pick_output_dir'),
    storageAccess: () => call('storage_access'),
    requestStorageAccess: () => call('request_storage_access'),
    pickCu8File: () => call('pick_cu8_file'),
    subscribe: (cb) => call('subscribe', { onEvent: bridge.channel<EngineEvent>(cb) }),
    onNotice: async (cb) => {
      const offConfig = await bridge.listen('config_changed', () => cb('config_changed'));
      let offPresets: Unsubscribe;
      try {
        offPresets = await bridge.listen('presets_changed', () => cb('presets_changed'));
      } catch (e) {
        offConfig();
        throw e;
      }
      return () => {
        offConfig();
        offPresets();
      };
    },
    onReconnect: () => noop,
    webConsole: () => call('web_console'),
    setWebConsole: (enabled, port, auth, hosts) =>
      call('set_web_console', { enabled, port, hosts: hosts ?? null, auth: auth ?? null }),
    serverInfo: unavailable,
    headlessUpdateCheck: unavailable,
    headlessUpdateInstall: unavailable,
  };
}

type FetchLike = (url: string, init?: { method?: string; headers?: Record<string, string>; body?: string }) =>
  Promise<{ status: number; json(): Promise<unknown>; arrayBuffer(): Promise<ArrayBuffer> }>;

export interface BrowserTransportOptions {
  fetch?: FetchLike;
  base?: string;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (id: unknown) => void;
  WebSocket?: SocketConstructor;
  /** For driving the transport without a page: where /api/events is. */
  location?: EventStreamOptions['location'];
  connection?: EventStreamOptions['connection'];
}

/** The browser implementation: remote calls, file downloads and the event stream. */
export function createBrowserTransport(opts: BrowserTransportOptions = {}): Transport & { readonly stream: EventStream } {
  const fetchFn: FetchLike = opts.fetch ?? ((url, init) => globalThis.fetch(url, init));
  const base = opts.base ?? '';
  const stream = new EventStream({
    WebSocket: opts.WebSocket,
    setTimeout: opts.setTimeout,
    clearTimeout: opts.clearTimeout,
    location: opts.location,
    connection: opts.connection,
  });

  async function rpc<T>(name: string, args?: Record<string, unknown>): Promise<T> {
    let res;
    try {
      res = await fetchFn(`${base}/api/rpc/${name}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: args === undefined ? '{}' : JSON.stringify(args),
      });
    } catch {
      throw new Error('サーバーに接続できません');
    }
    if (res.status === 422) {
      let body: unknown;
      try {
        body = await res.json();
      } catch {
        throw new Error(`サーバーがエラーを返しました（${res.status}）`);
      }
      throw body;
    }
    if (res.status !== 200) throw new Error(`サーバーがエラーを返しました（${res.status}）`);
    return (await res.json()) as T;
  }

  const subscribeTo = <T>(set: Set<(v: T) => void>, cb: (v: T) => void): Promise<Unsubscribe> => {
    set.add(cb);
    stream.start();
    return Promise.resolve(() => {
      set.delete(cb);
    });
  };

  return {
    native: false,
    stream,

    listDevices: () => rpc('list_devices'),
    rtlGains: (serial) => rpc('rtl_gains', { serial }),
    soapyStatus: () => rpc('soapy_status'),
    soapyCaps: (driver, serial, args) => rpc('soapy_caps', { driver, serial, args }),
    presets: () => rpc('get_presets'),
    savePreset: (id, body) => rpc('save_preset', { id, body }),
    deletePreset: (id) => rpc('delete_preset', { id }),
    loadConfig: () => rpc('load_config_cmd'),
    applyConfig: (config) => rpc('apply_config', { config }),
    saveConfig: (config) => rpc('save_config_cmd', { config }),
    applyPatch: (radioId, patch) =>
      rpc('apply_patch', { radioId, monitored: patch.monitored ?? null, gain: patch.gain ?? null }),
    restartRadio: (radioId) => rpc('restart_radio', { radioId }),
    stopAll: () => rpc('stop_all'),
    setIqRecording: (radioId, on) => rpc('set_iq_recording', { radioId, on }),
    cu8Control: (radioId, command) => rpc('cu8_control', { radioId, command }),
    states: () => rpc('states'),
    listOutputFiles: () => rpc('list_output_files'),
    readJsonl: (name, offset, maxBytes) => rpc('read_jsonl', { name, offset, maxBytes }),
    listCalls: (businessDay, replay) => rpc('list_calls', { businessDay, replay }),
    appVersion: () => rpc('app_version'),
    voiceComponentStatus: () => rpc('voice_component_status'),
    voiceComponentFetch: () => rpc('voice_component_fetch'),
    getVoiceTuning: () => rpc('get_voice_tuning'),
    setVoiceTuning: (params) => rpc('set_voice_tuning', { params }),
    clearCallerGains: () => rpc('clear_caller_gains'),
    tuningPreview: (req) => rpc('tuning_preview', { req }),
    importPresetText: (fileName, text, overwrite) => rpc('import_preset_text', { fileName, text, overwrite }),

    pickPresetFile: none,
    importPreset: unavailable,
    exportPreset: unavailable,
    exportPresetText: (id) => rpc('export_preset_text', { id }),
    checkPath: (path, kind) => rpc('check_path', { path, kind }),
    readWav: async (name) => {
      const path = name.split('/').map(encodeURIComponent).join('/');
      let res;
      try {
        res = await fetchFn(`${base}/api/files/${path}`);
      } catch {
        throw new Error('サーバーに接続できません');
      }
      if (res.status !== 200) throw new Error(`録音を読めませんでした（${res.status}）`);
      return new Uint8Array(await res.arrayBuffer());
    },
    updaterConfigured: () => Promise.resolve(false),
    updateSettings: unavailable,
    setUpdateBeta: unavailable,
    updateCheck: unavailable,
    updateInstall: unavailable,
    diagnosticReportSave: unavailable,
    diagnosticReportCopy: unavailable,
    audioOutputs: () => Promise.resolve({ supported: false, devices: [] }),
    audioOutputSelect: (id) => (id === null ? nothing() : unavailable()),
    audioOutputPush: nothing,
    audioOutputGains: nothing,
    audioOutputClear: nothing,
    audioOutputClearTrack: nothing,
    audioPriority: nothing,
    onAudioOutputLost: noopSubscription,
    onAudioNoisy: noopSubscription,
    audioOutputSync: nothing,
    onAudioOutputSync: noopSubscription,
    onVoiceComponentChanged: (cb) => subscribeTo(stream.voiceListeners, cb),
    openSettings: unavailable,
    closeSettings: unavailable,
    pickOutputDir: none,
    storageAccess: () => Promise.resolve({ needed: false, granted: true }),
    requestStorageAccess: nothing,
    pickCu8File: none,
    subscribe: async (cb) => {
      stream.engineListeners.add(cb);
      stream.start();
    },
    onNotice: (cb) => subscribeTo(stream.noticeListeners, cb),
    onReconnect: (cb) => {
      stream.reconnectListeners.add(cb);
      return () => {
        stream.reconnectListeners.delete(cb);
      };
    },
    webConsole: unavailable,
    setWebConsole: unavailable,
    serverInfo: () => rpc('server_info'),
    headlessUpdateCheck: () => rpc('update_check'),
    headlessUpdateInstall: async () => {
      await rpc('update_install');
    },
  };
}

/** The desktop implementation inside the shell, the browser one elsewhere. */
export function createTransport(): Transport {
  return bridge.isDesktop() ? createDesktopTransport() : createBrowserTransport();
}
