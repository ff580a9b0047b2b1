// The top line of the main view: start and stop, the reception and recording states, the
// display pause, the panel menu, the frames-column switch, the settings and tuning entries,
// and the live-audio strip; folded into one short line on small screens.
import { useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { appStore, audio, transport } from '../core/app';
import { errorText } from '../core/errors';
import { useApp } from '../core/hooks';
import type { Channel, Pan } from '../core/types';
import { localPrefs, useLocalPrefs } from '../settings/prefs';
import { CutText } from './cut-text';
import { PanelMenu } from './panel-menu';
import { PopoverLayer, usePopover } from './popover';
import { isCoarsePointer, isTextEntryFocused } from './shared';
import {
  anyActive,
  autoCollapsed,
  callerOf,
  chipName,
  reception,
  recordingOn,
  showPerWave,
  startReception,
  stopReception,
} from './toolbar-logic';
import { TuningDialog } from './tuning-dialog';
import { useViewportSize } from './viewport';

/** Folded or not; the automatic value waits while a text entry has the focus. */
function useCollapsed(): boolean {
  const chosen = useLocalPrefs((p) => p.toolbarCollapsed);
  const { width, height } = useViewportSize();
  const last = useRef<boolean | null>(null);
  if (last.current === null || !isTextEntryFocused()) last.current = autoCollapsed(width, height, isCoarsePointer());
  return chosen ?? last.current;
}

function useAudioPrefs(): number {
  // A counter that moves on every change of the audio preferences or the sounding set.
  const [tick, setTick] = useState(0);
  useEffect(() => audio.onAudioPrefsChanged(() => setTick((t) => t + 1)), []);
  return tick;
}

const startStopDeps = {
  stopAll: () => transport.stopAll(),
  applyConfig: (c: Parameters<typeof transport.applyConfig>[0]) => transport.applyConfig(c),
  audioStop: () => audio.engine.stop(),
  audioResume: () => audio.engine.resume(),
  toast: (t: string) => appStore.getState().toast(t),
};

function StartStop() {
  const active = useApp((s) => anyActive(s.statuses));
  return active ? (
    <button
      type="button"
      className="whitespace-nowrap rounded border border-red-500 px-2 py-0.5 text-sm text-red-300"
      onClick={() => void stopReception(startStopDeps)}
    >
      ■ 停止
    </button>
  ) : (
    <button
      type="button"
      className="whitespace-nowrap rounded bg-amber-500 px-2 py-0.5 text-sm font-semibold text-neutral-950"
      onClick={() => void startReception(startStopDeps, appStore.getState().config)}
    >
      ▶ 開始
    </button>
  );
}

const DOT = { green: 'bg-emerald-400', amber: 'bg-amber-400', grey: 'bg-neutral-500' };

function FoldButton({ folded, buttonRef }: { folded: boolean; buttonRef: RefObject<HTMLButtonElement | null> }) {
  const label = folded ? 'ツールバーを広げる' : 'ツールバーを畳む';
  return (
    <button
      ref={buttonRef}
      type="button"
      title={label}
      aria-label={label}
      aria-expanded={!folded}
      className="rounded border border-neutral-700 px-1.5 text-sm"
      onClick={() => localPrefs.getState().setToolbarCollapsed(!folded)}
    >
      {folded ? '▾' : '▴'}
    </button>
  );
}

async function applyDisplayChange(showFrames: boolean): Promise<void> {
  const s = appStore.getState();
  const next = { ...s.config, display: { ...s.config.display, show_frames: showFrames } };
  s.setConfig(next);
  try {
    await transport.saveConfig(next);
  } catch (e) {
    appStore.getState().toast(`設定の保存に失敗: ${errorText(e)}`);
  }
}

// Set while the settings screen stands in for the main view (a browser, a phone): the main
// view comes back new, and the focus would start again at the top of the page.
let backFromSettings = false;

export function Toolbar() {
  const [tuning, setTuning] = useState(false);
  const settingsButton = useRef<HTMLButtonElement | null>(null);
  const tuningButton = useRef<HTMLButtonElement | null>(null);
  const foldButton = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    if (backFromSettings) {
      backFromSettings = false;
      // The folded bar has no "⚙ 設定".
      (settingsButton.current ?? foldButton.current)?.focus();
    }
    return () => {
      if (appStore.getState().screen === 'settings') backFromSettings = true;
    };
  }, []);
  // The dialog sits beside the bar, not in it: the folded and the expanded bar are different
  // lists, and inside one of them the dialog would be made anew whenever the bar folds or
  // unfolds, losing its playback and its chosen call. A fold while it is open also draws its
  // opening button anew, or not at all: the focus then goes back to the fold button.
  return (
    <>
      <Bar openTuning={() => setTuning(true)} settingsButton={settingsButton} tuningButton={tuningButton} foldButton={foldButton} />
      {tuning ? <TuningDialog onClose={() => setTuning(false)} returnFocus={() => tuningButton.current ?? foldButton.current} /> : null}
    </>
  );
}

interface BarProps {
  openTuning(): void;
  settingsButton: RefObject<HTMLButtonElement | null>;
  tuningButton: RefObject<HTMLButtonElement | null>;
  foldButton: RefObject<HTMLButtonElement | null>;
}

function Bar({ openTuning, settingsButton, tuningButton, foldButton }: BarProps) {
  const folded = useCollapsed();
  const { width } = useViewportSize();
  const { statuses, output, paused, showFrames } = useApp((s) => ({
    statuses: s.statuses,
    output: s.config.output,
    paused: s.paused,
    showFrames: s.config.display.show_frames,
  }));
  const rx = reception(statuses);

  if (folded) {
    return (
      <div className="flex shrink-0 items-center gap-2 border-b border-neutral-800 px-2 py-1" data-testid="toolbar" data-folded="true">
        <StartStop />
        <span role="img" aria-label={rx.text} title={rx.text} className={`inline-block h-2.5 w-2.5 rounded-full ${DOT[rx.tone]}`} />
        <LiveAudioStrip compact perWave={showPerWave(true, width)} />
        <span className="flex-1" />
        <FoldButton folded buttonRef={foldButton} />
      </div>
    );
  }
  const rec = recordingOn(output);
  return (
    <div className="flex shrink-0 flex-wrap items-center gap-2 border-b border-neutral-800 px-2 py-1 text-sm" data-testid="toolbar" data-folded="false">
      <button
        ref={settingsButton}
        type="button"
        title={transport.native ? '設定を別のウィンドウで開く' : '設定を開く'}
        className="whitespace-nowrap rounded border border-neutral-600 px-2 py-0.5 hover:border-amber-400"
        onClick={() => void appStore.getState().openSettings()}
      >
        ⚙ 設定
      </button>
      <StartStop />
      <button
        ref={tuningButton}
        type="button"
        title="録音を聴きながら音質を調整する"
        className="whitespace-nowrap rounded border border-neutral-600 px-2 py-0.5 hover:border-amber-400"
        onClick={openTuning}
      >
        🎚 音質調整
      </button>
      <span className="flex items-center gap-1 whitespace-nowrap rounded border border-neutral-700 px-2 py-0.5" data-testid="reception">
        <span className={`inline-block h-2 w-2 rounded-full ${DOT[rx.tone]}`} />
        {rx.text}
      </span>
      {/* The recording chip, the pause and the live-audio strip break into lines as one piece of
          a fixed least width, so that a call starting or ending never rewraps the bar. Inside it
          the sounding chips come first: the folder path gives way before them. The strip takes
          the rest of the line; its room after its last control is the gap before the panel
          menu. On a phone-sized window they wrap one by one. */}
      <div className="flex min-w-[min(36rem,100%)] flex-1 flex-wrap items-center gap-2 sm:flex-nowrap">
        <span className="flex max-w-72 shrink-[1000] items-center gap-1 rounded border border-neutral-700 px-2 py-0.5" title={output.dir}>
          {/* Only the folder gives way when the chip is narrow: the label and the state stay whole. */}
          <span className="shrink-0 whitespace-nowrap">記録 </span>
          <span className={`shrink-0 ${rec ? 'text-emerald-400' : 'text-neutral-500'}`}>{rec ? 'ON' : 'OFF'}</span>
          <CutText text={output.dir} className="font-mono text-xs text-neutral-400" />
        </span>
        <label className="flex shrink-0 items-center gap-1 whitespace-nowrap">
          <input type="checkbox" checked={paused} onChange={(e) => appStore.getState().setPaused(e.target.checked)} />
          表示を一時停止
        </label>
        <LiveAudioStrip />
      </div>
      <PanelMenu />
      <label
        className="flex items-center gap-1 whitespace-nowrap"
        title="ログ欄に生フレーム（ペイロード）の列を出すか。出さなくても受信と記録は続きます"
      >
        <input type="checkbox" checked={showFrames} onChange={(e) => void applyDisplayChange(e.target.checked)} />
        生フレームの列
      </label>
      <FoldButton folded={false} buttonRef={foldButton} />
    </div>
  );
}

function useKnownChannels(): Map<string, Channel> {
  const presets = useApp((s) => s.presets);
  return useMemo(() => {
    const m = new Map<string, Channel>();
    for (const p of presets) for (const c of p.channels) if (!m.has(c.id)) m.set(c.id, c);
    return m;
  }, [presets]);
}

export function LiveAudioStrip({ compact = false, perWave = false }: { compact?: boolean; perWave?: boolean }) {
  useAudioPrefs();
  const known = useKnownChannels();
  const { radios, events } = useApp((s) => ({ radios: s.config.radios, events: s.events }));
  const masterMuted = audio.masterMuted();
  const sounding = audio.soundingChannels();
  const labelOfRadio = (id: string) => radios.find((r) => r.id === id)?.label ?? '';
  const resume = () => audio.engine.resume();
  const muteLabel = masterMuted ? 'ミュート中（クリックで解除）' : 'ミュート';
  return (
    // In the full bar the strip asks for its chips' whole width and takes the rest of its line;
    // where that is short the chips shorten, each keeping the end of its name. On a phone-sized
    // window the strip counts for a fixed width where the bar breaks into lines.
    <div
      className={`flex items-center gap-1.5 ${compact ? 'min-w-0 flex-wrap' : 'min-w-0 flex-auto max-sm:min-w-72 max-sm:basis-0'}`}
      data-testid="live-audio"
    >
      <button
        type="button"
        title={muteLabel}
        aria-label={muteLabel}
        className="shrink-0 px-1"
        onClick={() => {
          audio.setMasterMuted(!masterMuted);
          resume();
        }}
      >
        {masterMuted ? '🔇' : '🔊'}
      </button>
      <input
        type="range"
        aria-label="音量"
        className="w-20 shrink-0 accent-amber-500"
        min={0}
        max={1}
        step={0.05}
        value={audio.masterVolume()}
        onChange={(e) => {
          audio.setMasterVolume(Number(e.target.value));
          resume();
        }}
      />
      {!compact ? (
        sounding.length === 0 ? (
          <span className="truncate text-xs text-neutral-500">音声なし</span>
        ) : (
          sounding.map((s) => {
            const prefs = audio.trackPrefs(s.channelId);
            const name = chipName(s.channelId, labelOfRadio(s.radioId), known);
            const cut = name.lastIndexOf(' ') + 1;
            const [lead, last] = [name.slice(0, cut), name.slice(cut)];
            const caller = callerOf(events, s.channelId);
            const tone = prefs.muted ? 'text-neutral-500 line-through' : masterMuted ? 'text-neutral-500' : 'text-emerald-400';
            return (
              <button
                key={s.channelId}
                type="button"
                data-testid="sounding-chip"
                aria-pressed={!prefs.muted}
                title={`${known.get(s.channelId)?.name ?? s.channelId}（クリックでミュートを切り替え）`}
                className={`flex min-w-0 overflow-hidden rounded border border-neutral-700 px-1.5 text-xs ${tone}`}
                onClick={() => {
                  audio.setTrackPrefs(s.channelId, { muted: !prefs.muted });
                  resume();
                }}
              >
                {/* Names of one group share their start ("NEXCO 通話1", "NEXCO 通話2"): a short
                    chip cuts the start and the caller, and keeps the name's last word. */}
                {lead !== '' ? <CutText text={lead} /> : null}
                <span className="shrink-0">{last}</span>
                {caller !== null ? <CutText text={` ← ${caller}`} /> : null}
                {prefs.pan === 'left' ? (
                  <span className="ml-1 shrink-0 text-amber-300" title="左だけで鳴らしています">
                    L
                  </span>
                ) : prefs.pan === 'right' ? (
                  <span className="ml-1 shrink-0 text-amber-300" title="右だけで鳴らしています">
                    R
                  </span>
                ) : null}
              </button>
            );
          })
        )
      ) : null}
      {!compact || perWave ? <PerWave /> : null}
    </div>
  );
}

const PANS: [Pan, string][] = [
  ['left', '左'],
  ['both', '両方'],
  ['right', '右'],
];

function PerWave() {
  const pop = usePopover(300);
  const { radios, presets } = useApp((s) => ({ radios: s.config.radios, presets: s.presets }));
  useAudioPrefs();
  const monitored = new Set(radios.flatMap((r) => r.monitored));
  const order: Channel[] = [];
  const seen = new Set<string>();
  for (const r of radios) {
    const p = presets.find((x) => x.id === r.preset);
    for (const c of p?.channels ?? []) {
      if (seen.has(c.id) || !monitored.has(c.id) || c.kind === 'control') continue;
      seen.add(c.id);
      order.push(c);
    }
  }
  const resume = () => audio.engine.resume();
  return (
    <>
      <button
        ref={pop.anchorRef}
        type="button"
        title="波ごとのミュート・音量・左右"
        aria-haspopup="dialog"
        aria-expanded={pop.open}
        className="shrink-0 whitespace-nowrap rounded border border-neutral-700 px-1.5 text-xs"
        onClick={pop.toggle}
      >
        波ごと ▾
      </button>
      <PopoverLayer popover={pop} label="波ごと">
        {order.length === 0 ? (
          <div className="px-2 py-1 text-neutral-400">監視中の音声の波がありません</div>
        ) : (
          order.map((c) => {
            const p = audio.trackPrefs(c.id);
            return (
              <div key={c.id} className="flex items-center gap-2 px-1 py-0.5 text-xs">
                <label className="flex min-w-0 flex-1 items-center gap-1" title="チェックするとこの波を鳴らさない">
                  <input
                    type="checkbox"
                    aria-label={`${c.name} をミュート`}
                    checked={p.muted}
                    onChange={(e) => {
                      audio.setTrackPrefs(c.id, { muted: e.target.checked });
                      resume();
                    }}
                  />
                  <span className={`truncate ${p.muted ? 'line-through text-neutral-500' : ''}`}>{c.name}</span>
                </label>
                <input
                  type="range"
                  aria-label={`${c.name} の音量`}
                  className="w-16 accent-amber-500"
                  min={0}
                  max={1}
                  step={0.05}
                  value={p.volume}
                  onChange={(e) => {
                    audio.setTrackPrefs(c.id, { volume: Number(e.target.value) });
                    resume();
                  }}
                />
                <div role="group" aria-label={`${c.name} の左右`} className="flex gap-0.5">
                  {PANS.map(([pan, label]) => (
                    <button
                      key={pan}
                      type="button"
                      aria-pressed={p.pan === pan}
                      className={`rounded border px-1 ${p.pan === pan ? 'border-amber-400 text-amber-300' : 'border-neutral-700'}`}
                      onClick={() => {
                        audio.setTrackPrefs(c.id, { pan });
                        resume();
                      }}
                    >
                      {label}
                    </button>
                  ))}
                </div>
              </div>
            );
          })
        )}
      </PopoverLayer>
    </>
  );
}
