// Live and call-player audio of the page: the Web Audio graph (8000 Hz PCM, one buffer
// source per event, 50 ms lead), the user's stored audio preferences, which radio a
// channel is heard from, and the desktop output-device routing with its fallback to
// the page's own audio and its mirroring between the two windows.
import { errorText } from './errors';
import type { Transport } from './transport';
import type { AudioDevice, AudioEvent, Pan, TrackMix } from './types';

export const PCM_RATE = 8000;
export const LEAD_S = 0.05;
export const OWNER_HOLD_MS = 3000;
export const CALL_TRACK = '__call__';
/** How long the context goes on running with nothing to play before it is suspended. */
export const IDLE_SUSPEND_MS = 2000;

export const KEY_MUTED = 'zyr.audio.muted';
export const KEY_SEL = 'zyr.audio.sel';
export const KEY_VOLUME = 'zyr.audio.volume';
export const KEY_TRACKS = 'zyr.audio.tracks';
export const KEY_DEVICE = 'zyr.audio.device';
export const KEY_PRIORITY = 'zyr.audio.priority';

// ---- the parts of Web Audio this module uses ----

export interface AudioParamLike {
  value: number;
}
export interface AudioNodeLike {
  connect(target: AudioNodeLike): unknown;
  disconnect(): void;
}
export interface GainNodeLike extends AudioNodeLike {
  gain: AudioParamLike;
}
export interface PannerNodeLike extends AudioNodeLike {
  pan: AudioParamLike;
}
export interface CompressorNodeLike extends AudioNodeLike {
  threshold: AudioParamLike;
  knee: AudioParamLike;
  ratio: AudioParamLike;
}
export interface AudioBufferLike {
  readonly duration: number;
  getChannelData(channel: number): Float32Array;
}
export interface BufferSourceLike extends AudioNodeLike {
  buffer: AudioBufferLike | null;
  onended: (() => void) | null;
  start(when: number): void;
  stop(): void;
}
export interface AudioContextLike {
  readonly state: string;
  readonly currentTime: number;
  readonly destination: AudioNodeLike & { channelCount: number; maxChannelCount?: number };
  createGain(): GainNodeLike;
  createStereoPanner(): PannerNodeLike;
  createDynamicsCompressor(): CompressorNodeLike;
  createBuffer(channels: number, length: number, rate: number): AudioBufferLike;
  createBufferSource(): BufferSourceLike;
  resume(): Promise<void>;
  suspend(): Promise<void>;
  close(): Promise<void>;
}

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** A context at 8000 Hz where the browser allows it, else at its own rate. */
export function createBrowserContext(): AudioContextLike {
  const Ctor = (globalThis as unknown as { AudioContext: new (o?: { sampleRate?: number }) => AudioContextLike })
    .AudioContext;
  try {
    return new Ctor({ sampleRate: PCM_RATE });
  } catch {
    return new Ctor();
  }
}

function pageStorage(): StorageLike | null {
  try {
    return (globalThis as unknown as { localStorage?: StorageLike }).localStorage ?? null;
  } catch {
    return null;
  }
}

// ---- preferences ----

export interface TrackPrefs {
  muted: boolean;
  volume: number;
  pan: Pan;
}

export const DEFAULT_TRACK: TrackPrefs = { muted: false, volume: 1, pan: 'both' };

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));
const PANS: readonly string[] = ['left', 'both', 'right'];

function sanitizeVolume(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? clamp01(v) : 1;
}

function sanitizeTrack(v: Record<string, unknown>): TrackPrefs {
  return {
    muted: v.muted === true,
    volume: sanitizeVolume(v.volume),
    pan: typeof v.pan === 'string' && PANS.includes(v.pan) ? (v.pan as Pan) : 'both',
  };
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export interface StoredAudio {
  muted: boolean;
  volume: number;
  tracks: Record<string, TrackPrefs>;
  device: AudioDevice | null;
  priority: boolean;
}

/** Reads the stored preferences; anything unreadable counts as absent. */
export function readStoredAudio(storage: StorageLike | null): StoredAudio {
  const get = (key: string): string | null => {
    try {
      return storage ? storage.getItem(key) : null;
    } catch {
      return null;
    }
  };
  const mutedText = get(KEY_MUTED);
  const muted = mutedText !== null ? mutedText === '1' : get(KEY_SEL) === 'off';
  const volumeText = get(KEY_VOLUME);
  const volumeNumber = volumeText === null || volumeText.trim() === '' ? NaN : Number(volumeText);
  const volume = Number.isFinite(volumeNumber) ? clamp01(volumeNumber) : 1;
  const tracks: Record<string, TrackPrefs> = {};
  const tracksText = get(KEY_TRACKS);
  if (tracksText !== null) {
    try {
      const parsed: unknown = JSON.parse(tracksText);
      if (isPlainObject(parsed)) {
        for (const [id, v] of Object.entries(parsed)) if (isPlainObject(v)) tracks[id] = sanitizeTrack(v);
      }
    } catch {
      // not JSON: no preferences
    }
  }
  let device: AudioDevice | null = null;
  const deviceText = get(KEY_DEVICE);
  if (deviceText !== null) {
    try {
      const d: unknown = JSON.parse(deviceText);
      if (isPlainObject(d) && typeof d.id === 'string' && d.id !== '' && typeof d.name === 'string') {
        device = { id: d.id, name: d.name };
      }
    } catch {
      // ignored
    }
  }
  return { muted, volume, tracks, device, priority: get(KEY_PRIORITY) === '1' };
}

// ---- the engine ----

/** Where the PCM goes instead of the page's graph (the application's own mixer). */
export interface NativeSink {
  readonly webPlayback: boolean;
  push(track: string, pcm: ArrayLike<number>): void;
  gains(master: number, tracks: Record<string, TrackMix>): void;
  clear(): void;
  clearTrack(track: string): void;
}

const ignore = (p: Promise<unknown>) => {
  p.catch(() => {});
};

export function desktopSink(t: Transport): NativeSink {
  return {
    webPlayback: false,
    push: (track, pcm) => ignore(t.audioOutputPush(track, pcm)),
    gains: (master, tracks) => ignore(t.audioOutputGains(master, tracks)),
    clear: () => ignore(t.audioOutputClear()),
    clearTrack: (track) => ignore(t.audioOutputClearTrack(track)),
  };
}

/** A mobile shell plays live audio itself; only the call player uses the page. */
export function mobileSink(t: Transport): NativeSink {
  return {
    webPlayback: true,
    push: () => {},
    gains: (master, tracks) => ignore(t.audioOutputGains(master, tracks)),
    clear: () => ignore(t.audioOutputClear()),
    clearTrack: () => {},
  };
}

interface Track {
  gain: GainNodeLike;
  panner: PannerNodeLike;
  playAt: number;
  routedPan: Pan | null;
}

export interface AudioEngineOptions {
  createContext?: () => AudioContextLike;
  muted?: boolean;
  volume?: number;
  tracks?: Record<string, TrackPrefs>;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (id: unknown) => void;
}

export class AudioEngine {
  private ctx: AudioContextLike | null = null;
  private master: GainNodeLike | null = null;
  private readonly tracks = new Map<string, Track>();
  private readonly prefs = new Map<string, TrackPrefs>();
  private volume: number;
  private muted: boolean;
  private native: NativeSink | null = null;
  private readonly callSources = new Set<BufferSourceLike>();
  private readonly createContext: () => AudioContextLike;
  // A running context costs the page its audio thread even in silence: once nothing has
  // been scheduled for a while it is suspended, and the next sound wakes it. A context that
  // has run has been let play by the browser; one that never ran waits for a user action.
  private playing = 0;
  private ran = false;
  private idleTimer: unknown = null;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (id: unknown) => void;

  constructor(opts: AudioEngineOptions = {}) {
    this.createContext = opts.createContext ?? createBrowserContext;
    this.setTimer = opts.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
    this.clearTimer = opts.clearTimeout ?? ((id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>));
    this.muted = opts.muted ?? false;
    this.volume = clamp01(opts.volume ?? 1);
    for (const [id, p] of Object.entries(opts.tracks ?? {})) this.prefs.set(id, { ...p });
  }

  get context(): AudioContextLike | null {
    return this.ctx;
  }

  get sink(): NativeSink | null {
    return this.native;
  }

  trackPrefs(track: string): TrackPrefs {
    return { ...(this.prefs.get(track) ?? DEFAULT_TRACK) };
  }

  allTrackPrefs(): Record<string, TrackPrefs> {
    return Object.fromEntries([...this.prefs].map(([k, v]) => [k, { ...v }]));
  }

  private masterGain(): number {
    return this.muted ? 0 : this.volume;
  }

  private trackGain(track: string): number {
    const p = this.prefs.get(track) ?? DEFAULT_TRACK;
    return p.muted ? 0 : p.volume;
  }

  private ensureContext(): AudioContextLike {
    if (this.ctx && this.ctx.state !== 'closed') return this.ctx;
    const ctx = this.createContext();
    const master = ctx.createGain();
    master.gain.value = this.masterGain();
    const comp = ctx.createDynamicsCompressor();
    comp.threshold.value = -3;
    comp.knee.value = 0;
    comp.ratio.value = 20;
    master.connect(comp);
    comp.connect(ctx.destination);
    this.ctx = ctx;
    this.master = master;
    this.tracks.clear();
    this.playing = 0;
    this.ran = false;
    return ctx;
  }

  private closeContext(): void {
    const ctx = this.ctx;
    this.ctx = null;
    this.master = null;
    this.tracks.clear();
    this.callSources.clear();
    this.playing = 0;
    this.cancelIdle();
    if (ctx) ignore(ctx.close());
  }

  private cancelIdle(): void {
    if (this.idleTimer !== null) {
      this.clearTimer(this.idleTimer);
      this.idleTimer = null;
    }
  }

  /** Suspends the context once it has had nothing to play for a while. */
  private armIdle(): void {
    this.cancelIdle();
    if (this.playing > 0 || !this.ctx) return;
    const ctx = this.ctx;
    this.idleTimer = this.setTimer(() => {
      this.idleTimer = null;
      if (ctx !== this.ctx || this.playing > 0 || ctx.state !== 'running') return;
      this.ran = true;
      ignore(ctx.suspend());
    }, IDLE_SUSPEND_MS);
  }

  private outputChannels(ctx: AudioContextLike): number {
    const max = ctx.destination.maxChannelCount;
    return typeof max === 'number' && max > 0 ? max : ctx.destination.channelCount;
  }

  private route(name: string, t: Track, ctx: AudioContextLike): void {
    const pref = this.prefs.get(name) ?? DEFAULT_TRACK;
    const pan: Pan = this.outputChannels(ctx) < 2 ? 'both' : pref.pan;
    if (t.routedPan === pan) return;
    if (t.routedPan !== null) t.gain.disconnect();
    if (pan === 'both') {
      t.panner.pan.value = 0;
      t.gain.connect(this.master!);
    } else {
      t.panner.pan.value = pan === 'left' ? -1 : 1;
      t.gain.connect(t.panner);
    }
    t.routedPan = pan;
  }

  private ensureTrack(name: string, ctx: AudioContextLike): Track {
    let t = this.tracks.get(name);
    if (t) return t;
    const gain = ctx.createGain();
    gain.gain.value = this.trackGain(name);
    const panner = ctx.createStereoPanner();
    panner.connect(this.master!);
    t = { gain, panner, playAt: 0, routedPan: null };
    this.tracks.set(name, t);
    this.route(name, t, ctx);
    return t;
  }

  /**
   * Schedules one buffer; null when the context has not been let play yet and the buffer is
   * dropped. A context suspended for want of sound is woken and keeps the buffer, which
   * plays as soon as the context runs again.
   */
  private schedule(name: string, pcm: ArrayLike<number>, onEnded?: (src: BufferSourceLike) => void): BufferSourceLike | null {
    const ctx = this.ensureContext();
    if (ctx.state === 'running') this.ran = true;
    else if (ctx.state === 'suspended') {
      ignore(ctx.resume());
      if (!this.ran) return null;
    }
    this.cancelIdle();
    const t = this.ensureTrack(name, ctx);
    const buffer = ctx.createBuffer(1, pcm.length, PCM_RATE);
    const data = buffer.getChannelData(0);
    for (let i = 0; i < pcm.length; i++) data[i] = pcm[i] / 32768;
    const src = ctx.createBufferSource();
    src.buffer = buffer;
    src.connect(t.gain);
    const at = Math.max(t.playAt, ctx.currentTime + LEAD_S);
    this.playing++;
    src.onended = () => {
      onEnded?.(src);
      if (ctx !== this.ctx) return;
      this.playing--;
      this.armIdle();
    };
    src.start(at);
    t.playAt = at + buffer.duration;
    return src;
  }

  private sendGains(): void {
    if (!this.native) return;
    const tracks: Record<string, TrackMix> = {};
    for (const [name, p] of this.prefs) tracks[name] = { gain: p.muted ? 0 : p.volume, pan: p.pan };
    this.native.gains(this.masterGain(), tracks);
  }

  resume(): void {
    if (this.native) return;
    const ctx = this.ensureContext();
    if (ctx.state === 'suspended') ignore(ctx.resume());
    this.armIdle();
  }

  push(track: string, pcm: ArrayLike<number>): void {
    if (pcm.length === 0) return;
    if (this.native) this.native.push(track, pcm);
    else this.schedule(track, pcm);
  }

  pushPlayback(pcm: ArrayLike<number>): boolean {
    if (pcm.length === 0) return true;
    if (this.native && !this.native.webPlayback) {
      this.native.push(CALL_TRACK, pcm);
      return true;
    }
    const src = this.schedule(CALL_TRACK, pcm, (s) => this.callSources.delete(s));
    if (!src) return false;
    this.callSources.add(src);
    return true;
  }

  clearPlayback(): void {
    if (this.native && !this.native.webPlayback) {
      this.native.clearTrack(CALL_TRACK);
      return;
    }
    for (const src of this.callSources) {
      try {
        src.stop();
      } catch {
        // already ended
      }
    }
    this.callSources.clear();
    const t = this.tracks.get(CALL_TRACK);
    if (t) t.playAt = 0;
  }

  async resumePlayback(): Promise<void> {
    if (this.native && !this.native.webPlayback) return;
    const ctx = this.ensureContext();
    if (ctx.state === 'suspended') await ctx.resume();
    if (ctx.state === 'running') this.ran = true;
    this.armIdle();
  }

  setVolume(v: number): void {
    this.volume = sanitizeVolume(v);
    if (this.master) this.master.gain.value = this.masterGain();
    this.sendGains();
  }

  setMuted(m: boolean): void {
    this.muted = m;
    if (this.master) this.master.gain.value = this.masterGain();
    this.sendGains();
  }

  private updateTrack(track: string, change: Partial<TrackPrefs>): void {
    const next = { ...(this.prefs.get(track) ?? DEFAULT_TRACK), ...change };
    this.prefs.set(track, sanitizeTrack(next as unknown as Record<string, unknown>));
    const t = this.tracks.get(track);
    if (t && this.ctx) {
      t.gain.gain.value = this.trackGain(track);
      this.route(track, t, this.ctx);
    }
    this.sendGains();
  }

  setTrackVolume(track: string, v: number): void {
    this.updateTrack(track, { volume: v });
  }

  setTrackMuted(track: string, m: boolean): void {
    this.updateTrack(track, { muted: m });
  }

  setTrackPan(track: string, pan: Pan): void {
    this.updateTrack(track, { pan });
  }

  setTrackPrefs(track: string, prefs: TrackPrefs): void {
    this.updateTrack(track, prefs);
  }

  setNative(sink: NativeSink | null): void {
    if (sink === this.native) return;
    this.closeContext();
    this.native?.clear();
    this.native = sink;
    this.sendGains();
  }

  stop(): void {
    if (this.ctx && this.callSources.size > 0) {
      for (const [name, t] of [...this.tracks]) {
        if (name === CALL_TRACK) continue;
        t.gain.disconnect();
        t.panner.disconnect();
        this.tracks.delete(name);
      }
    } else {
      this.closeContext();
    }
    this.native?.clear();
  }
}

// ---- page-wide preferences, channel ownership and output routing ----

export interface SoundingChannel {
  channelId: string;
  radioId: string;
  lastAt: number;
}

export interface OutputState {
  selected: AudioDevice | null;
  fallback: string | null;
}

export type WindowRole = 'main' | 'settings';

export interface AudioDeps {
  transport: Transport;
  createContext?: () => AudioContextLike;
  storage?: StorageLike | null;
  now?: () => number;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (id: unknown) => void;
  log?: (text: string, err?: unknown) => void;
}

type SyncMessage = { from?: unknown; request?: unknown; state?: Partial<OutputState> };

/** The page's audio: the engine plus everything around it. */
export class PageAudio {
  readonly engine: AudioEngine;
  private readonly t: Transport;
  private readonly storage: StorageLike | null;
  private readonly now: () => number;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly log: (text: string, err?: unknown) => void;
  private readonly listeners = new Set<() => void>();
  private readonly owners = new Map<string, { radioId: string; lastAt: number }>();
  private expiry: unknown = null;
  private soundingKey = '';
  private muted: boolean;
  private volume: number;
  private priority: boolean;
  private selected: AudioDevice | null;
  private fallback: string | null = null;
  private role: WindowRole | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private routing: Promise<void> | null = null;

  constructor(deps: AudioDeps) {
    this.t = deps.transport;
    this.storage = deps.storage === undefined ? pageStorage() : deps.storage;
    this.now = deps.now ?? (() => Date.now());
    this.setTimer = deps.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
    this.log = deps.log ?? ((text, err) => console.error(text, err));
    const stored = readStoredAudio(this.storage);
    this.muted = stored.muted;
    this.volume = stored.volume;
    this.priority = stored.priority;
    this.selected = stored.device;
    this.engine = new AudioEngine({
      createContext: deps.createContext,
      muted: stored.muted,
      volume: stored.volume,
      tracks: stored.tracks,
      setTimeout: deps.setTimeout,
      clearTimeout: deps.clearTimeout,
    });
  }

  private store(key: string, value: string | null): void {
    try {
      if (!this.storage) return;
      if (value === null) this.storage.removeItem(key);
      else this.storage.setItem(key, value);
    } catch {
      // storage refused: the setting lives for this page only
    }
  }

  private notify(): void {
    for (const l of [...this.listeners]) l();
  }

  onAudioPrefsChanged(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  masterMuted(): boolean {
    return this.muted;
  }

  setMasterMuted(m: boolean): void {
    this.muted = m;
    this.engine.setMuted(m);
    this.store(KEY_MUTED, m ? '1' : '0');
    this.notify();
  }

  masterVolume(): number {
    return this.volume;
  }

  setMasterVolume(v: number): void {
    this.volume = sanitizeVolume(v);
    this.engine.setVolume(this.volume);
    this.store(KEY_VOLUME, String(this.volume));
    this.notify();
  }

  audioPriority(): boolean {
    return this.priority;
  }

  setAudioPriority(on: boolean): void {
    this.priority = on;
    this.store(KEY_PRIORITY, on ? '1' : '0');
    ignore(this.t.audioPriority(on));
    this.notify();
  }

  trackPrefs(channelId: string): TrackPrefs {
    return this.engine.trackPrefs(channelId);
  }

  setTrackPrefs(channelId: string, partial: Partial<TrackPrefs>): void {
    const merged = { ...this.engine.trackPrefs(channelId), ...partial };
    this.engine.setTrackPrefs(channelId, sanitizeTrack(merged as unknown as Record<string, unknown>));
    this.store(KEY_TRACKS, JSON.stringify(this.engine.allTrackPrefs()));
    this.notify();
  }

  soundingChannels(): SoundingChannel[] {
    const now = this.now();
    const out: SoundingChannel[] = [];
    for (const [channelId, o] of this.owners) {
      if (now - o.lastAt < OWNER_HOLD_MS) out.push({ channelId, radioId: o.radioId, lastAt: o.lastAt });
    }
    return out.sort((a, b) => (a.channelId < b.channelId ? -1 : a.channelId > b.channelId ? 1 : 0));
  }

  /** Notifies only when the set of sounding channels or their radios changed. */
  private recomputeSounding(): void {
    const key = this.soundingChannels()
      .map((s) => `${s.channelId}\u0000${s.radioId}`)
      .join('\u0001');
    if (key !== this.soundingKey) {
      this.soundingKey = key;
      this.notify();
    }
  }

  private armExpiry(): void {
    if (this.expiry !== null || this.owners.size === 0) return;
    let earliest = Infinity;
    for (const o of this.owners.values()) earliest = Math.min(earliest, o.lastAt);
    const wait = Math.max(1, earliest + OWNER_HOLD_MS - this.now());
    this.expiry = this.setTimer(() => {
      this.expiry = null;
      const now = this.now();
      for (const [ch, o] of [...this.owners]) if (now - o.lastAt >= OWNER_HOLD_MS) this.owners.delete(ch);
      this.recomputeSounding();
      this.armExpiry();
    }, wait);
  }

  deliverAudio(ev: AudioEvent): void {
    if (!ev.pcm || ev.pcm.length === 0) return;
    const now = this.now();
    const owner = this.owners.get(ev.channel_id);
    if (owner && owner.radioId !== ev.radio_id && now - owner.lastAt < OWNER_HOLD_MS) return;
    this.owners.set(ev.channel_id, { radioId: ev.radio_id, lastAt: now });
    this.recomputeSounding();
    this.armExpiry();
    this.engine.push(ev.channel_id, ev.pcm);
  }

  outputState(): OutputState {
    return { selected: this.selected, fallback: this.fallback };
  }

  private setNativeRouting(on: boolean): void {
    if (this.role !== 'main') return;
    if (!on) this.engine.setNative(null);
    else if (this.t.mobile) this.engine.setNative(mobileSink(this.t));
    else if (!(this.engine.sink && !this.engine.sink.webPlayback)) this.engine.setNative(desktopSink(this.t));
  }

  private publish(): void {
    this.notify();
    ignore(this.t.audioOutputSync({ from: this.role ?? 'main', state: this.outputState() }));
  }

  private fallBack(message: string): void {
    this.setNativeRouting(false);
    this.fallback = message;
    this.publish();
  }

  private enqueue<T>(op: () => Promise<T>): Promise<T> {
    const run = this.queue.then(op, op);
    this.queue = run.catch(() => {});
    return run;
  }

  selectOutputDevice(device: AudioDevice | null): Promise<void> {
    return this.enqueue(async () => {
      if (device === null) {
        this.setNativeRouting(false);
        try {
          await this.t.audioOutputSelect(null);
        } catch {
          // the system default needs no device
        }
        this.store(KEY_DEVICE, null);
        this.selected = null;
        this.fallback = null;
        this.publish();
        return;
      }
      try {
        await this.t.audioOutputSelect(device.id);
      } catch (e) {
        if (this.selected !== null && this.fallback === null) this.fallBack(errorText(e));
        throw e;
      }
      this.setNativeRouting(true);
      this.store(KEY_DEVICE, JSON.stringify({ id: device.id, name: device.name }));
      this.selected = { id: device.id, name: device.name };
      this.fallback = null;
      this.publish();
    });
  }

  initAudioRouting(role: WindowRole): Promise<void> {
    if (!this.routing) this.routing = this.startRouting(role);
    return this.routing;
  }

  private async startRouting(role: WindowRole): Promise<void> {
    this.role = role;
    if (this.t.mobile && role === 'main') this.setNativeRouting(true);
    try {
      await this.t.onAudioOutputSync((payload) => this.onSync(payload as SyncMessage));
    } catch (e) {
      this.log('audio_output_sync の購読に失敗', e);
    }
    if (role === 'settings') {
      ignore(this.t.audioOutputSync({ from: 'settings', request: true }));
      return;
    }
    if (this.t.mobile) {
      try {
        await this.t.onAudioNoisy(() => this.setMasterMuted(true));
      } catch (e) {
        this.log('audio_noisy の購読に失敗', e);
      }
      ignore(this.t.audioPriority(this.priority));
      return;
    }
    try {
      await this.t.onAudioOutputLost((message) => {
        if (this.selected) this.fallBack(typeof message === 'string' ? message : errorText(message));
      });
    } catch (e) {
      this.log('audio_output_lost の購読に失敗', e);
    }
    await this.enqueue(async () => {
      if (!this.selected) return;
      try {
        await this.t.audioOutputSelect(this.selected.id);
      } catch (e) {
        this.fallBack(errorText(e));
        return;
      }
      this.setNativeRouting(true);
      this.fallback = null;
      this.notify();
    });
  }

  private onSync(msg: SyncMessage): void {
    if (!msg || typeof msg !== 'object' || msg.from === this.role) return;
    if (msg.request) {
      if (this.role === 'main') ignore(this.t.audioOutputSync({ from: 'main', state: this.outputState() }));
      return;
    }
    if (msg.state && typeof msg.state === 'object') {
      this.selected = msg.state.selected ?? null;
      this.fallback = msg.state.fallback ?? null;
      this.setNativeRouting(this.selected !== null && this.fallback === null);
      this.notify();
    }
  }
}
