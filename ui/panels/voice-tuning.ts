// The front end's copy of the voice-tuning parameters: edits apply at once and are written
// back 100 ms after the last one, one write at a time, the last edit always written.
import { errorText } from '../core/errors';

export type Speed = 'slow' | 'normal' | 'fast';

export interface TuningParams {
  auto: boolean;
  agc_enabled: boolean;
  target_dbfs: number;
  max_boost_db: number;
  speed: Speed;
  gate_dbfs: number;
  fixed_gain_db: number;
  noise_reduction: number;
  low_cut_hz: number;
  high_cut_hz: number;
  presence_db: number;
  compression: number;
}

export const DEFAULT_PARAMS: TuningParams = {
  auto: true,
  agc_enabled: true,
  target_dbfs: -20,
  max_boost_db: 24,
  speed: 'normal',
  gate_dbfs: -55,
  fixed_gain_db: 0,
  noise_reduction: 0,
  low_cut_hz: 200,
  high_cut_hz: 4000,
  presence_db: 0,
  compression: 0,
};

export const WRITE_DELAY_MS = 100;

export interface TuningState {
  params: TuningParams;
  error: string | null;
  loaded: boolean;
}

export interface TuningDeps {
  getVoiceTuning(): Promise<unknown>;
  setVoiceTuning(params: unknown): Promise<unknown>;
  clearCallerGains(): Promise<unknown>;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (id: unknown) => void;
}

export class VoiceTuningStore {
  private state: TuningState = { params: DEFAULT_PARAMS, error: null, loaded: false };
  private readonly listeners = new Set<() => void>();
  private edits = 0;
  private timer: unknown = null;
  private writing = false;
  private again = false;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (id: unknown) => void;

  constructor(private readonly deps: TuningDeps) {
    this.setTimer = deps.setTimeout ?? ((fn, ms) => globalThis.setTimeout(fn, ms));
    this.clearTimer = deps.clearTimeout ?? ((id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>));
  }

  getState = (): TuningState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private update(change: Partial<TuningState>): void {
    this.state = { ...this.state, ...change };
    for (const l of [...this.listeners]) l();
  }

  private busy(): boolean {
    return this.timer !== null || this.writing;
  }

  async load(): Promise<void> {
    this.update({ loaded: false });
    const edits = this.edits;
    const busyBefore = this.busy();
    try {
      const reply = (await this.deps.getVoiceTuning()) as Partial<TuningParams> | null;
      if (!busyBefore && edits === this.edits && !this.busy()) {
        this.update({ params: { ...DEFAULT_PARAMS, ...(reply ?? {}) }, error: null, loaded: true });
      } else {
        this.update({ loaded: true });
      }
    } catch (e) {
      this.update({ error: errorText(e), loaded: false });
    }
  }

  set(patch: Partial<TuningParams>): void {
    this.edits++;
    this.update({ params: { ...this.state.params, ...patch } });
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = this.setTimer(() => {
      this.timer = null;
      void this.write();
    }, WRITE_DELAY_MS);
  }

  private async write(): Promise<void> {
    if (this.writing) {
      this.again = true;
      return;
    }
    this.writing = true;
    try {
      await this.deps.setVoiceTuning(this.state.params);
      this.update({ error: null });
    } catch (e) {
      this.update({ error: errorText(e) });
    } finally {
      this.writing = false;
    }
    if (this.again) {
      this.again = false;
      await this.write();
    }
  }

  resetFilters(): void {
    this.set({ noise_reduction: 0, low_cut_hz: 200, high_cut_hz: 4000, presence_db: 0, compression: 0 });
  }

  async clearCallers(): Promise<boolean> {
    try {
      await this.deps.clearCallerGains();
      this.update({ error: null });
      return true;
    } catch (e) {
      this.update({ error: errorText(e) });
      return false;
    }
  }
}

// ---- how the filter sliders read and store ----

/** The slider position and text of a stored low cut: below 100 Hz it is off. */
export function lowCutView(stored: number): { value: number; text: string } {
  return stored < 100 ? { value: 90, text: 'オフ' } : { value: stored, text: `${stored} Hz` };
}
export const lowCutStore = (chosen: number): number => (chosen <= 90 ? 0 : chosen);

export function highCutView(stored: number): { value: number; text: string } {
  return stored > 3800 ? { value: 3900, text: 'オフ' } : { value: stored, text: `${stored} Hz` };
}
export const highCutStore = (chosen: number): number => (chosen >= 3900 ? 4000 : chosen);

/** dB with a "+" for positive values. */
export const signedDb = (v: number): string => `${v > 0 ? '+' : ''}${v} dB`;

/** A meter's text: the value rounded, or "—". */
export function meterText(v: number | null | undefined): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—';
  const r = Math.round(v);
  return `${r > 0 ? '+' : ''}${r} dB`;
}

/** A meter's bar length 0…1. */
export function meterShare(v: number | null | undefined, min: number, max: number): number {
  if (v === null || v === undefined || !Number.isFinite(v)) return 0;
  return (Math.max(min, Math.min(max, v)) - min) / (max - min);
}

/** The automatic controls as shown: the defaults while auto is on, whatever is stored. */
export function shownAuto(p: TuningParams): Pick<TuningParams, 'target_dbfs' | 'max_boost_db' | 'speed' | 'gate_dbfs' | 'agc_enabled'> {
  const src = p.auto ? DEFAULT_PARAMS : p;
  return { target_dbfs: src.target_dbfs, max_boost_db: src.max_boost_db, speed: src.speed, gate_dbfs: src.gate_dbfs, agc_enabled: src.agc_enabled };
}
