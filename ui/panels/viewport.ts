// The window's inner size as a React reading (taken on a resize and again 250 ms after
// the last one) and the rows-per-line count of the log lists that follows from it and
// from the log-rows preference.
import { useSyncExternalStore } from 'react';
import { useLocalPrefs } from '../settings/prefs';
import { logRowCount } from './shared';

export interface ViewportSize {
  width: number;
  height: number;
}

let current: ViewportSize = { width: 0, height: 0 };
const listeners = new Set<() => void>();
let installed = false;
let late: ReturnType<typeof setTimeout> | null = null;

function read(): void {
  const w = window.innerWidth;
  const h = window.innerHeight;
  if (w === current.width && h === current.height) return;
  current = { width: w, height: h };
  for (const l of [...listeners]) l();
}

function install(): void {
  if (installed || typeof window === 'undefined') return;
  installed = true;
  current = { width: window.innerWidth, height: window.innerHeight };
  window.addEventListener('resize', () => {
    read();
    if (late !== null) clearTimeout(late);
    late = setTimeout(() => {
      late = null;
      read();
    }, 250);
  });
}

export function viewportSize(): ViewportSize {
  install();
  return current;
}

function subscribe(cb: () => void): () => void {
  install();
  listeners.add(cb);
  return () => listeners.delete(cb);
}

export function useViewportSize(): ViewportSize {
  return useSyncExternalStore(subscribe, viewportSize, viewportSize);
}

export function useLogRowCount(): 1 | 2 {
  const { width } = useViewportSize();
  const mode = useLocalPrefs((p) => p.logRows);
  return logRowCount(mode, width);
}
