// The page's one layout state (the docking area's handle, the collapsed groups, the form
// in use) and the controller that arranges, saves and restores the docking area. The main
// view sets it up; the toolbar's panel menu reads and changes it.
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { createLayoutStore, LayoutController, type LayoutState } from './layout';

/** One main view per page. */
export const layoutStore = createLayoutStore();
const storage = (() => {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
})();
export const layout = new LayoutController({
  storage,
  store: layoutStore,
  windowWidth: () => window.innerWidth,
  log: (text, err) => console.error(text, err),
});

export function useLayout<T>(selector: (s: LayoutState) => T): T {
  return useStore(layoutStore, useShallow(selector));
}

