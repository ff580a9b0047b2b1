// The toolbar's rules apart from its drawing: when it folds, the reception and recording
// states, the start and stop actions with their failure toasts, and the chips of the
// channels sounding now.
import { errorText } from '../core/errors';
import type { RadioStatus } from '../core/store';
import type { AppConfig, Channel, EventRecord, OutputConfig } from '../core/types';
import { NARROW_WIDTH, stripStandardWord } from './shared';

export const LOW_HEIGHT = 500;

/** Folded by itself on a narrow window, or a low landscape one with a coarse pointer. */
export function autoCollapsed(width: number, height: number, coarse: boolean): boolean {
  return width < NARROW_WIDTH || (coarse && height < LOW_HEIGHT && width > height);
}

/** The per-channel button shows in the folded bar only from 640 px up. */
export const showPerWave = (compact: boolean, width: number): boolean => !compact || width >= NARROW_WIDTH;

export type Reception = { text: '受信中' | '再接続中' | '停止'; tone: 'green' | 'amber' | 'grey' };

export function reception(statuses: Record<string, Pick<RadioStatus, 'state'>>): Reception {
  const states = Object.values(statuses).map((s) => s.state.state);
  if (states.includes('running')) return { text: '受信中', tone: 'green' };
  if (states.includes('reconnecting')) return { text: '再接続中', tone: 'amber' };
  return { text: '停止', tone: 'grey' };
}

export const isActiveState = (state: string): boolean => state === 'running' || state === 'reconnecting';

export function anyActive(statuses: Record<string, Pick<RadioStatus, 'state'>>): boolean {
  return Object.values(statuses).some((s) => isActiveState(s.state.state));
}

export const recordingOn = (o: Pick<OutputConfig, 'write_frames' | 'write_events' | 'write_audio'>): boolean =>
  o.write_frames || o.write_events || o.write_audio;

export interface StartStopDeps {
  stopAll(): Promise<unknown>;
  applyConfig(config: AppConfig): Promise<unknown>;
  audioStop(): void;
  audioResume(): void;
  toast(text: string): void;
}

export async function stopReception(d: StartStopDeps): Promise<void> {
  try {
    await d.stopAll();
    d.audioStop();
  } catch (e) {
    d.toast(`停止に失敗: ${errorText(e)}`);
  }
}

export async function startReception(d: StartStopDeps, config: AppConfig): Promise<void> {
  d.audioResume();
  try {
    await d.applyConfig(config);
  } catch (e) {
    d.toast(`設定の反映に失敗: ${errorText(e)}`);
  }
}

/** The caller of a channel's current call: only when its newest call row is a call start. */
export function callerOf(events: readonly EventRecord[], channelId: string): string | null {
  for (const e of events) {
    if (e.ch !== channelId || (e.kind !== 'call_start' && e.kind !== 'call_end')) continue;
    if (e.kind === 'call_end') return null;
    const d = typeof e.detail === 'object' && e.detail !== null ? (e.detail as Record<string, unknown>) : {};
    if (typeof d.caller_name === 'string' && d.caller_name !== '') return d.caller_name;
    if (typeof d.caller === 'number') return `発信者${d.caller}`;
    return null;
  }
  return null;
}

/** A sounding channel's chip text: its name without the standard word, else radio label and id. */
export function chipName(channelId: string, radioLabel: string, known: ReadonlyMap<string, Pick<Channel, 'name'>>): string {
  const c = known.get(channelId);
  if (c) return stripStandardWord(c.name);
  return radioLabel === '' ? channelId : `${radioLabel} ${channelId}`;
}
