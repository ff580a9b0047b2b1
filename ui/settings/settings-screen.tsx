// The settings screen: a private working copy of the configuration (radios, output,
// display) applied as a whole, and the sections whose settings act at once.
import { useCallback, useEffect, useRef, useState } from 'react';
import { appStore, audio, transport } from '../core/app';
import * as bridge from '../core/bridge';
import { errorText, issueText, toIssueList } from '../core/errors';
import { useApp } from '../core/hooks';
import type { AppConfig, Issue, RadioConfig } from '../core/types';
import { ToastList } from '../panels/popover';
import { DisplaySection, OutputSection } from './output-section';
import { afterPresetChange, appliedTo, deletePreset, exportPreset, importPreset, PresetEditor, type EditorRequest, type PresetContext, type SavedReply } from './preset-editor';
import { RadioCard } from './radio-card';
import { applyPreset, cu8Radio, newRadio } from './radio-logic';
import { AudioOutputSection, DiagnosticsSection, LicenceDialog, WebConsoleSection } from './services';
import { deepEqual, isActiveState } from './shared';
import { ServerUpdateSection, UpdateBanner, VersionRow } from './update';
import { btn, btnPrimary } from './widgets';

const labelOf = (r: RadioConfig) => (r.label === '' ? r.id : r.label);

function soapyLine(s: unknown): string | null {
  const o = (typeof s === 'object' && s !== null ? s : {}) as { state?: string; lib_version?: string; message?: string };
  if (o.state === 'loaded') return `SoapySDR ${o.lib_version ?? ''} を読み込みました`;
  if (o.state === 'not_found') return 'SoapySDR は見つかりません（Pluto などを SoapySDR 経由で使うときに入れます）';
  return `SoapySDR を読み込めません: ${o.message ?? ''}`;
}

/** Leaves the screen: a newer outside configuration becomes the committed one. */
function leave(): void {
  const s = appStore.getState();
  if (s.externalConfig) s.setConfig(s.externalConfig);
  s.setExternalConfig(null);
  s.setSettingsDirty(false);
}

async function closeScreen(): Promise<void> {
  leave();
  if (!transport.native) {
    appStore.getState().setScreen('main');
    return;
  }
  try {
    await transport.closeSettings();
  } catch (e) {
    appStore.getState().toast(`ウィンドウを閉じられませんでした: ${errorText(e)}`);
  }
}

export function SettingsScreen() {
  const { config, externalConfig, devices, presets, statuses } = useApp((s) => ({
    config: s.config,
    externalConfig: s.externalConfig,
    devices: s.devices,
    presets: s.presets,
    statuses: s.statuses,
  }));
  const [work, setWorkState] = useState<AppConfig>(() => structuredClone(config));
  const [dirty, setDirtyState] = useState(false);
  const [issues, setIssues] = useState<Issue[]>([]);
  const [applying, setApplying] = useState(false);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const [editor, setEditor] = useState<EditorRequest | null>(null);
  const [licences, setLicences] = useState(false);
  const [soapy, setSoapy] = useState<string | null>(null);
  const workRef = useRef(work);
  workRef.current = work;
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;

  const setDirty = useCallback((d: boolean) => {
    dirtyRef.current = d;
    setDirtyState(d);
    appStore.getState().setSettingsDirty(d);
  }, []);
  const edit = useCallback(
    (next: AppConfig) => {
      workRef.current = next;
      setWorkState(next);
      setDirty(true);
    },
    [setDirty],
  );

  // A clean screen follows the committed configuration.
  useEffect(() => {
    if (!dirtyRef.current) setWorkState(structuredClone(config));
  }, [config]);

  useEffect(() => {
    transport.soapyStatus().then(
      (s) => setSoapy(soapyLine(s)),
      () => {},
    );
    return () => leave();
  }, []);

  // Files dragged over the desktop window: the shell says where the pointer is (in physical
  // pixels) and, on the drop, what was dropped; the card under it takes the first file. The
  // page accepts the drag itself, or the window would refuse the drop.
  useEffect(() => {
    if (!transport.native) return;
    const targetAt = (x: number, y: number): string | null => {
      const ratio = window.devicePixelRatio || 1;
      const el = document.elementFromPoint(x / ratio, y / ratio)?.closest('[data-radio-id]');
      const id = el?.getAttribute('data-radio-id') ?? null;
      if (id !== null) return id;
      const radios = workRef.current.radios;
      return radios.length === 1 ? radios[0].id : null;
    };
    const accept = (e: DragEvent) => {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
    };
    for (const name of ['dragenter', 'dragover', 'drop'] as const) window.addEventListener(name, accept);
    let gone = false;
    let off: (() => void) | null = null;
    bridge
      .onFileDrag((ev) => {
        if (ev.kind === 'leave') {
          setDropTarget(null);
          return;
        }
        const id = targetAt(ev.x, ev.y);
        if (ev.kind !== 'drop') {
          setDropTarget(id);
          return;
        }
        setDropTarget(null);
        const paths = ev.paths ?? [];
        if (id === null || paths.length === 0) return;
        const radios = workRef.current.radios.map((r) => (r.id === id ? cu8Radio(r, paths[0]) : r));
        edit({ ...workRef.current, radios });
      })
      .then(
        (u) => {
          if (gone) u();
          else off = u;
        },
        () => {},
      );
    return () => {
      gone = true;
      off?.();
      for (const name of ['dragenter', 'dragover', 'drop'] as const) window.removeEventListener(name, accept);
    };
  }, [edit]);

  const anyActive = Object.values(statuses).some((s) => isActiveState(s.state?.state));
  const showCancel = anyActive || config.radios.length > 0;
  const showBanner = dirty && externalConfig !== null && !deepEqual(externalConfig, config) && !deepEqual(externalConfig, work);

  const apply = async () => {
    audio.engine.resume();
    setApplying(true);
    const sent = workRef.current;
    try {
      await transport.applyConfig(sent);
      const s = appStore.getState();
      s.setConfig(sent);
      setIssues([]);
      s.setExternalConfig(null);
      await closeScreen();
    } catch (e) {
      setIssues(toIssueList(e));
    } finally {
      setApplying(false);
    }
  };

  const reread = () => {
    const ext = appStore.getState().externalConfig;
    if (!ext) return;
    const s = appStore.getState();
    s.setConfig(ext);
    workRef.current = ext;
    setWorkState(ext);
    setDirty(false);
    s.setExternalConfig(null);
  };

  const presetCtx: PresetContext = {
    work: () => workRef.current,
    setWork: (c, makesDirty) => {
      workRef.current = c;
      setWorkState(c);
      if (makesDirty) setDirty(true);
    },
  };

  const onSaved = (radioId: string, presetId: string | null, reply: SavedReply, rename: Record<string, string>) => {
    setEditor(null);
    if (presetId === null) {
      void afterPresetChange(presetCtx, reply, { transform: appliedTo(radioId, reply, applyPreset) });
    } else {
      void afterPresetChange(presetCtx, reply, { rename: { preset: presetId, ids: rename } });
    }
  };

  const replaceAt = (i: number, r: RadioConfig) => {
    const radios = workRef.current.radios.slice();
    radios[i] = r;
    edit({ ...workRef.current, radios });
  };

  const general = issues.filter((i) => i.radio === undefined || i.radio === null);
  return (
    <div className="flex min-h-0 flex-1 flex-col overflow-auto" data-testid="settings-screen">
      {transport.native ? <UpdateBanner /> : null}
      <div className="mx-auto flex w-full max-w-5xl flex-col gap-4 p-4">
        <div className="flex flex-wrap items-center gap-3">
          <h1 className="text-xl font-semibold">設定</h1>
          <span className="text-sm text-neutral-400">無線機と出力先を決めて「確定して開始」</span>
          <button
            type="button"
            className={`${btn} ml-auto`}
            onClick={() => {
              transport.listDevices().then(
                (l) => appStore.getState().setDevices(l),
                () => {},
              );
            }}
          >
            デバイス再検出
          </button>
        </div>
        {showBanner ? (
          <div role="alert" className="flex flex-wrap items-center gap-3 rounded border border-amber-500 bg-amber-950/40 px-3 py-2 text-sm">
            <span>ほかの画面で設定が変わりました</span>
            <button type="button" className={btn} onClick={reread}>
              読み直す
            </button>
            <span className="text-xs text-neutral-400">押すと、編集中の内容は捨てられます</span>
          </div>
        ) : null}
        {devices.errors.length > 0 ? <p className="text-sm text-red-400">列挙エラー: {devices.errors.join(' / ')}</p> : null}

        <section className="flex flex-col gap-3" data-testid="radios-section">
          <div className="flex items-center gap-3">
            <h2 className="text-base font-semibold">無線機</h2>
            <button
              type="button"
              className={btn}
              onClick={() => {
                const w = workRef.current;
                edit({ ...w, radios: [...w.radios, newRadio(`r${Date.now()}`, w, appStore.getState().devices.devices)] });
              }}
            >
              ＋ 無線機を追加
            </button>
          </div>
          {work.radios.length === 0 ? <p className="text-sm text-neutral-400">無線機がありません。「＋ 無線機を追加」から始めてください。</p> : null}
          {work.radios.map((r, i) => {
            const preset = r.preset === null ? undefined : presets.find((p) => p.id === r.preset);
            const others = work.radios.filter((o, j) => j !== i && r.preset !== null && o.preset === r.preset).map(labelOf);
            const committed = config.radios.filter((o) => r.preset !== null && o.preset === r.preset).map(labelOf);
            return (
              <RadioCard
                key={r.id}
                radio={r}
                devices={devices.devices}
                presets={presets}
                issues={issues.filter((x) => x.radio === r.id).map(issueText)}
                dropTarget={dropTarget === r.id}
                onChange={(next) => replaceAt(i, next)}
                onRemove={() => edit({ ...workRef.current, radios: workRef.current.radios.filter((_, j) => j !== i) })}
                presetActions={{
                  duplicate: () => preset && setEditor({ radioId: r.id, presetId: null, label: `${preset.label} のコピー`, center_hz: preset.center_hz, channels: preset.channels }),
                  create: () => setEditor({ radioId: r.id, presetId: null, label: '', center_hz: r.center_hz, channels: [] }),
                  edit: () => preset && setEditor({ radioId: r.id, presetId: preset.id, label: preset.label, center_hz: preset.center_hz, channels: preset.channels }),
                  importFile: (file) => {
                    void importPreset(file).then((reply) => {
                      if (reply) void afterPresetChange(presetCtx, reply, { transform: appliedTo(r.id, reply, applyPreset) });
                    });
                  },
                  exportPreset: () => preset && void exportPreset(preset.id),
                  remove: () => preset && void deletePreset(presetCtx, preset, others, committed),
                }}
              />
            );
          })}
          {soapy !== null ? <p className="text-xs text-neutral-400">{soapy}</p> : null}
        </section>

        <OutputSection work={work} onChange={edit} />
        <DisplaySection work={work} onChange={edit} />
        {transport.native ? <WebConsoleSection /> : null}
        <AudioOutputSection />
        {transport.native ? <DiagnosticsSection /> : null}

        {general.length > 0 ? (
          <ul className="text-sm text-red-400" data-testid="general-issues">
            {general.map((x, k) => (
              <li key={k}>{issueText(x)}</li>
            ))}
          </ul>
        ) : null}

        <div className="flex flex-wrap items-center justify-end gap-3 border-t border-neutral-800 pt-3">
          <span className="text-xs text-neutral-400">設定はアプリの設定フォルダに自動保存されます</span>
          {showCancel ? (
            <button type="button" className={btn} onClick={() => void closeScreen()}>
              キャンセル
            </button>
          ) : null}
          <button type="button" className={btnPrimary} disabled={applying || work.radios.length === 0} onClick={() => void apply()}>
            {anyActive ? '確定して反映 →' : '確定して開始 →'}
          </button>
        </div>

        {transport.native ? <VersionRow onLicences={() => setLicences(true)} /> : <ServerUpdateSection />}
      </div>
      {editor ? (
        <PresetEditor
          request={editor}
          onCancel={() => setEditor(null)}
          onSaved={(reply, rename) => onSaved(editor.radioId, editor.presetId, reply, rename)}
        />
      ) : null}
      {licences ? <LicenceDialog onClose={() => setLicences(false)} /> : null}
      <ToastList />
    </div>
  );
}
