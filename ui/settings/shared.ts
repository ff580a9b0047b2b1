// Small pieces the settings screen shares with the main view: structural comparison,
// the active-state test, the recording indicator, the display change, the number
// field's reading and the per-device preferences. The channel-group texts and the
// viewport reading live with the panels and are re-exported here.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { AppConfig, DisplayConfig, OutputConfig } from '../core/types';
import { LOG_ROWS_KEY, readLogRows, type LogRowsMode } from '../panels/shared';

export {
  channelShortName,
  groupColor,
  groupCounts,
  inWindow,
  isCoarsePointer,
  isTextEntryFocused,
  logRowCount,
  mhzText,
  stripStandardWord,
  NARROW_WIDTH,
  type LogRowsMode,
} from '../panels/shared';

export const LOW_HEIGHT = 500;

export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bb = b as unknown[];
    if (a.length !== bb.length) return false;
    for (let i = 0; i < a.length; i++) if (!deepEqual(a[i], bb[i])) return false;
    return true;
  }
  const ka = Object.keys(a);
  const ob = b as Record<string, unknown>;
  if (ka.length !== Object.keys(ob).length) return false;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(ob, k)) return false;
    if (!deepEqual((a as Record<string, unknown>)[k], ob[k])) return false;
  }
  return true;
}

export function isActiveState(state: string | undefined): boolean {
  return state === 'running' || state === 'reconnecting';
}

export function recordingIndicator(output: Pick<OutputConfig, 'write_frames' | 'write_events' | 'write_audio'>): 'ON' | 'OFF' {
  return output.write_frames || output.write_events || output.write_audio ? 'ON' : 'OFF';
}

/** Shows the display change at once, then stores it; the caller reports a failure. */
export async function applyDisplayChange(
  config: AppConfig,
  change: Partial<DisplayConfig>,
  save: (config: AppConfig) => Promise<unknown>,
  setConfig: (config: AppConfig) => void,
): Promise<void> {
  const next: AppConfig = { ...config, display: { ...config.display, ...change } };
  setConfig(next);
  await save(next);
}

// ---- the number field's reading ----

/** The text a number field shows for a value at a scale. */
export function numberFieldText(value: number, scale: number): string {
  return String(value / scale);
}

/** The value a typed text gives, or null when it is blank or no finite number. */
export function numberFieldValue(text: string, scale: number): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  if (!Number.isFinite(n)) return null;
  return scale === 1 ? n : Math.round(n * scale);
}

// ---- per-device preferences ----

export const TOOLBAR_KEY = 'zyr.toolbar.collapsed';
export const LOCAL_PREFS_EVENT = 'local_prefs_changed';

export interface LocalPrefs {
  toolbarCollapsed: boolean | null;
  logRows: LogRowsMode;
  setToolbarCollapsed(flag: boolean): void;
  setLogRows(mode: LogRowsMode): void;
  reload(): void;
}

export type LocalPrefsStore = StoreApi<LocalPrefs>;

export interface LocalPrefsDeps {
  storage: Pick<Storage, 'getItem' | 'setItem'> | null | undefined;
  /** Announces a stored change to the other desktop windows (none in a browser). */
  announce?: () => Promise<unknown>;
}

function readToolbar(storage: LocalPrefsDeps['storage']): boolean | null {
  let v: string | null = null;
  try {
    v = storage?.getItem(TOOLBAR_KEY) ?? null;
  } catch {
    v = null;
  }
  return v === '1' ? true : v === '0' ? false : null;
}

export function createLocalPrefsStore(deps: LocalPrefsDeps): LocalPrefsStore {
  const write = (key: string, value: string): boolean => {
    try {
      if (!deps.storage) return false;
      deps.storage.setItem(key, value);
      return true;
    } catch {
      return false;
    }
  };
  const announce = () => {
    deps.announce?.().catch(() => {});
  };
  return createStore<LocalPrefs>((set) => ({
    toolbarCollapsed: readToolbar(deps.storage),
    logRows: readLogRows(deps.storage ?? undefined),
    setToolbarCollapsed: (flag) => {
      const ok = write(TOOLBAR_KEY, flag ? '1' : '0');
      set({ toolbarCollapsed: flag });
      if (ok) announce();
    },
    setLogRows: (mode) => {
      const ok = write(LOG_ROWS_KEY, mode);
      set({ logRows: mode });
      if (ok) announce();
    },
    reload: () => set({ toolbarCollapsed: readToolbar(deps.storage), logRows: readLogRows(deps.storage ?? undefined) }),
  }));
}

/** Whether a storage-change notice concerns the preferences (null: storage cleared). */
export function isPrefsKey(key: string | null): boolean {
  return key === null || key === TOOLBAR_KEY || key === LOG_ROWS_KEY;
}
