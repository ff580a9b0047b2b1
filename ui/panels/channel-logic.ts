// Which channels the configured radios offer and how monitoring is switched: the rows
// of the channel table, the waterfall markers of a radio, and the toggle that updates
// the store at once and then tells the back end.
import type { AppState } from '../core/store';
import type { Transport } from '../core/transport';
import type { AppConfig, Channel, Preset, RadioConfig } from '../core/types';
import { errorText } from '../core/errors';
import { inWindow } from './shared';
import type { Marker } from './waterfall-math';

export const STANDARD_NAMES: Record<string, string> = { 't102-s': 'T102', 't61-n': 'T61' };
export const ACTIVE_MS = 3000;

export function presetOf(radio: RadioConfig, presets: Preset[]): Preset | undefined {
  return radio.preset === null ? undefined : presets.find((p) => p.id === radio.preset);
}

export interface ChannelRow {
  channel: Channel;
  /** The radio that monitors it, if any (the first one). */
  radio: RadioConfig | null;
  /** The radio a click switches: the monitoring one, else the first whose preset and window hold it. */
  target: RadioConfig | null;
  monitored: boolean;
  selectable: boolean;
}

/** Every channel of the radios' presets once, in radio order and then preset order. */
export function channelRows(config: AppConfig, presets: Preset[]): ChannelRow[] {
  const seen = new Set<string>();
  const out: ChannelRow[] = [];
  for (const r of config.radios) {
    const p = presetOf(r, presets);
    if (!p) continue;
    for (const c of p.channels) {
      if (seen.has(c.id)) continue;
      seen.add(c.id);
      const radio = config.radios.find((x) => x.monitored.includes(c.id)) ?? null;
      const target =
        radio ?? config.radios.find((x) => presetOf(x, presets)?.channels.some((pc) => pc.id === c.id) && inWindow(c.freq_hz, x)) ?? null;
      out.push({ channel: c, radio, target, monitored: radio !== null, selectable: target !== null });
    }
  }
  return out;
}

/** The waterfall markers of one radio: its preset's channels inside its window. */
export function radioMarkers(radio: RadioConfig, presets: Preset[]): Marker[] {
  const p = presetOf(radio, presets);
  if (!p) return [];
  return p.channels
    .filter((c) => inWindow(c.freq_hz, radio))
    .map((c) => ({
      id: c.id,
      freqHz: c.freq_hz,
      label: c.group,
      name: c.name,
      active: radio.monitored.includes(c.id),
      control: c.kind === 'control',
    }));
}

/** The radio's monitored list with the channel added at the end or taken out. */
export function toggledList(radio: RadioConfig, channelId: string): string[] {
  return radio.monitored.includes(channelId) ? radio.monitored.filter((id) => id !== channelId) : [...radio.monitored, channelId];
}

/** Switches monitoring of a channel on a radio: the store first, then the back end. */
export async function toggleMonitoring(
  getState: () => Pick<AppState, 'config' | 'setConfig' | 'toast'>,
  transport: Pick<Transport, 'applyPatch'>,
  radioId: string,
  channelId: string,
): Promise<void> {
  const s = getState();
  const radio = s.config.radios.find((r) => r.id === radioId);
  if (!radio) return;
  const monitored = toggledList(radio, channelId);
  s.setConfig({ ...s.config, radios: s.config.radios.map((r) => (r.id === radioId ? { ...r, monitored } : r)) });
  try {
    await transport.applyPatch(radioId, { monitored });
  } catch (e) {
    getState().toast(`監視の切り替えに失敗: ${errorText(e)}`);
  }
}

/** Whether a row lights up: a call open on it, or a frame or event less than 3 s ago. */
export function isActive(lastAt: number | undefined, callOpen: boolean, now: number): boolean {
  return callOpen || (lastAt !== undefined && lastAt > 0 && now - lastAt < ACTIVE_MS);
}

/** Each channel monitored by any radio, in channel-table order. */
export function monitoredChannels(rows: ChannelRow[]): Channel[] {
  return rows.filter((r) => r.monitored).map((r) => r.channel);
}
