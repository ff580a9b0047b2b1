// React access to the stores: shallow-compared selections, so a component re-renders
// only when what it picked changed.
import { useEffect } from 'react';
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { appStore, connectionStore, frontEnd, transport } from './app';
import type { WindowRole } from './audio';
import type { AppState } from './store';
import type { ConnectionState } from './events';

export function useApp<T>(selector: (s: AppState) => T): T {
  return useStore(appStore, useShallow(selector));
}

export function useConnection<T>(selector: (s: ConnectionState) => T): T {
  return useStore(connectionStore, useShallow(selector));
}

/** store_sync runs while the window's root is shown (desktop windows only). */
export function useWindowSync(role: WindowRole): void {
  useEffect(() => {
    if (!transport.native) return;
    let stop: (() => void) | null = null;
    let gone = false;
    void frontEnd.startStoreSync(role).then((off) => {
      if (gone) off();
      else stop = off;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, [role]);
}
