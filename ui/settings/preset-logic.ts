// Rules of the preset editor: channel ids, row edits, frequency clean-up, the rename map
// of a save, the issues of a refused save, and the reconciliation of radios after a
// preset list changed.
import { issueText, toIssueList } from '../core/errors';
import type { AppConfig, Channel, Issue, Preset, PresetBody } from '../core/types';
import { detachPreset, dropMissingChannels, renamePresetChannels, type PresetRename } from '../core/store';

export const STANDARDS: { value: string; label: string; kinds: { value: string; label: string }[] }[] = [
  { value: 't102-s', label: 'T102 強化秘話, AMBE+2', kinds: [{ value: 'voice', label: '通話波' }] },
  {
    value: 't61-n',
    label: 'ARIB STD-T61 EL-CELP',
    kinds: [
      { value: 'traffic', label: '通話波' },
      { value: 'control', label: '制御波' },
    ],
  },
];

export function kindsOf(standard: string): string[] {
  return (STANDARDS.find((s) => s.value === standard)?.kinds ?? []).map((k) => k.value);
}

export function channelId(c: Pick<Channel, 'freq_hz' | 'standard' | 'kind'>): string {
  if (c.standard === 't61-n') return `${c.kind === 'control' ? 't61c' : 't61t'}_${c.freq_hz}`;
  return `t102_${c.freq_hz}`;
}

export function newRow(): Channel {
  return { id: 't102_0', name: '', freq_hz: 0, standard: 't102-s', kind: 'voice', group: '' };
}

/** A row with the edit merged: the kind fits the standard, the id follows frequency, standard and kind. */
export function editRow(row: Channel, change: Partial<Channel>): Channel {
  const next: Channel = { ...row, ...change };
  const kinds = kindsOf(next.standard);
  if (kinds.length > 0 && !kinds.includes(next.kind)) next.kind = kinds[0];
  if ('note' in change && (change.note === undefined || change.note === '')) delete next.note;
  if (next.freq_hz !== row.freq_hz || next.standard !== row.standard || next.kind !== row.kind) next.id = channelId(next);
  return next;
}

export const FREQ_CAP = 100000000001;

/** Whole non-negative hertz pass (capped); anything else becomes 0. */
export function cleanFreq(v: number): number {
  if (typeof v !== 'number' || !Number.isInteger(v) || v < 0) return 0;
  return Math.min(v, FREQ_CAP);
}

export function cleanBody(label: string, centerHz: number, rows: Channel[]): PresetBody {
  return { label, center_hz: cleanFreq(centerHz), channels: rows.map((r) => ({ ...r, freq_hz: cleanFreq(r.freq_hz) })) };
}

/** Old id → new id for the rows that existed at opening and whose id changed. */
export function renameMap(rows: Channel[], openedIds: (string | null)[]): Record<string, string> {
  const map: Record<string, string> = {};
  rows.forEach((r, i) => {
    const old = openedIds[i];
    if (old !== null && old !== undefined && old !== r.id) map[old] = r.id;
  });
  return map;
}

export type Transform = (config: AppConfig) => AppConfig;

/** The ids of presets in the new list that some radio of the configuration monitors a lost channel of. */
export function lostPresets(config: AppConfig, presets: Preset[]): string[] {
  const out: string[] = [];
  for (const p of presets) {
    const ids = new Set(p.channels.map((c) => c.id));
    if (config.radios.some((r) => r.preset === p.id && r.monitored.some((m) => !ids.has(m)))) out.push(p.id);
  }
  return out;
}

export interface ReconcileInput {
  committed: AppConfig;
  working: AppConfig;
  presets: Preset[];
  transform?: Transform | null;
  deletedId?: string | null;
  rename?: PresetRename | null;
}

/** The ids of lost presets over both configurations, and the new working copy. */
export function reconcile(input: ReconcileInput): { lost: string[]; working: AppConfig } {
  const { presets, deletedId, rename, transform } = input;
  let committed = input.committed;
  if (deletedId) committed = detachPreset(committed, deletedId);
  if (rename) committed = renamePresetChannels(committed, rename);
  let working = transform ? transform(input.working) : input.working;
  if (rename) working = renamePresetChannels(working, rename);
  const lost = new Set([...lostPresets(committed, presets), ...lostPresets(working, presets)]);
  working = dropMissingChannels(working, presets);
  return { lost: presets.filter((p) => lost.has(p.id)).map((p) => p.id), working };
}

export interface EditorIssue {
  channel: number | null;
  message: string;
}

/** A refused save as the dialog shows it: row issues keep their row, anything else is general. */
export function toEditorIssues(e: unknown): EditorIssue[] {
  if (Array.isArray(e)) {
    return e.map((i) => {
      const o = (typeof i === 'object' && i !== null ? i : {}) as { channel?: unknown };
      return { channel: typeof o.channel === 'number' ? o.channel : null, message: issueText(i as Issue) };
    });
  }
  return [{ channel: null, message: toIssueList(e)[0].message ?? '' }];
}
