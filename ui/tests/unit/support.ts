// Fakes shared by the unit tests: a manual clock with timers, a fake WebSocket, a
// fake fetch, a fake shell bridge and a fake Web Audio context.
import type { SocketLike } from '../../core/events';
import type { ZyrShell } from '../../core/bridge';

export class FakeClock {
  now = 0;
  private seq = 0;
  private timers = new Map<number, { at: number; fn: () => void; order: number }>();
  setTimeout = (fn: () => void, ms: number): number => {
    const id = ++this.seq;
    this.timers.set(id, { at: this.now + Math.max(0, ms), fn, order: id });
    return id;
  };
  clearTimeout = (id: unknown): void => {
    this.timers.delete(id as number);
  };
  pending(): number[] {
    return [...this.timers.values()].map((t) => t.at - this.now).sort((a, b) => a - b);
  }
  /** Runs every timer due up to now + ms, in time order. */
  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      let next: [number, { at: number; fn: () => void; order: number }] | undefined;
      for (const e of this.timers) {
        if (e[1].at <= end && (!next || e[1].at < next[1].at || (e[1].at === next[1].at && e[1].order < next[1].order))) next = e;
      }
      if (!next) break;
      this.timers.delete(next[0]);
      this.now = next[1].at;
      next[1].fn();
    }
    this.now = end;
  }
}

export class FakeSocket implements SocketLike {
  static all: FakeSocket[] = [];
  binaryType = 'blob';
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  open() {
    this.onopen?.({});
  }
  message(data: unknown) {
    this.onmessage?.({ data });
  }
  close() {
    this.onclose?.({});
  }
  static reset() {
    FakeSocket.all = [];
  }
  static last(): FakeSocket {
    return FakeSocket.all[FakeSocket.all.length - 1];
  }
}

export interface FetchCall {
  url: string;
  method?: string;
  headers?: Record<string, string>;
  body?: string;
}

export type FetchAnswer = { status: number; body?: unknown; bytes?: Uint8Array } | 'network-error';

export function fakeFetch(answer: (call: FetchCall) => FetchAnswer) {
  const calls: FetchCall[] = [];
  let bodyReads = 0;
  const fetch = async (url: string, init?: { method?: string; headers?: Record<string, string>; body?: string }) => {
    const call = { url, ...init };
    calls.push(call);
    const a = answer(call);
    if (a === 'network-error') throw new TypeError('Failed to fetch');
    return {
      status: a.status,
      json: async () => {
        bodyReads++;
        return a.body;
      },
      arrayBuffer: async () => {
        bodyReads++;
        const b = a.bytes ?? new Uint8Array(0);
        return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength) as ArrayBuffer;
      },
    };
  };
  return { fetch, calls, bodyReads: () => bodyReads };
}

export interface ShellCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** A shell bridge of the real shape; commands answer from the handler. */
export function fakeShell(handler: (cmd: string, args: Record<string, unknown>) => unknown, label = 'main') {
  const calls: ShellCall[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const emitted: { event: string; payload: unknown }[] = [];
  let channelSeq = 0;
  const shell: ZyrShell = {
    label,
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      return handler(cmd, args);
    },
    channel: (onmessage) => {
      const id = ++channelSeq;
      const ch = { id, onmessage, toJSON: () => `__CHANNEL__:${id}` };
      return ch;
    },
    listen: async (event, handler2) => {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler2);
      return () => {
        set!.delete(handler2);
      };
    },
    emit: async (event, payload) => {
      emitted.push({ event, payload });
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    ask: async () => true,
    message: async () => {},
    relaunch: async () => {},
    exit: async () => {},
    onFileDrag: async () => () => {},
  };
  const fire = (event: string, payload?: unknown) => {
    for (const h of listeners.get(event) ?? []) h(payload);
  };
  return { shell, calls, emitted, fire, listenerCount: (e: string) => listeners.get(e)?.size ?? 0 };
}

export function installShell(shell: ZyrShell | undefined) {
  (globalThis as { window?: unknown }).window = shell ? { __ZYR_SHELL__: shell } : undefined;
}

// ---- Web Audio ----

export class FakeParam {
  constructor(public value = 0) {}
}

export class FakeNode {
  connections: FakeNode[] = [];
  disconnects = 0;
  constructor(readonly kind: string) {}
  connect(t: FakeNode) {
    this.connections.push(t);
    return t;
  }
  disconnect() {
    this.connections = [];
    this.disconnects++;
  }
}

export class FakeGain extends FakeNode {
  gain = new FakeParam(1);
  constructor() {
    super('gain');
  }
}

export class FakePanner extends FakeNode {
  pan = new FakeParam(0);
  constructor() {
    super('panner');
  }
}

export class FakeCompressor extends FakeNode {
  threshold = new FakeParam(-24);
  knee = new FakeParam(30);
  ratio = new FakeParam(12);
  constructor() {
    super('compressor');
  }
}

export class FakeBuffer {
  readonly data: Float32Array;
  constructor(readonly length: number, readonly sampleRate: number) {
    this.data = new Float32Array(length);
  }
  get duration() {
    return this.length / this.sampleRate;
  }
  getChannelData() {
    return this.data;
  }
}

export class FakeSource extends FakeNode {
  buffer: FakeBuffer | null = null;
  onended: (() => void) | null = null;
  startedAt: number | null = null;
  stopped = false;
  constructor(readonly ctx: FakeAudioContext) {
    super('source');
  }
  start(when: number) {
    this.startedAt = when;
    this.ctx.started.push(this);
  }
  stop() {
    this.stopped = true;
  }
}

export class FakeAudioContext {
  static created: FakeAudioContext[] = [];
  state: 'running' | 'suspended' | 'closed' = 'running';
  currentTime = 0;
  destination: FakeNode & { channelCount: number; maxChannelCount: number };
  started: FakeSource[] = [];
  gains: FakeGain[] = [];
  panners: FakePanner[] = [];
  compressors: FakeCompressor[] = [];
  resumes = 0;
  suspends = 0;
  constructor(channels = 2) {
    this.destination = Object.assign(new FakeNode('destination'), { channelCount: 2, maxChannelCount: channels });
    FakeAudioContext.created.push(this);
  }
  createGain() {
    const g = new FakeGain();
    this.gains.push(g);
    return g;
  }
  createStereoPanner() {
    const p = new FakePanner();
    this.panners.push(p);
    return p;
  }
  createDynamicsCompressor() {
    const c = new FakeCompressor();
    this.compressors.push(c);
    return c;
  }
  createBuffer(_channels: number, length: number, rate: number) {
    return new FakeBuffer(length, rate);
  }
  createBufferSource() {
    return new FakeSource(this);
  }
  async resume() {
    this.resumes++;
    this.state = 'running';
  }
  async suspend() {
    this.suspends++;
    this.state = 'suspended';
  }
  async close() {
    this.state = 'closed';
  }
}

export class MemoryStorage {
  map = new Map<string, string>();
  constructor(init: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(init)) this.map.set(k, v);
  }
  getItem(k: string) {
    return this.map.has(k) ? this.map.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) await new Promise<void>((r) => setImmediate(r));
}
