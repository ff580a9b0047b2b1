// The dock layout of the main view: the eight panels, the form factors of touch
// devices, the default arrangement per form, the saved layout per form in local
// storage (with its migration), collapsing groups, opening panels and keeping the log
// panels in step with the display settings. Works on the docking area's handle only,
// so it runs against the real dock in the page and a stand-in in the unit tests.
import type { DockviewMessages, Position } from 'dockview-react';
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { DisplayConfig } from '../core/types';

export type PanelId = 'radios' | 'channels' | 'calls' | 'frames' | 'detail' | 'history' | 'stats' | 'calls-history';

export const PANELS: { id: PanelId; title: string }[] = [
  { id: 'radios', title: '受信' },
  { id: 'channels', title: 'チャンネル一覧' },
  { id: 'calls', title: '通話' },
  { id: 'frames', title: '生フレーム' },
  { id: 'detail', title: '詳細' },
  { id: 'history', title: '過去ログ' },
  { id: 'stats', title: '統計' },
  { id: 'calls-history', title: '通話の履歴' },
];

const TITLES = new Map<string, string>(PANELS.map((p) => [p.id, p.title]));
export const panelTitle = (id: string): string => TITLES.get(id) ?? id;
export const isPanelId = (id: string): id is PanelId => TITLES.has(id);

// What the docking area says to a screen reader (its own live region, its keyboard moves).
const SIDE: Record<Position, string> = { top: '上', bottom: '下', left: '左', right: '右', center: '中' };
const placed = (target: string, position: Position, done: boolean) =>
  position === 'center' ? `${target}のタブに${done ? 'しました' : 'する'}` : `${target}の${SIDE[position]}に${done ? '分けました' : '分ける'}`;

export const DOCK_MESSAGES: DockviewMessages = {
  panelOpened: (title) => `${title}を開きました`,
  panelClosed: (title) => `${title}を閉じました`,
  groupMaximized: (title) => `${title}を最大にしました`,
  groupRestored: (title) => `${title}を元の大きさに戻しました`,
  groupFloated: (title) => `${title}を浮かせました`,
  groupDocked: (title) => `${title}を配置に戻しました`,
  groupPoppedOut: (title) => `${title}を新しいウィンドウで開きました`,
  closeTab: (title) => `${title}を閉じる`,
  closeTabPlain: () => '閉じる',
  movePickTarget: (source, target, current, total) => `${source}を移動中。移動先は${target}（${current}/${total}）。Enter で置き方を選ぶ、Esc でやめる`,
  movePickEdge: (position, target) => `${placed(target, position, false)}。矢印で変える、Enter で決める、Esc で戻る`,
  moveCommitted: (source, target, position) => `${source}を${placed(target, position, true)}`,
  moveCancelled: () => '移動をやめました',
  moveNotAllowed: () => 'そこへは移せません',
  moveFloated: (source) => `${source}を浮かせました`,
};

export const COLLAPSED_PX = 35;
export const EXPANDED_MIN_PX = 100;
export const EXPAND_DEFAULT_PX = 200;
export const BELOW_PX = 220;
export const LANDSCAPE_DETAIL_SHARE = 0.4;
export const PHONE_WIDTH = 640;
export const LANDSCAPE_HEIGHT = 500;
export const TABLET_WIDTH = 1100;

export function logPanels(display: Pick<DisplayConfig, 'show_frames'>): PanelId[] {
  return display.show_frames ? ['calls', 'frames'] : ['calls'];
}

export function panelMenuOrder(display: Pick<DisplayConfig, 'show_frames'>): PanelId[] {
  return ['radios', 'channels', ...logPanels(display), 'detail', 'history', 'stats', 'calls-history'];
}

export const logKind = (id: string): 'frames' | 'events' => (id === 'frames' ? 'frames' : 'events');

export type FormFactor = 'landscape' | 'phone' | 'tablet' | 'wide';

export function formFactor(width: number, height: number): FormFactor {
  if (height < LANDSCAPE_HEIGHT && width > height) return 'landscape';
  if (width < PHONE_WIDTH) return 'phone';
  if (width < TABLET_WIDTH) return 'tablet';
  return 'wide';
}

// ---- the docking area as this module uses it ----

export type Direction = 'within' | 'right' | 'left' | 'below';

export type AddPosition = { referencePanel: string; direction: Direction } | { referenceGroup: string; direction: Direction } | { direction: Direction };

export interface AddPanel {
  id: string;
  component: string;
  title: string;
  position?: AddPosition;
  inactive?: boolean;
  initialWidth?: number;
  initialHeight?: number;
}

export interface DockGroup {
  id: string;
  panels: readonly { id: string }[];
  activePanel?: { id: string } | undefined;
  api: {
    height: number;
    setConstraints(c: { minimumHeight?: number; maximumHeight?: number }): void;
    setSize(s: { height?: number }): void;
  };
}

export interface DockPanel {
  id: string;
  group: DockGroup;
  api: { setActive(): void; close(): void };
}

export interface Dock {
  readonly width: number;
  readonly height: number;
  readonly groups: readonly DockGroup[];
  getPanel(id: string): DockPanel | undefined;
  addPanel(options: AddPanel): unknown;
  clear(): void;
  toJSON(): object;
  fromJSON(data: never): void;
  onDidLayoutChange(cb: () => void): { dispose(): void };
}

// ---- the layout store ----

export interface LayoutState {
  api: Dock | null;
  collapsed: string[];
  form: FormFactor | null;
  setApi(api: Dock | null): void;
  setCollapsedIds(ids: string[]): void;
  setForm(form: FormFactor | null): void;
}

export type LayoutStore = StoreApi<LayoutState>;

export function createLayoutStore(): LayoutStore {
  return createStore<LayoutState>((set) => ({
    api: null,
    collapsed: [],
    form: null,
    setApi: (api) => set({ api }),
    setCollapsedIds: (collapsed) => set({ collapsed }),
    setForm: (form) => set({ form }),
  }));
}

// ---- the saved layout ----

export type LayoutStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

export const LAYOUT_KEY = 'zyr.layout';
export const OBSOLETE_LAYOUT_KEY = 'zyr.layout.v1';

export const layoutKey = (form: FormFactor | null): string => (form === null ? LAYOUT_KEY : `${LAYOUT_KEY}.${form}`);

export interface SavedLayout {
  v: 2;
  dock: { panels: Record<string, unknown>; grid?: { width?: number; height?: number }; [k: string]: unknown };
  collapsed: string[];
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function parseLayout(text: string | null): SavedLayout | null {
  if (text === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObj(v) || v.v !== 2 || !isObj(v.dock) || !isObj(v.dock.panels) || Object.keys(v.dock.panels).length === 0) return null;
  const collapsed = Array.isArray(v.collapsed) ? v.collapsed.filter((x): x is string => typeof x === 'string') : [];
  return { v: 2, dock: v.dock as SavedLayout['dock'], collapsed };
}

export function loadSavedLayout(form: FormFactor | null, storage: LayoutStorage | undefined): SavedLayout | null {
  if (!storage) return null;
  try {
    storage.removeItem(OBSOLETE_LAYOUT_KEY);
    const key = layoutKey(form);
    let text = storage.getItem(key);
    if (text === null && form !== null) {
      const plain = storage.getItem(LAYOUT_KEY);
      const old = parseLayout(plain);
      const w = old?.dock.grid?.width;
      const h = old?.dock.grid?.height;
      if (plain !== null && typeof w === 'number' && typeof h === 'number' && formFactor(w, h) === form) {
        storage.setItem(key, plain);
        storage.removeItem(LAYOUT_KEY);
        text = plain;
      }
    }
    return parseLayout(text);
  } catch {
    return null;
  }
}

export function saveLayout(layout: SavedLayout, form: FormFactor | null, storage: LayoutStorage | undefined): void {
  try {
    storage?.setItem(layoutKey(form), JSON.stringify(layout));
  } catch {
    // a full or refused storage only loses the arrangement
  }
}

export function removeSavedLayout(form: FormFactor | null, storage: LayoutStorage | undefined): void {
  try {
    storage?.removeItem(layoutKey(form));
  } catch {
    // nothing to keep
  }
}

// ---- the default arrangement ----

function add(dock: Dock, id: PanelId, position?: AddPosition, extra: Partial<AddPanel> = {}): void {
  const inactive = position?.direction === 'within' ? true : extra.inactive;
  const opts: AddPanel = { id, component: id, title: panelTitle(id), ...extra };
  if (position) opts.position = position;
  if (inactive) opts.inactive = true;
  dock.addPanel(opts);
}

/** The share of the height that the top row keeps: more with more radios, at most 60 %. */
export function topShare(radios: number): number {
  return Math.min(0.6, 0.42 + 0.09 * Math.max(0, radios - 1));
}

export function applyDefaultLayout(
  dock: Dock,
  width: number,
  radios: number,
  display: Pick<DisplayConfig, 'show_frames'>,
  form: FormFactor | null,
): void {
  dock.clear();
  const logs = logPanels(display);
  const H = dock.height;
  const rows: { id: PanelId; height: number }[] = [];
  const below = (id: PanelId, inactive?: boolean) => {
    const extra: Partial<AddPanel> = {};
    if (H > 0) {
      extra.initialHeight = rows.length === 0 ? Math.max(BELOW_PX, Math.round(H * (1 - topShare(radios))) - BELOW_PX) : BELOW_PX;
      rows.push({ id, height: extra.initialHeight });
    }
    if (inactive) extra.inactive = true;
    add(dock, id, { direction: 'below' }, extra);
  };
  const within = (ref: PanelId) => ({ referencePanel: ref, direction: 'within' as const });

  if (form === 'landscape') {
    const row: PanelId[] = [...logs, 'channels'];
    add(dock, row[0]);
    for (const id of row.slice(1)) add(dock, id, within(row[0]));
    const extra: Partial<AddPanel> = {};
    if (dock.width > 0) extra.initialWidth = Math.round(LANDSCAPE_DETAIL_SHARE * dock.width);
    add(dock, 'detail', { referencePanel: row[0], direction: 'right' }, extra);
    add(dock, 'radios', within('detail'));
    return;
  }
  if (form === 'tablet') {
    add(dock, 'radios');
    add(dock, 'channels', within('radios'));
    below(logs[0]);
    for (let i = 1; i < logs.length; i++) add(dock, logs[i], { referencePanel: logs[i - 1], direction: 'right' });
    below('detail');
    settleRows(dock, rows);
    return;
  }
  const phone = form === 'phone' || (form === null && width < PHONE_WIDTH);
  const narrow = phone || width < TABLET_WIDTH;
  add(dock, 'radios');
  let row: PanelId[] = [...logs];
  if (phone) row = [...row, 'channels'];
  else if (narrow) row = ['channels', ...row];
  else add(dock, 'channels', { referencePanel: 'radios', direction: 'right' });
  below(row[0]);
  for (let i = 1; i < row.length; i++) {
    add(dock, row[i], phone ? within(row[0]) : { referencePanel: row[i - 1], direction: 'right' });
  }
  below('detail');
  settleRows(dock, rows);
}

/**
 * The docking area makes room for a row added below the whole area by sharing the height
 * evenly among all rows, and a row's later size request takes its height from the row above:
 * so the first row below ends up taller than asked and the top row shorter. Once every row is
 * in, the first row below is sized again while the later ones are held at their heights, which
 * leaves the rest to the top row.
 */
function settleRows(dock: Dock, rows: { id: PanelId; height: number }[]): void {
  const groups = rows.map((r) => ({ group: dock.getPanel(r.id)?.group, height: r.height }));
  const [first, ...later] = groups;
  if (!first?.group || later.length === 0) return;
  for (const r of later) r.group?.api.setConstraints({ minimumHeight: r.height, maximumHeight: r.height });
  first.group.api.setSize({ height: first.height });
  for (const r of later) r.group?.api.setConstraints({ minimumHeight: EXPANDED_MIN_PX, maximumHeight: Number.POSITIVE_INFINITY });
}

// ---- opening panels ----

export function openPanel(dock: Dock | null, id: string, activate = true): void {
  if (!dock) return;
  const open = dock.getPanel(id);
  if (open) {
    if (activate) open.api.setActive();
    return;
  }
  if (!isPanelId(id)) return;
  if (id === 'detail') {
    const extra: Partial<AddPanel> = {};
    if (dock.height > 0) extra.initialHeight = BELOW_PX;
    if (!activate) extra.inactive = true;
    add(dock, id, { direction: 'below' }, extra);
    return;
  }
  const groups = dock.groups;
  const host = groups.find((g) => g.panels.some((p) => p.id === 'calls' || p.id === 'frames')) ?? groups[groups.length - 1];
  const opts: AddPanel = { id, component: id, title: panelTitle(id) };
  if (host) opts.position = { referenceGroup: host.id, direction: 'within' };
  if (!activate) opts.inactive = true;
  dock.addPanel(opts);
}

// ---- the controller: collapse, reconcile, restore, reset ----

export interface LayoutContext {
  storage: LayoutStorage | undefined;
  store: LayoutStore;
  windowWidth(): number;
  log(text: string, err?: unknown): void;
}

export const RESTORE_FAILED = '保存した欄の配置を読めませんでした。初期の配置にします';

export class LayoutController {
  /** Group heights before they were collapsed; kept in memory only. */
  readonly heights = new Map<string, number>();
  private subscriptions: (() => void)[] = [];

  constructor(private readonly ctx: LayoutContext) {}

  setGroupCollapsed(group: DockGroup, collapsed: boolean): void {
    if (collapsed) {
      if (group.api.height > COLLAPSED_PX) this.heights.set(group.id, group.api.height);
      group.api.setConstraints({ minimumHeight: COLLAPSED_PX, maximumHeight: COLLAPSED_PX });
      group.api.setSize({ height: COLLAPSED_PX });
    } else {
      group.api.setConstraints({ minimumHeight: EXPANDED_MIN_PX, maximumHeight: Number.POSITIVE_INFINITY });
      group.api.setSize({ height: this.heights.get(group.id) ?? EXPAND_DEFAULT_PX });
      this.heights.delete(group.id);
    }
    const s = this.ctx.store.getState();
    const rest = s.collapsed.filter((id) => id !== group.id);
    s.setCollapsedIds(collapsed ? [...rest, group.id] : rest);
  }

  isCollapsed(groupId: string): boolean {
    return this.ctx.store.getState().collapsed.includes(groupId);
  }

  reconcileLogPanels(dock: Dock, oldList: readonly string[], newList: readonly string[]): void {
    const form = this.ctx.store.getState().form;
    const phoneLike = form === 'phone' || form === 'landscape' || (form === null && this.ctx.windowWidth() < PHONE_WIDTH);
    const placed = new Map<string, string>();
    for (const id of newList) {
      if (oldList.includes(id) || !isPanelId(id)) continue;
      const kind = logKind(id);
      let position: AddPosition | undefined;
      const sameKind = placed.get(kind);
      if (sameKind !== undefined) {
        position = { referencePanel: sameKind, direction: phoneLike ? 'within' : 'right' };
      } else {
        const oldSame = oldList.find((o) => o !== id && logKind(o) === kind && dock.getPanel(o));
        if (oldSame !== undefined) {
          position = { referencePanel: oldSame, direction: 'within' };
        } else {
          const other = [...oldList, ...newList].find((o) => o !== id && dock.getPanel(o));
          if (other !== undefined) {
            position = { referencePanel: other, direction: phoneLike ? 'within' : kind === 'frames' ? 'right' : 'left' };
          }
        }
      }
      if (dock.getPanel(id)) continue;
      if (position) dock.addPanel({ id, component: id, title: panelTitle(id), position });
      else openPanel(dock, id);
      placed.set(kind, id);
    }
    for (const id of oldList) {
      if (!newList.includes(id)) dock.getPanel(id)?.api.close();
    }
  }

  /** Loads the form's saved layout (or the default one) and keeps saving it; returns the disposer. */
  restoreLayout(dock: Dock, form: FormFactor | null, radios: number, display: Pick<DisplayConfig, 'show_frames'>): () => void {
    this.dispose();
    const { store, storage } = this.ctx;
    store.getState().setForm(form);
    const saved = loadSavedLayout(form, storage);
    let restored = false;
    if (saved) {
      try {
        dock.fromJSON(saved.dock as never);
        restored = true;
      } catch (e) {
        this.ctx.log(RESTORE_FAILED, e);
      }
    }
    if (restored) {
      const wanted = logPanels(display);
      const present = (['calls', 'frames'] as const).filter((id) => dock.getPanel(id));
      const removedKinds = new Set(present.filter((id) => !wanted.includes(id)).map(logKind));
      const next = wanted.filter((id) => present.includes(id as 'calls' | 'frames') || removedKinds.has(logKind(id)));
      this.reconcileLogPanels(dock, present, next);
    } else {
      applyDefaultLayout(dock, this.ctx.windowWidth(), radios, display, form);
    }
    const ids = new Set(dock.groups.map((g) => g.id));
    const collapsed = restored && saved ? saved.collapsed.filter((id) => ids.has(id)) : [];
    store.getState().setCollapsedIds([]);
    for (const g of dock.groups) {
      if (!collapsed.includes(g.id)) continue;
      this.setGroupCollapsed(g, true);
      // Heights before a collapse are not known across a restart: such a group expands to 200 px.
      this.heights.delete(g.id);
    }
    store.getState().setCollapsedIds(collapsed);

    const save = () => saveLayout({ v: 2, dock: dock.toJSON() as SavedLayout['dock'], collapsed: store.getState().collapsed }, form, storage);
    save();
    const layoutSub = dock.onDidLayoutChange(save);
    const storeSub = store.subscribe((now, prev) => {
      if (now.collapsed !== prev.collapsed) save();
    });
    this.subscriptions = [() => layoutSub.dispose(), storeSub];
    return () => this.dispose();
  }

  resetLayout(dock: Dock, width: number, radios: number, display: Pick<DisplayConfig, 'show_frames'>): void {
    const { store, storage } = this.ctx;
    const form = store.getState().form;
    removeSavedLayout(form, storage);
    for (const g of dock.groups) if (this.isCollapsed(g.id)) this.setGroupCollapsed(g, false);
    applyDefaultLayout(dock, width, radios, display, form);
    store.getState().setCollapsedIds([]);
  }

  dispose(): void {
    for (const off of this.subscriptions) off();
    this.subscriptions = [];
  }
}
