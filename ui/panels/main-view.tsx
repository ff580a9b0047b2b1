// The main screen: the toolbar, the update banner of the desktop window, the docking area
// with the eight panels in tabbed, resizable groups (arranged per device form and
// remembered per form), the toasts, and the connection banner above everything. Also the
// tab header that collapses a group when its active tab is pressed again.
import 'dockview-react/dist/styles/dockview.css';
import './dock.css';
import { DockviewReact, themeDark, type DockviewReadyEvent, type IDockviewPanelHeaderProps, type IDockviewPanelProps } from 'dockview-react';
import { useEffect, useRef, useState, type FunctionComponent } from 'react';
import { appStore, transport } from '../core/app';
import { useApp, useConnection } from '../core/hooks';
import { DetailPanel, CallsPanel, ChannelsPanel, FramesPanel } from './live-panels';
import { signalMeters } from './live';
import { DOCK_MESSAGES, formFactor, logPanels, openPanel, panelTitle, type Dock, type DockGroup, type FormFactor, type PanelId } from './layout';
import { layout, layoutStore, useLayout } from './layout-state';
import { presetOf } from './channel-logic';
import { ToastList } from './popover';
import { RadiosPanel } from './radios-panel';
import { CallsHistoryPanel, HistoryPanel, StatsPanel } from './history-panels';
import { UpdateBanner } from '../settings/update';
import { Toolbar } from './toolbar';
import { isCoarsePointer, isTextEntryFocused } from './shared';
import { installTabGestures } from './touch';

export const SETUP_FALLBACK_MS = 2000;
export const RESIZE_DEBOUNCE_MS = 200;
export const HEIGHT_WAIT_FRAMES = 30;

/** The configuration the store starts with, before the back end's is loaded. */
const builtInConfig = appStore.getState().config;

export function ConnectionBanner() {
  const connected = useConnection((s) => s.connected);
  if (connected) return null;
  return (
    <div role="status" className="bg-red-900/80 px-3 py-1 text-sm text-red-50">
      サーバーに接続できません。つなぎ直しています…
    </div>
  );
}

const components: Record<PanelId, FunctionComponent<IDockviewPanelProps>> = {
  radios: () => <RadiosPanel />,
  channels: () => <ChannelsPanel />,
  calls: () => <CallsPanel />,
  frames: () => <FramesPanel />,
  detail: () => <DetailPanel />,
  history: () => <HistoryPanel />,
  stats: () => <StatsPanel />,
  'calls-history': () => <CallsHistoryPanel />,
};

function groupOf(props: IDockviewPanelHeaderProps): DockGroup {
  return props.api.group as unknown as DockGroup;
}

function isActiveInGroup(props: IDockviewPanelHeaderProps): boolean {
  return props.api.group.activePanel?.id === props.api.id;
}

/** The tab: a press on the active tab of a group collapses or expands the group. */
export const DockTab: FunctionComponent<IDockviewPanelHeaderProps> = (props) => {
  const [title, setTitle] = useState(props.api.title ?? panelTitle(props.api.id));
  const wasActive = useRef<boolean | null>(null);
  const ref = useRef<HTMLSpanElement | null>(null);
  useEffect(() => {
    const sub = props.api.onDidTitleChange((e) => setTitle(e.title));
    return () => sub.dispose();
  }, [props.api]);
  useEffect(() => {
    const tab = ref.current?.closest<HTMLElement>('.dv-tab');
    if (!tab) return;
    const onKey = (e: KeyboardEvent) => {
      if ((e.key === 'Enter' || e.key === ' ') && isActiveInGroup(props)) {
        e.preventDefault();
        const g = groupOf(props);
        layout.setGroupCollapsed(g, !layout.isCollapsed(g.id));
      }
    };
    tab.addEventListener('keydown', onKey);
    return () => tab.removeEventListener('keydown', onKey);
  }, [props]);
  return (
    <span
      ref={ref}
      className="zyr-tab-title"
      data-testid="tab"
      data-panel={props.api.id}
      onPointerDownCapture={(e) => {
        wasActive.current = isActiveInGroup(props);
        if (e.pointerType !== 'mouse') e.preventDefault();
      }}
      onClick={() => {
        const was = wasActive.current ?? isActiveInGroup(props);
        wasActive.current = null;
        if (was) {
          const g = groupOf(props);
          layout.setGroupCollapsed(g, !layout.isCollapsed(g.id));
        } else {
          props.api.setActive();
        }
      }}
    >
      {title}
    </span>
  );
};

function currentForm(): FormFactor | null {
  return isCoarsePointer() ? formFactor(window.innerWidth, window.innerHeight) : null;
}

/** Waits for the area to have a height, for up to 30 frames. */
function whenSized(dock: Dock, then: () => void): () => void {
  let frames = 0;
  let id = 0;
  const step = () => {
    if (dock.height > 0 || frames >= HEIGHT_WAIT_FRAMES) then();
    else {
      frames++;
      id = requestAnimationFrame(step);
    }
  };
  step();
  return () => cancelAnimationFrame(id);
}

function useLayoutSetup(): void {
  const api = useLayout((s) => s.api);
  const { radios, presets, showFrames, selected } = useApp((s) => ({
    radios: s.config.radios,
    presets: s.presets,
    showFrames: s.config.display.show_frames,
    selected: s.selectedEvent,
  }));
  const [configReady, setConfigReady] = useState(() => appStore.getState().config !== builtInConfig);
  const setUp = useRef(false);
  const shownFrames = useRef(showFrames);

  // The meters follow the monitored channels of every radio.
  useEffect(() => {
    for (const r of radios) {
      const p = presetOf(r, presets);
      const byId = new Map(p?.channels.map((c) => [c.id, c]) ?? []);
      signalMeters.setTargets(
        r.id,
        r.monitored.flatMap((id) => {
          const c = byId.get(id);
          return c ? [{ id, freqHz: c.freq_hz }] : [];
        }),
      );
    }
  }, [radios, presets]);

  useEffect(() => {
    if (configReady) return;
    const t = setTimeout(() => setConfigReady(true), SETUP_FALLBACK_MS);
    const off = appStore.subscribe((s) => {
      if (s.config !== builtInConfig) setConfigReady(true);
    });
    return () => {
      clearTimeout(t);
      off();
    };
  }, [configReady]);

  useEffect(() => {
    if (!api || !configReady || setUp.current) return;
    return whenSized(api, () => {
      setUp.current = true;
      const s = appStore.getState();
      shownFrames.current = s.config.display.show_frames;
      layout.restoreLayout(api, currentForm(), s.config.radios.length, s.config.display);
    });
  }, [api, configReady]);

  useEffect(() => () => layout.dispose(), []);

  useEffect(() => {
    if (!api || !isCoarsePointer()) return;
    let t: ReturnType<typeof setTimeout> | null = null;
    const onResize = () => {
      if (t !== null) clearTimeout(t);
      t = setTimeout(() => {
        t = null;
        const form = currentForm();
        if (!setUp.current || form === layoutStore.getState().form || isTextEntryFocused()) return;
        layout.heights.clear();
        const s = appStore.getState();
        layout.restoreLayout(api, form, s.config.radios.length, s.config.display);
      }, RESIZE_DEBOUNCE_MS);
    };
    window.addEventListener('resize', onResize);
    return () => {
      window.removeEventListener('resize', onResize);
      if (t !== null) clearTimeout(t);
    };
  }, [api]);

  useEffect(() => {
    if (!api || !setUp.current || shownFrames.current === showFrames) return;
    const before = logPanels({ show_frames: shownFrames.current });
    shownFrames.current = showFrames;
    layout.reconcileLogPanels(api, before, logPanels({ show_frames: showFrames }));
  }, [api, showFrames]);

  useEffect(() => {
    if (selected) openPanel(layoutStore.getState().api, 'detail', false);
  }, [selected]);
}

export function MainView() {
  const coarse = isCoarsePointer();
  useLayoutSetup();
  useEffect(() => installTabGestures(document), []);
  useEffect(() => () => layoutStore.getState().setApi(null), []);
  const onReady = (e: DockviewReadyEvent) => layoutStore.getState().setApi(e.api as unknown as Dock);
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="main-view">
      <Toolbar />
      {transport.native && !transport.mobile ? <UpdateBanner /> : null}
      <div className={`min-h-0 flex-1 ${coarse ? 'zyr-coarse' : ''}`} data-testid="dock">
        <DockviewReact
          components={components}
          defaultTabComponent={DockTab}
          onReady={onReady}
          theme={themeDark}
          className="zyr-dock"
          scrollbars={coarse ? 'native' : 'custom'}
          messages={DOCK_MESSAGES}
          disableFloatingGroups
        />
      </div>
      <ToastList />
    </div>
  );
}

