// The live stream of a browser page: the WebSocket /api/events with its reconnect
// back-off, the connection flag behind the "cannot reach the server" banner, and the
// decoding of the little-endian binary audio and waterfall frames.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { AudioEvent, EngineEvent, NoticeName, VoiceComponentStatus, WaterfallEvent } from './types';

export interface ConnectionState {
  connected: boolean;
}

export type ConnectionStore = StoreApi<ConnectionState>;

export function createConnectionStore(): ConnectionStore {
  return createStore<ConnectionState>(() => ({ connected: true }));
}

/** The page's one connection flag; only the browser transport changes it. */
export const connectionStore: ConnectionStore = createConnectionStore();

export const FIRST_RECONNECT_DELAY_MS = 1000;
export const MAX_RECONNECT_DELAY_MS = 30000;
export const CONNECT_GRACE_MS = 3000;

const utf8 = new TextDecoder('utf-8');

/** Decodes one binary frame (kind 1 audio, kind 2 waterfall); undefined when malformed. */
export function decodeBinaryFrame(bytes: ArrayBuffer | ArrayBufferView): AudioEvent | WaterfallEvent | undefined {
  const view = bytes instanceof ArrayBuffer
    ? new DataView(bytes)
    : new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const end = view.byteLength;
  let at = 0;
  const need = (n: number) => at + n <= end;
  const u64 = (): number | undefined => {
    if (!need(8)) return undefined;
    const v = Number(view.getBigUint64(at, true));
    at += 8;
    return v;
  };
  const str = (): string | undefined => {
    if (!need(2)) return undefined;
    const len = view.getUint16(at, true);
    at += 2;
    if (!need(len)) return undefined;
    const s = utf8.decode(new Uint8Array(view.buffer, view.byteOffset + at, len));
    at += len;
    return s;
  };
  if (!need(1)) return undefined;
  const kind = view.getUint8(at);
  at += 1;
  if (kind === 1) {
    const seq = u64();
    if (seq === undefined) return undefined;
    const radio_id = str();
    if (radio_id === undefined) return undefined;
    const channel_id = str();
    if (channel_id === undefined) return undefined;
    const rest = end - at;
    if (rest % 2 !== 0) return undefined;
    const pcm = new Array<number>(rest / 2);
    for (let i = 0; i < pcm.length; i++) pcm[i] = view.getInt16(at + 2 * i, true);
    return { type: 'audio', radio_id, channel_id, seq, pcm };
  }
  if (kind === 2) {
    const seq = u64();
    if (seq === undefined) return undefined;
    const center_hz = u64();
    if (center_hz === undefined) return undefined;
    if (!need(4)) return undefined;
    const span_hz = view.getUint32(at, true);
    at += 4;
    const radio_id = str();
    if (radio_id === undefined) return undefined;
    const rest = end - at;
    if (rest % 4 !== 0) return undefined;
    const bins = new Array<number>(rest / 4);
    for (let i = 0; i < bins.length; i++) bins[i] = view.getFloat32(at + 4 * i, true);
    return { type: 'waterfall', radio_id, seq, center_hz, span_hz, bins };
  }
  return undefined;
}

/** What the stream needs of a WebSocket; the browser's own satisfies it. */
export interface SocketLike {
  binaryType: string;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
}

export type SocketConstructor = new (url: string) => SocketLike;

export interface EventStreamOptions {
  WebSocket?: SocketConstructor;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (id: unknown) => void;
  /** The page's location (scheme and host); the stream always connects to its origin. */
  location?: { protocol: string; host: string };
  connection?: ConnectionStore;
}

type Listener<T> = (value: T) => void;

export class EventStream {
  readonly engineListeners = new Set<Listener<EngineEvent>>();
  readonly noticeListeners = new Set<Listener<NoticeName>>();
  readonly voiceListeners = new Set<Listener<VoiceComponentStatus>>();
  readonly reconnectListeners = new Set<() => void>();

  private socket: SocketLike | null = null;
  private started = false;
  private opens = 0;
  private nextDelay = FIRST_RECONNECT_DELAY_MS;
  private grace: unknown = null;
  private readonly opts: Required<Omit<EventStreamOptions, 'location' | 'WebSocket'>> &
    Pick<EventStreamOptions, 'location' | 'WebSocket'>;

  constructor(opts: EventStreamOptions = {}) {
    this.opts = {
      WebSocket: opts.WebSocket,
      setTimeout: opts.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms)),
      clearTimeout: opts.clearTimeout ?? ((id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>)),
      location: opts.location,
      connection: opts.connection ?? connectionStore,
    };
  }

  /** Opens the stream on the first subscription of any kind; later calls do nothing. */
  start(): void {
    if (this.started) return;
    this.started = true;
    this.grace = this.opts.setTimeout(() => {
      this.grace = null;
      if (this.opens === 0) this.setConnected(false);
    }, CONNECT_GRACE_MS);
    this.connect();
  }

  private setConnected(connected: boolean): void {
    if (this.opts.connection.getState().connected !== connected) this.opts.connection.setState({ connected });
  }

  private clearGrace(): void {
    if (this.grace !== null) {
      this.opts.clearTimeout(this.grace);
      this.grace = null;
    }
  }

  private connect(): void {
    const loc = this.opts.location ?? globalThis.location;
    const url = `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}/api/events`;
    const Ctor = this.opts.WebSocket ?? (globalThis.WebSocket as unknown as SocketConstructor);
    let ws: SocketLike;
    try {
      ws = new Ctor(url);
    } catch {
      this.retryLater();
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.socket = ws;
    ws.onopen = () => {
      if (this.socket !== ws) return;
      this.clearGrace();
      this.nextDelay = FIRST_RECONNECT_DELAY_MS;
      this.opens += 1;
      this.setConnected(true);
      if (this.opens >= 2) for (const cb of [...this.reconnectListeners]) cb();
    };
    ws.onmessage = (ev) => {
      if (this.socket !== ws) return;
      this.route(ev.data);
    };
    ws.onclose = () => {
      if (this.socket !== ws) return;
      this.socket = null;
      this.retryLater();
    };
  }

  private retryLater(): void {
    // A page that has never connected keeps its grace period: the banner appears only
    // once the first connection has taken longer than that, not on a quick refusal.
    if (this.opens > 0 || this.grace === null) {
      this.clearGrace();
      this.setConnected(false);
    }
    const wait = this.nextDelay;
    this.nextDelay = Math.min(this.nextDelay * 2, MAX_RECONNECT_DELAY_MS);
    this.opts.setTimeout(() => this.connect(), wait);
  }

  private route(data: unknown): void {
    if (typeof data === 'string') {
      let msg: unknown;
      try {
        msg = JSON.parse(data);
      } catch {
        return;
      }
      if (typeof msg !== 'object' || msg === null || Array.isArray(msg)) return;
      const obj = msg as { type?: unknown; status?: unknown };
      if (obj.type === 'voice_component_changed') {
        for (const cb of [...this.voiceListeners]) cb(obj.status as VoiceComponentStatus);
      } else if (obj.type === 'config_changed' || obj.type === 'presets_changed') {
        for (const cb of [...this.noticeListeners]) cb(obj.type);
      } else {
        for (const cb of [...this.engineListeners]) cb(obj as EngineEvent);
      }
      return;
    }
    if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) {
      const ev = decodeBinaryFrame(data as ArrayBuffer | ArrayBufferView);
      if (ev) for (const cb of [...this.engineListeners]) cb(ev);
    }
  }
}
