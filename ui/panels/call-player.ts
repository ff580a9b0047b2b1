// The one player of recorded calls: it reads a call's WAV, sends it in 0.1 s pieces through
// the back end's voice chain (tuning_preview) so it sounds as live audio would with the
// current tuning, plays the answers on the audio engine's playback track and keeps the
// position, loop, bypass and level meters. Also the WAV reader and the day list that the
// call history and the tuning dialog share.
import { errorText } from '../core/errors';

export const SAMPLE_RATE = 8000;
export const CHUNK_SAMPLES = 800;
export const LEAD_S = 0.2;
export const PUMP_MS = 50;
export const RESUME_DROP = 256;
export const MIN_WAV_BYTES = 12;
export const AUDIO_FAILED = '音を出せませんでした。もう一度再生してください';
export const UNREADABLE_WAV = '音声を読めませんでした';

/** The 16-bit samples of a WAV; the data chunk runs to the end of the file whatever its size says. */
export function parseWav(bytes: Uint8Array): Int16Array {
  if (bytes.length < MIN_WAV_BYTES) return new Int16Array(0);
  const tag = (at: number) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
  if (tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return new Int16Array(0);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = tag(at);
    const size = view.getUint32(at + 4, true);
    if (id === 'data') {
      const start = at + 8;
      const n = Math.floor((bytes.length - start) / 2);
      const out = new Int16Array(n);
      for (let i = 0; i < n; i++) out[i] = view.getInt16(start + 2 * i, true);
      return out;
    }
    at += 8 + size + (size % 2);
  }
  return new Int16Array(0);
}

export interface Meters {
  inputDb: number;
  gainDb: number;
  outputDb: number;
}

export interface PlayerState {
  name: string | null;
  playing: boolean;
  position: number;
  duration: number;
  loop: boolean;
  bypass: boolean;
  meters: Meters | null;
  error: string | null;
}

export interface PreviewRequest {
  session: string;
  reset: boolean;
  caller: number | null;
  pcm: number[];
  bypass: boolean;
  last: boolean;
}

export interface PreviewReply {
  pcm: ArrayLike<number>;
  inputDb: number;
  gainDb: number;
  outputDb: number;
}

export interface CallPlayerDeps {
  now?: () => number;
  readWav: (name: string) => Promise<Uint8Array>;
  tuningPreview: (req: PreviewRequest) => Promise<PreviewReply>;
  push: (pcm: ArrayLike<number>) => boolean;
  clear: () => void;
  /** True when the audio could start. */
  resume: () => Promise<boolean>;
  setInterval?: (fn: () => void, ms: number) => unknown;
  clearInterval?: (id: unknown) => void;
  random?: () => number;
}

const INITIAL: PlayerState = {
  name: null,
  playing: false,
  position: 0,
  duration: 0,
  loop: false,
  bypass: false,
  meters: null,
  error: null,
};

export class CallPlayer {
  private state: PlayerState = INITIAL;
  private readonly listeners = new Set<() => void>();
  private readonly now: () => number;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (id: unknown) => void;
  readonly session: string;

  private samples: Int16Array = new Int16Array(0);
  private caller: number | null = null;
  private loadGen = 0;
  private loading = false;
  private playGen = 0;
  private sent = 0;
  private fresh = true;
  private keepSession = false;
  private dropHead = false;
  private inFlight = false;
  private ready: Promise<boolean> | null = null;
  private anchor: { position: number; at: number } | null = null;
  private timer: unknown = null;

  constructor(private readonly deps: CallPlayerDeps) {
    this.now = deps.now ?? (() => Date.now());
    this.setTimer = deps.setInterval ?? ((fn, ms) => globalThis.setInterval(fn, ms));
    this.clearTimer = deps.clearInterval ?? ((id) => globalThis.clearInterval(id as ReturnType<typeof setInterval>));
    const rnd = deps.random ?? Math.random;
    this.session = `call-${this.now().toString(36)}-${Math.floor(rnd() * 36 ** 8).toString(36)}`;
  }

  getState(): PlayerState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private update(change: Partial<PlayerState>): void {
    this.state = { ...this.state, ...change };
    for (const l of [...this.listeners]) l();
  }

  load(name: string, caller: number | null): void {
    this.keepSession = false;
    this.fresh = true;
    this.halt();
    if (this.state.name !== null) this.deps.clear();
    const gen = ++this.loadGen;
    this.samples = new Int16Array(0);
    this.caller = caller;
    this.loading = true;
    this.update({ name, playing: false, position: 0, duration: 0, meters: null, error: null });
    this.deps.readWav(name).then(
      (bytes) => {
        if (gen !== this.loadGen) return;
        this.loading = false;
        const samples = parseWav(bytes);
        if (samples.length === 0) {
          this.update({ error: UNREADABLE_WAV, playing: false });
          return;
        }
        this.samples = samples;
        this.update({ duration: samples.length / SAMPLE_RATE });
        if (this.state.playing) this.begin();
      },
      (err) => {
        if (gen !== this.loadGen) return;
        this.loading = false;
        this.update({ error: errorText(err), playing: false });
      },
    );
  }

  play(): void {
    if (this.state.playing || this.state.name === null) return;
    if (!this.loading && this.samples.length === 0) return;
    this.ready = this.deps.resume().catch(() => false);
    this.update({ playing: true, error: null });
    if (!this.loading) this.begin();
  }

  pause(): void {
    if (!this.state.playing) return;
    const position = this.clockPosition();
    const anySent = !this.fresh;
    this.halt();
    this.deps.clear();
    this.keepSession = anySent;
    this.update({ playing: false, position, meters: null });
  }

  toggle(): void {
    if (this.state.playing) this.pause();
    else this.play();
  }

  seek(t: number): void {
    if (this.samples.length === 0) return;
    const position = Math.max(0, Math.min(t, this.state.duration));
    const wasPlaying = this.state.playing;
    this.keepSession = false;
    this.halt();
    this.deps.clear();
    this.update({ position });
    if (wasPlaying) this.begin();
  }

  setLoop(on: boolean): void {
    this.update({ loop: on });
  }

  setBypass(on: boolean): void {
    if (this.state.bypass !== on) this.update({ bypass: on });
  }

  stop(): void {
    this.keepSession = false;
    this.halt();
    this.loadGen++;
    this.loading = false;
    this.samples = new Int16Array(0);
    if (this.state.name !== null) this.deps.clear();
    this.update({ name: null, playing: false, position: 0, duration: 0, meters: null, error: null });
  }

  private halt(): void {
    this.playGen++;
    this.inFlight = false;
    this.anchor = null;
    if (this.timer !== null) {
      this.clearTimer(this.timer);
      this.timer = null;
    }
  }

  private clockPosition(): number {
    if (!this.anchor) return this.state.position;
    return Math.min(this.anchor.position + (this.now() - this.anchor.at) / 1000, this.state.duration);
  }

  private begin(): void {
    const g = ++this.playGen;
    this.sent = Math.floor(this.state.position * SAMPLE_RATE);
    this.fresh = !this.keepSession;
    this.dropHead = this.keepSession;
    this.keepSession = false;
    const ready = this.ready ?? Promise.resolve(true);
    void ready.then((ok) => {
      if (g !== this.playGen) return;
      if (!ok) {
        this.fail(AUDIO_FAILED);
        return;
      }
      this.anchor = { position: this.state.position, at: this.now() };
      this.timer = this.setTimer(() => this.pump(), PUMP_MS);
      this.pump();
    });
  }

  private pump(): void {
    const position = this.clockPosition();
    if (position !== this.state.position) this.update({ position });
    if (this.inFlight) return;
    if (this.sent >= this.samples.length) {
      if (position >= this.state.duration) this.finish();
      return;
    }
    if (this.sent / SAMPLE_RATE >= position + LEAD_S) return;
    this.send();
  }

  private send(): void {
    const g = this.playGen;
    const end = Math.min(this.sent + CHUNK_SAMPLES, this.samples.length);
    const discard = this.dropHead && !this.state.bypass ? RESUME_DROP : 0;
    this.dropHead = false;
    const req: PreviewRequest = {
      session: this.session,
      reset: this.fresh,
      caller: this.caller,
      pcm: Array.from(this.samples.subarray(this.sent, end)),
      bypass: this.state.bypass,
      last: end === this.samples.length,
    };
    this.sent = end;
    this.fresh = false;
    this.inFlight = true;
    this.deps.tuningPreview(req).then(
      (reply) => {
        if (g !== this.playGen) return;
        this.inFlight = false;
        const pcm = Array.from(reply.pcm ?? []).slice(discard);
        if (!this.deps.push(pcm)) {
          this.fail(AUDIO_FAILED);
          return;
        }
        this.update({ meters: { inputDb: reply.inputDb, gainDb: reply.gainDb, outputDb: reply.outputDb } });
        this.pump();
      },
      (err) => {
        if (g !== this.playGen) return;
        this.fail(errorText(err));
      },
    );
  }

  private fail(error: string): void {
    const position = this.clockPosition();
    this.keepSession = false;
    this.halt();
    this.deps.clear();
    this.update({ playing: false, position, meters: null, error });
  }

  private finish(): void {
    if (this.state.loop) {
      this.sent = 0;
      this.fresh = true;
      this.anchor = { position: 0, at: this.now() };
      this.update({ position: 0 });
      this.pump();
      return;
    }
    this.halt();
    this.update({ playing: false, position: 0, meters: null });
  }
}

// ---- the listed days and calls ----

export interface OutputFile {
  name: string;
  kind: string;
  business_day: string;
  channel?: string | null;
  size: number;
  modified: number;
  replay: boolean;
}

export interface DayEntry {
  day: string;
  replay: boolean;
  label: string;
}

export const dayKey = (d: Pick<DayEntry, 'day' | 'replay'>): string => (d.replay ? `${d.day}|replay` : d.day);

/** The distinct days of the files of these kinds, newest first, live before replayed. */
export function businessDays(files: readonly OutputFile[], kinds: ReadonlySet<string>): DayEntry[] {
  const seen = new Map<string, DayEntry>();
  for (const f of files) {
    if (!kinds.has(f.kind)) continue;
    const replay = f.replay === true;
    const e = { day: f.business_day, replay, label: replay ? `${f.business_day}（再生）` : f.business_day };
    if (!seen.has(dayKey(e))) seen.set(dayKey(e), e);
  }
  return [...seen.values()].sort((a, b) => (a.day !== b.day ? (a.day < b.day ? 1 : -1) : Number(a.replay) - Number(b.replay)));
}

export interface CallEntry {
  name: string;
  channel: string;
  started_at: string;
  duration_sec: number;
  caller?: number | null;
  destination?: number | null;
}

/** Newest first; calls whose time does not parse go last. */
export function sortCalls(calls: CallEntry[]): CallEntry[] {
  const t = (c: CallEntry) => {
    const v = Date.parse(c.started_at);
    return Number.isNaN(v) ? -Infinity : v;
  };
  return [...calls].sort((a, b) => t(b) - t(a));
}

/** m:ss of a number of seconds. */
export function mss(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** HH:MM:SS in local time, or null when the text is no time. */
export function localClock(text: string): string | null {
  const v = Date.parse(text);
  if (Number.isNaN(v)) return null;
  const d = new Date(v);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}
