// Texts and states of the radios panel: input and gain descriptions, signal ranges,
// durations, the I/Q capture button and the replay controls, kept apart from the
// components so they can be checked on their own.
import type { IqRecordingState, RadioStatus } from '../core/store';
import type { DeviceSelector, GainConfig, Playback, RadioConfig } from '../core/types';

const str = (v: unknown): string => (v === undefined || v === null ? '' : String(v));
const tail8 = (v: unknown): string => str(v).slice(-8);
export const fileNameOf = (path: string): string => path.split('/').pop() ?? path;

export function inputText(device: DeviceSelector): string {
  switch (device.type) {
    case 'cu8':
      return `cu8 ${fileNameOf(str(device.path))}`;
    case 'rtl_tcp':
      return `rtl_tcp ${str(device.host)}:${str(device.port)}`;
    case 'spy_server':
      return `SpyServer ${str(device.host)}:${str(device.port)}`;
    case 'rtl_sdr':
      return `RTL-SDR ${tail8(device.serial)}`;
    case 'airspy':
      return `Airspy ${tail8(device.serial)}`;
    case 'hack_rf':
      return `HackRF ${tail8(device.serial)}`;
    case 'soapy': {
      const serial = str(device.serial);
      const args = (device.args ?? {}) as Record<string, string>;
      const what = serial !== '' ? serial.slice(-8) : str(args.uri);
      return `SoapySDR（${str(device.driver)}） ${what}`.trimEnd();
    }
    default:
      return device.type;
  }
}

export function gainText(gain: GainConfig): string {
  switch (gain.type) {
    case 'rtl_sdr': {
      const g = (gain.gain ?? {}) as { mode?: string; db?: number };
      return g.mode === 'auto' ? 'AGC' : `${str(g.db)} dB`;
    }
    case 'airspy': {
      const lna = gain.lna_agc ? '自動' : str(gain.lna);
      const mix = gain.mixer_agc ? '自動' : str(gain.mixer);
      return `LNA${lna}/MIX${mix}/VGA${str(gain.vga)}`;
    }
    case 'hack_rf':
      return `${gain.amp ? 'AMP/' : ''}LNA${str(gain.lna_db)}/VGA${str(gain.vga_db)}`;
    case 'soapy': {
      if (gain.agc) return '自動';
      const elements = Object.entries((gain.elements ?? {}) as Record<string, number>).sort(([a], [b]) =>
        a < b ? -1 : a > b ? 1 : 0,
      );
      if (elements.length === 0) return '—';
      return `${elements.map(([k, v]) => `${k} ${v}`).join(' / ')} dB`;
    }
    case 'spy_server':
      return `gain ${str(gain.gain)}`;
    default:
      return '—';
  }
}

/** The radio's gain as shown: "受信のみ" for an rtl_tcp input that does not program the dongle. */
export function radioGainText(radio: Pick<RadioConfig, 'device' | 'gain'>): string {
  if (radio.device.type === 'rtl_tcp' && !radio.device.control) return '受信のみ';
  return gainText(radio.gain);
}

export function dbText(v: number): string {
  const r = Math.round(v);
  return `${r < 0 ? '−' : '+'}${Math.abs(r)} dB`;
}

/** The weakest to the strongest value ("+3〜+15 dB"), one value when both round alike, "—" when none. */
export function signalRangeText(values: number[]): string {
  if (values.length === 0) return '—';
  const lo = Math.min(...values);
  const hi = Math.max(...values);
  if (Math.round(lo) === Math.round(hi)) return dbText(lo);
  return `${dbText(lo).slice(0, -3)}〜${dbText(hi)}`;
}

/** h:mm:ss from one hour up, else m:ss. */
export function durationText(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

export type RateTone = 'none' | 'bad' | 'fair' | 'good';

export function rateTone(rate: number | null): RateTone {
  if (rate === null) return 'none';
  return rate < 0.5 ? 'bad' : rate < 0.9 ? 'fair' : 'good';
}

export function rateText(rate: number | null): string {
  return rate === null ? '—' : `${Math.round(rate * 100)}%`;
}

export function stateDotTone(status: RadioStatus | undefined): 'green' | 'red' | 'amber' | 'grey' {
  const s = status?.state.state ?? 'idle';
  if (s === 'running') return 'green';
  if (s === 'error') return 'red';
  if (s === 'opening' || s === 'reconnecting') return 'amber';
  return 'grey';
}

// ---- the I/Q capture button ----

export interface IqButton {
  label: string;
  title: string;
  disabled: boolean;
  tone: 'idle' | 'waiting' | 'manual' | 'voice';
}

export function iqElapsedText(rec: IqRecordingState, now: number): string {
  const secs = Math.max(0, Math.floor((now - rec.startedAt) / 1000));
  return `${secs}s ${(rec.bytes / 1000000).toFixed(1)}MB`;
}

export function iqButton(
  status: RadioStatus | undefined,
  rec: IqRecordingState | undefined,
  manual: boolean,
  now: number,
): IqButton {
  const recording = rec?.recording === true;
  const file = rec?.path ? fileNameOf(rec.path) : '';
  let label: string;
  let title: string;
  let tone: IqButton['tone'];
  if (manual && !recording) {
    label = '開始待ち…';
    title = '録音の開始を待っている。押すと取り消す';
    tone = 'waiting';
  } else if (manual && recording) {
    label = `■ 停止 ${iqElapsedText(rec!, now)}`;
    title = `IQ を録音中${file ? `: ${file}` : ''}。押すと止める`;
    tone = 'manual';
  } else if (recording) {
    label = `自動 ${iqElapsedText(rec!, now)}`;
    title = `音声に合わせて IQ を自動で録音中${file ? `: ${file}` : ''}。押すと音声が途切れても録音を続ける`;
    tone = 'voice';
  } else {
    label = '● IQ 録音';
    title = `IQ（cu8）を出力先の iq フォルダに録音する${file ? `。前回: ${file}` : ''}`;
    tone = 'idle';
  }
  const state = status?.state.state ?? 'idle';
  let disabled = false;
  if (state !== 'running' && state !== 'reconnecting') {
    disabled = true;
    title = '受信中の無線機だけ録音できます';
  } else if (state === 'reconnecting' && !manual) {
    disabled = true;
    title = '再接続中は録音を始められません';
  }
  return { label, title, disabled, tone };
}

// ---- the replay controls ----

export interface ReplayView {
  button: { label: string; title?: string; command: { type: 'pause' } | { type: 'resume' } };
  endSeconds: number;
  posSeconds: number;
  positionText: string;
  clock: { text: string; title: string };
}

export const SPEEDS: { label: string; value: number }[] = [
  { label: '0.5×', value: 0.5 },
  { label: '1×', value: 1 },
  { label: '2×', value: 2 },
  { label: '4×', value: 4 },
  { label: '最速', value: 0 },
];

const pad2 = (n: number) => String(n).padStart(2, '0');

export function localStamp(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

/** The replay button's texts: while it plays, while it is paused, once it has reached its end. */
export const REPLAY_LABELS = ['一時停止', '再生', '先頭から再生'] as const;

/** The replay's state; `dragSeconds` is the slider's value while the user holds it. */
export function replayView(pb: Playback, dragSeconds: number | null): ReplayView {
  const rate = pb.sample_rate > 0 ? pb.sample_rate : 1;
  const endSeconds = Math.floor(pb.total / rate);
  const posSeconds = dragSeconds ?? Math.min(Math.floor(pb.pos / rate), endSeconds);
  const button = pb.ended
    ? { label: REPLAY_LABELS[2], title: '終端に着いて止まっている。押すと先頭から読み直す', command: { type: 'resume' as const } }
    : pb.paused
      ? { label: REPLAY_LABELS[1], command: { type: 'resume' as const } }
      : { label: REPLAY_LABELS[0], command: { type: 'pause' as const } };
  const started = pb.started_utc ? Date.parse(pb.started_utc) : NaN;
  const posMs = dragSeconds !== null ? dragSeconds * 1000 : Math.floor((pb.pos / rate) * 1000);
  const clock = Number.isFinite(started)
    ? { text: localStamp(started + posMs), title: '録音した時刻' }
    : { text: durationText(posSeconds), title: '録音した時刻が分からないので、先頭からの経過' };
  return {
    button,
    endSeconds,
    posSeconds,
    positionText: `${durationText(posSeconds)} / ${durationText(endSeconds)}`,
    clock,
  };
}

export function seekCommand(seconds: number, pb: Playback): { type: 'seek'; samples: number } {
  const rate = pb.sample_rate > 0 ? pb.sample_rate : 1;
  return { type: 'seek', samples: Math.round(seconds * rate) };
}
