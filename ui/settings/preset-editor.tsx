// The preset editor dialog, and the import, export and delete flows of a radio card's
// preset row with the reconciliation that keeps monitored channels valid afterwards.
import { useState } from 'react';
import { appStore, transport } from '../core/app';
import * as bridge from '../core/bridge';
import { errorText } from '../core/errors';
import type { PresetRename } from '../core/store';
import type { AppConfig, Channel, Preset, PresetList } from '../core/types';
import { ModalDialog } from '../panels/dialog';
import { inWindow } from './radio-logic';
import { cleanBody, editRow, newRow, reconcile, renameMap, STANDARDS, toEditorIssues, type EditorIssue, type Transform } from './preset-logic';
import { deepEqual } from './shared';
import { btn, btnPrimary, input, NumberField } from './widgets';

export interface EditorRequest {
  radioId: string;
  presetId: string | null;
  label: string;
  center_hz: number;
  channels: Channel[];
}

export interface SavedReply extends PresetList {
  id: string;
}

let rowKeySeq = 0;

export function PresetEditor(props: { request: EditorRequest; onCancel(): void; onSaved(reply: SavedReply, rename: Record<string, string>): void }) {
  const req = props.request;
  const [label, setLabel] = useState(req.label);
  const [center, setCenter] = useState(req.center_hz);
  const [rows, setRows] = useState(() => req.channels.map((c) => ({ key: ++rowKeySeq, ch: c, opened: req.presetId === null ? null : c.id })));
  const [issues, setIssues] = useState<EditorIssue[]>([]);
  const [saving, setSaving] = useState(false);
  const title = req.presetId === null ? 'プリセットを作成' : 'プリセットを編集';
  const edit = (i: number, change: Partial<Channel>) => setRows((rs) => rs.map((r, j) => (j === i ? { ...r, ch: editRow(r.ch, change) } : r)));

  const save = async () => {
    setSaving(true);
    setIssues([]);
    try {
      const chs = rows.map((r) => r.ch);
      const reply = (await transport.savePreset(req.presetId, cleanBody(label, center, chs))) as SavedReply;
      props.onSaved(reply, renameMap(chs, rows.map((r) => r.opened)));
    } catch (e) {
      setIssues(toEditorIssues(e));
    } finally {
      setSaving(false);
    }
  };

  const general = issues.filter((i) => i.channel === null);
  return (
    <ModalDialog label={title} onEscape={props.onCancel} className="flex max-h-full w-full max-w-5xl flex-col gap-3 overflow-auto rounded border border-neutral-700 bg-neutral-900 p-4">
      <h2 className="text-lg font-semibold">{title}</h2>
      <div className="flex flex-wrap gap-4">
        <label className="flex flex-col gap-1 text-sm">
          表示名
          <input aria-label="表示名" className={`${input} w-72`} value={label} onChange={(e) => setLabel(e.target.value)} />
        </label>
        <label className="flex flex-col gap-1 text-sm">
          中心周波数 [MHz]
          <NumberField ariaLabel="中心周波数" scale={1000000} value={center} onChange={setCenter} />
        </label>
      </div>
      {general.length > 0 ? (
        <ul className="text-sm text-red-400" data-testid="editor-issues">
          {general.map((i, k) => (
            <li key={k}>{i.message}</li>
          ))}
        </ul>
      ) : null}
      {rows.length === 0 ? (
        <p className="text-sm text-neutral-400">波がありません。「＋ 波を追加」から足してください。</p>
      ) : (
        <table className="w-full text-sm">
          <thead>
            <tr className="text-left text-neutral-400">
              <th>名前</th>
              <th>周波数 [MHz]</th>
              <th>方式</th>
              <th>種別</th>
              <th>グループ</th>
              <th>備考</th>
              <th>
                <span className="sr-only">削除</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => {
              const std = STANDARDS.find((s) => s.value === r.ch.standard) ?? STANDARDS[0];
              const rowIssues = issues.filter((x) => x.channel === i);
              return [
                <tr key={r.key} className="align-top">
                  <td>
                    <input aria-label="名前" className={`${input} w-36`} value={r.ch.name} onChange={(e) => edit(i, { name: e.target.value })} />
                  </td>
                  <td>
                    <NumberField ariaLabel="周波数" scale={1000000} value={r.ch.freq_hz} onChange={(v) => edit(i, { freq_hz: v })} />
                    {!inWindow(r.ch.freq_hz, { center_hz: center, sample_rate: 1024000 }) ? (
                      <div className="text-xs text-amber-400">既定の窓幅（1.024 Msps）では監視できません</div>
                    ) : null}
                  </td>
                  <td>
                    <select aria-label="方式" className={input} value={r.ch.standard} onChange={(e) => edit(i, { standard: e.target.value })}>
                      {STANDARDS.map((s) => (
                        <option key={s.value} value={s.value}>
                          {s.label}
                        </option>
                      ))}
                    </select>
                  </td>
                  <td>
                    <select aria-label="種別" className={input} value={r.ch.kind} onChange={(e) => edit(i, { kind: e.target.value })}>
                      {std.kinds.map((k) => (
                        <option key={k.value} value={k.value}>
                          {k.label}
                        </option>
                      ))}
                    </select>
                  </td>
                  <td>
                    <input aria-label="グループ" className={`${input} w-28`} value={r.ch.group} onChange={(e) => edit(i, { group: e.target.value })} />
                  </td>
                  <td>
                    <input aria-label="備考" className={`${input} w-32`} value={r.ch.note ?? ''} onChange={(e) => edit(i, { note: e.target.value })} />
                  </td>
                  <td>
                    <button
                      type="button"
                      aria-label="この波を削除"
                      className={btn}
                      onClick={() => {
                        setRows((rs) => rs.filter((_, j) => j !== i));
                        setIssues([]);
                      }}
                    >
                      削除
                    </button>
                  </td>
                </tr>,
                rowIssues.length > 0 ? (
                  <tr key={`${r.key}-issues`}>
                    <td colSpan={7} className="text-red-400">
                      {rowIssues.map((x, k) => (
                        <div key={k}>{x.message}</div>
                      ))}
                    </td>
                  </tr>
                ) : null,
              ];
            })}
          </tbody>
        </table>
      )}
      <div className="flex justify-end gap-2">
        <button type="button" className={`${btn} mr-auto`} onClick={() => setRows((rs) => [...rs, { key: ++rowKeySeq, ch: newRow(), opened: null }])}>
          ＋ 波を追加
        </button>
        <button type="button" className={btn} onClick={props.onCancel}>
          キャンセル
        </button>
        <button type="button" className={btnPrimary} disabled={saving} onClick={() => void save()}>
          保存
        </button>
      </div>
    </ModalDialog>
  );
}

// ---- flows of the preset row ----

export async function confirmAsk(message: string, title: string): Promise<boolean> {
  if (transport.native) return bridge.ask(message, { title, kind: 'warning' });
  return globalThis.confirm(message);
}

export interface PresetContext {
  /** The working copy as it is now. */
  work(): AppConfig;
  setWork(config: AppConfig, dirty: boolean): void;
}

/** Runs the reconciliation after the preset list changed. */
export async function afterPresetChange(
  ctx: PresetContext,
  reply: PresetList,
  opts: { transform?: Transform | null; deletedId?: string | null; rename?: PresetRename | null } = {},
): Promise<void> {
  const store = appStore.getState();
  const before = store.config;
  const { lost, working } = reconcile({ committed: before, working: ctx.work(), presets: reply.presets, ...opts });
  store.presetsChanged(reply, opts.deletedId ?? null, opts.rename ?? null);
  for (const id of lost) {
    const p = reply.presets.find((x) => x.id === id);
    appStore.getState().toast(`プリセット「${p?.label ?? id}」から無くなった波を、監視から外しました`);
  }
  const after = appStore.getState().config;
  if (!deepEqual(after, before)) {
    transport.saveConfig(after).catch((e) => appStore.getState().toast(`設定の保存に失敗: ${errorText(e)}`));
  }
  ctx.setWork(working, Boolean(opts.transform));
}

/** A preset saved or imported for a radio: it is applied to that radio. */
export function appliedTo(radioId: string, reply: SavedReply, apply: (r: AppConfig['radios'][number], p: Preset) => AppConfig['radios'][number]): Transform | null {
  const p = reply.presets.find((x) => x.id === reply.id);
  if (!p) return null;
  return (c) => ({ ...c, radios: c.radios.map((r) => (r.id === radioId ? apply(r, p) : r)) });
}

function isRefusal(e: unknown): e is { code: string; id?: string } {
  return typeof e === 'object' && e !== null && typeof (e as { code?: unknown }).code === 'string';
}

/** The import flow; resolves with the reply, or null when it ended without one. */
export async function importPreset(file: File | undefined): Promise<SavedReply | null> {
  let call: (overwrite: boolean) => Promise<unknown>;
  if (transport.native) {
    let path: string | null;
    try {
      path = await transport.pickPresetFile();
    } catch (e) {
      appStore.getState().toast(`プリセットを読み込めませんでした: ${errorText(e)}`);
      return null;
    }
    if (!path) return null;
    call = (overwrite) => transport.importPreset(path!, overwrite);
  } else {
    if (!file) return null;
    const text = await file.text();
    call = (overwrite) => transport.importPresetText(file.name, text, overwrite);
  }
  try {
    return (await call(false)) as SavedReply;
  } catch (e) {
    if (isRefusal(e) && e.code === 'exists') {
      const yes = await confirmAsk(`同じ ID の自分用プリセット（${e.id ?? ''}）があります。上書きしますか？`, 'プリセットの読み込み');
      if (!yes) return null;
      try {
        return (await call(true)) as SavedReply;
      } catch (e2) {
        appStore.getState().toast(`プリセットを読み込めませんでした: ${errorText(e2)}`);
        return null;
      }
    }
    appStore.getState().toast(`プリセットを読み込めませんでした: ${errorText(e)}`);
    return null;
  }
}

export async function exportPreset(id: string): Promise<void> {
  try {
    if (transport.native) {
      await transport.exportPreset(id);
      return;
    }
    const { fileName, text } = await transport.exportPresetText(id);
    const url = URL.createObjectURL(new Blob([text], { type: 'application/toml' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = fileName;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  } catch (e) {
    appStore.getState().toast(`プリセットを書き出せませんでした: ${errorText(e)}`);
  }
}

export async function deletePreset(
  ctx: PresetContext,
  preset: Preset,
  othersUsing: string[],
  committedUsing: string[],
): Promise<void> {
  const store = appStore.getState();
  if (othersUsing.length > 0) {
    store.toast(`無線機「${othersUsing.join('、')}」が使っているので削除できません`);
    return;
  }
  if (committedUsing.length > 0) {
    store.toast(`確定済みの設定で、無線機「${committedUsing.join('、')}」がこのプリセットを使っています。別のプリセットに変えて確定してから削除してください。`);
    return;
  }
  if (!(await confirmAsk(`自分用プリセット「${preset.label}」を削除しますか？`, 'プリセットの削除'))) return;
  let reply: PresetList;
  try {
    reply = (await transport.deletePreset(preset.id)) as PresetList;
  } catch (e) {
    appStore.getState().toast(errorText(e));
    return;
  }
  const detach: Transform = (c) => ({
    ...c,
    radios: c.radios.map((r) => (r.preset === preset.id ? { ...r, preset: null, monitored: [] } : r)),
  });
  await afterPresetChange(ctx, reply, { deletedId: preset.id, transform: detach });
}
