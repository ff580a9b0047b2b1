// The page's own per-device preferences and how every window follows a change made in
// another one (a storage notice, or the desktop event local_prefs_changed).
import { useStore } from 'zustand';
import * as bridge from '../core/bridge';
import { createLocalPrefsStore, isPrefsKey, LOCAL_PREFS_EVENT, type LocalPrefs } from './shared';

function pageStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export const localPrefs = createLocalPrefsStore({
  storage: pageStorage(),
  announce: bridge.isDesktop() ? () => bridge.emit(LOCAL_PREFS_EVENT, null) : undefined,
});

if (typeof window !== 'undefined') {
  window.addEventListener('storage', (e) => {
    if (isPrefsKey(e.key)) localPrefs.getState().reload();
  });
  if (bridge.isDesktop()) {
    bridge.listen(LOCAL_PREFS_EVENT, () => localPrefs.getState().reload()).catch((e) => console.error('設定の同期に失敗', e));
  }
}

export function useLocalPrefs<T>(pick: (p: LocalPrefs) => T): T {
  return useStore(localPrefs, pick);
}
