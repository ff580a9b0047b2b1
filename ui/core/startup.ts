// Start-up of a page and the wiring between windows: where the page runs, what the
// main window and the settings window load and listen to, the live subscription fed
// into the stores, the waterfall, the meters and the audio, the reloads after a
// notice or a reconnect, and store_sync between the two desktop windows.
import type { PageAudio, WindowRole } from './audio';
import { errorText } from './errors';
import { SYNCED_FIELDS, type AppState, type AppStore, type SyncedField } from './store';
import type { Transport, Unsubscribe } from './transport';
import type { AppConfig, EngineEvent, FrameEvent, PresetList, RadioStateEntry, WaterfallEvent } from './types';

export const FLUSH_DELAY_MS = 50;
export const UPDATE_CHECK_DELAY_MS = 5000;

/** The window events store_sync travels on (the shell bridge on the desktop). */
export interface WindowEvents {
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
}

/**
 * Receivers of the live data that bypass or accompany the store. The waterfall and
 * the signal meters register here when they are built; until then the data is dropped.
 */
export interface LiveHooks {
  waterfall: ((ev: WaterfallEvent) => void) | null;
  meterSpectrum: ((ev: WaterfallEvent) => void) | null;
  meterFrame: ((ev: FrameEvent) => void) | null;
  /** The automatic update check of the update screen (manual = false). */
  autoUpdateCheck: (() => void) | null;
}

export function createLiveHooks(): LiveHooks {
  return { waterfall: null, meterSpectrum: null, meterFrame: null, autoUpdateCheck: null };
}

export interface FrontEndDeps {
  transport: Transport;
  store: AppStore;
  audio: Pick<PageAudio, 'deliverAudio' | 'initAudioRouting'>;
  windowEvents: WindowEvents;
  hooks?: LiveHooks;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (id: unknown) => void;
  log?: (text: string, err?: unknown) => void;
  reloadPage?: () => void;
}

export type StoreSyncMessage =
  | { from: WindowRole; request: true }
  | { from: WindowRole; state: Partial<Pick<AppState, SyncedField>> };

/** "settings" in the desktop window of that label, else "main" (also in a browser). */
export function windowRole(label: () => string | undefined): WindowRole {
  try {
    return label() === 'settings' ? 'settings' : 'main';
  } catch {
    return 'main';
  }
}

export class FrontEnd {
  readonly hooks: LiveHooks;
  private readonly d: FrontEndDeps;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (id: unknown) => void;
  private readonly log: (text: string, err?: unknown) => void;
  private subscription: Promise<void> | null = null;
  private queue: EngineEvent[] = [];
  private flushPending = false;
  private generation = 0;
  private knownVersion: string | null = null;
  private mainStarted = false;
  private settingsStarted = false;

  constructor(deps: FrontEndDeps) {
    this.d = deps;
    this.hooks = deps.hooks ?? createLiveHooks();
    this.setTimer = deps.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
    this.clearTimer = deps.clearTimeout ?? ((id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>));
    this.log = deps.log ?? ((text, err) => console.error(text, err));
  }

  // ---- the live subscription ----

  startSubscription(): Promise<void> {
    if (!this.subscription) {
      this.subscription = this.d.transport
        .subscribe((ev) => this.onEngineEvent(ev))
        .then(
          () => undefined,
          (e) => {
            this.log('subscribe に失敗', e);
            this.subscription = null;
          },
        );
    }
    return this.subscription;
  }

  private onEngineEvent(ev: EngineEvent): void {
    switch (ev.type) {
      case 'waterfall':
        this.hooks.meterSpectrum?.(ev);
        this.hooks.waterfall?.(ev);
        return;
      case 'audio':
        this.d.audio.deliverAudio(ev);
        return;
      case 'frame':
        this.hooks.meterFrame?.(ev);
        break;
      default:
        break;
    }
    this.queue.push(ev);
    if (!this.flushPending) {
      this.flushPending = true;
      this.setTimer(() => this.flush(), FLUSH_DELAY_MS);
    }
  }

  private flush(): void {
    this.flushPending = false;
    const batch = this.queue;
    this.queue = [];
    this.d.store.getState().onEvents(batch);
  }

  // ---- reloads ----

  async reloadConfig(): Promise<void> {
    const gen = ++this.generation;
    const config = await this.d.transport.loadConfig();
    if (gen !== this.generation) return;
    const s = this.d.store.getState();
    if (s.screen === 'settings' && s.settingsDirty) {
      s.setExternalConfig(config);
      return;
    }
    s.setExternalConfig(null);
    s.setConfig(config);
  }

  async reloadPresets(): Promise<void> {
    try {
      const list = await this.d.transport.presets();
      this.d.store.getState().setPresets(list.presets);
    } catch (e) {
      this.log('プリセットの読み直しに失敗', e);
    }
  }

  // ---- store_sync between the desktop windows ----

  /** Starts store_sync for this window; resolves with the function that stops it. */
  async startStoreSync(role: WindowRole): Promise<Unsubscribe> {
    const { store, windowEvents } = this.d;
    let applying = false;
    const send = (msg: StoreSyncMessage) => {
      windowEvents.emit('store_sync', msg).catch((e) => this.log('ウィンドウ間の同期に失敗', e));
    };
    try {
      const unlisten = await windowEvents.listen('store_sync', (payload) => {
        const msg = payload as { from?: unknown; request?: unknown; state?: Record<string, unknown> } | null;
        if (!msg || typeof msg !== 'object' || msg.from === role) return;
        if (msg.request) {
          if (role === 'main') {
            const s = store.getState();
            const state: Record<string, unknown> = {};
            for (const f of SYNCED_FIELDS) state[f] = s[f];
            send({ from: 'main', state });
          }
          return;
        }
        if (!msg.state || typeof msg.state !== 'object') return;
        const change: Record<string, unknown> = {};
        for (const f of SYNCED_FIELDS) if (f in msg.state) change[f] = msg.state[f];
        if (role === 'settings' && 'config' in change && store.getState().settingsDirty) {
          change.externalConfig = change.config;
          delete change.config;
        }
        applying = true;
        try {
          store.setState(change as Partial<AppState>);
        } finally {
          applying = false;
        }
      });
      const unwatch = store.subscribe((now, prev) => {
        if (applying) return;
        const state: Record<string, unknown> = {};
        let any = false;
        for (const f of SYNCED_FIELDS) {
          if (now[f] !== prev[f]) {
            state[f] = now[f];
            any = true;
          }
        }
        if (any) send({ from: role, state });
      });
      if (role === 'settings') send({ from: 'settings', request: true });
      return () => {
        unlisten();
        unwatch();
      };
    } catch (e) {
      this.log('ウィンドウ間の同期に失敗', e);
      return () => {};
    }
  }

  // ---- the main window and every browser page ----

  /**
   * Runs the main root's start-up. The one-time loads happen on the first call only;
   * the listeners and the delayed update check belong to the call and are removed by
   * the returned function (a root that goes away and comes back registers them again).
   */
  startMain(): Unsubscribe {
    const { transport, store } = this.d;
    if (!this.mainStarted) {
      this.mainStarted = true;
      void this.initialLoads();
    }
    let updateTimer: unknown = null;
    if (!transport.mobile) {
      updateTimer = this.setTimer(() => {
        updateTimer = null;
        this.hooks.autoUpdateCheck?.();
      }, UPDATE_CHECK_DELAY_MS);
    }
    const offReconnect = transport.onReconnect(() => {
      transport.serverInfo().then(
        (info) => {
          if (this.knownVersion === null) this.knownVersion = info.version;
          else if (info.version !== this.knownVersion) this.reloadPage();
        },
        () => {},
      );
      transport.states().then(
        (list) => store.getState().replaceStatuses(list),
        (e) => this.log('状態の読み直しに失敗', e),
      );
      this.reloadConfig().catch((e) => this.log('設定の読み直しに失敗', e));
      void this.reloadPresets();
    });
    let gone = false;
    let offNotice: Unsubscribe | null = null;
    transport
      .onNotice((name) => {
        if (name === 'presets_changed') void this.reloadPresets();
        else this.reloadConfig().catch((e) => this.log('設定の読み直しに失敗', e));
      })
      .then(
        (off) => {
          if (gone) off();
          else offNotice = off;
        },
        (e) => this.log('通知の購読に失敗', e),
      );
    return () => {
      gone = true;
      if (updateTimer !== null) this.clearTimer(updateTimer);
      offReconnect();
      offNotice?.();
    };
  }

  private reloadPage(): void {
    (this.d.reloadPage ?? (() => globalThis.location.reload()))();
  }

  private async initialLoads(): Promise<void> {
    const { transport, store } = this.d;
    transport.listDevices().then(
      (list) => store.getState().setDevices(list),
      (e) => this.log('デバイスの列挙に失敗', e),
    );
    const presets: Promise<PresetList> = transport.presets().catch((e) => {
      store.getState().toast(`プリセットの読み込みに失敗: ${errorText(e)}。アプリを再起動してください`);
      return { presets: [], skipped: [] };
    });
    const loaded = Promise.all([presets, transport.loadConfig(), transport.states()]).then(
      ([list, config, states]: [PresetList, AppConfig, RadioStateEntry[]]) => {
        const s = store.getState();
        s.setPresets(list.presets);
        s.setConfig(config);
        s.initStatuses(states);
        if (config.radios.length === 0) void s.openSettings();
        for (const skip of list.skipped ?? []) s.toast(`自分用のプリセット ${skip.file} を読めませんでした: ${skip.reason}`);
      },
      (e) => this.log('初期化に失敗', e),
    );
    void this.d.audio.initAudioRouting('main');
    void this.startSubscription();
    if (!transport.native) {
      transport.serverInfo().then(
        (info) => {
          if (this.knownVersion === null) this.knownVersion = info.version;
        },
        () => {},
      );
    }
    await loaded;
  }

  // ---- the settings window ----

  /** The settings window's own start-up (store_sync is started by its root). */
  startSettings(): void {
    if (this.settingsStarted) return;
    this.settingsStarted = true;
    const { transport, store } = this.d;
    void this.d.audio.initAudioRouting('settings');
    transport.listDevices().then(
      (list) => store.getState().setDevices(list),
      (e) => this.log('デバイスの列挙に失敗', e),
    );
  }
}
