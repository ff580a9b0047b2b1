// Rules of the radio card: device identities and presence, the new radio, the gain kept
// or reset on a device change, preset application, the sample-rate plans and their
// hints, the SoapySDR gain defaults and the texts of the channel grid.
import type { AppConfig, DeviceEntry, DeviceSelector, GainConfig, Preset, RadioConfig } from '../core/types';
import { channelShortName, inWindow, mhzText } from '../panels/shared';

export { inWindow };

export const NEW_RADIO_CENTER_HZ = 399243750;
export const NEW_RADIO_RATE = 1024000;
export const RATES = [256000, 1024000, 1536000, 2048000];
export const HACKRF_RANGE: [number, number][] = [[2000000, 20000000]];
export const RTL_DEFAULT_GAINS = [
  0.0, 0.9, 1.4, 2.7, 3.7, 7.7, 8.7, 12.5, 14.4, 15.7, 16.6, 19.7, 20.7, 22.9, 25.4, 28.0, 29.7, 32.8, 33.8, 36.4, 37.2,
  38.6, 40.2, 42.1, 43.4, 43.9, 44.5, 48.0, 49.6,
];

const DRIVER_OF_TYPE: Record<string, string> = { rtl_sdr: 'rtlsdr', hack_rf: 'hackrf', airspy: 'airspy' };

/** The SoapySDR argument key: serial, else uri, else every pair in key order. */
export function argKey(serial: string, args: Record<string, string> | undefined): string {
  if (serial !== '') return `serial=${serial}`;
  const a = args ?? {};
  if (Object.prototype.hasOwnProperty.call(a, 'uri')) return `uri=${a.uri}`;
  return Object.keys(a)
    .sort()
    .map((k) => `${k}=${a[k]}`)
    .join(',');
}

export function listedIdentity(d: DeviceEntry): string {
  if (d.driver === 'soapy') return `soapy:${d.soapy_driver ?? ''}:${argKey(d.serial, d.args)}`;
  return `${d.driver}:${d.serial}`;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const argsOf = (v: unknown): Record<string, string> =>
  typeof v === 'object' && v !== null ? (v as Record<string, string>) : {};

/** A selector's identity key; none for network and file inputs. */
export function selectorIdentity(dev: DeviceSelector): string | null {
  const word = DRIVER_OF_TYPE[dev.type];
  if (word) return `${word}:${text(dev.serial)}`;
  if (dev.type === 'soapy') return `soapy:${text(dev.driver)}:${argKey(text(dev.serial), argsOf(dev.args))}`;
  return null;
}

export function matchedDevice(dev: DeviceSelector, devices: DeviceEntry[]): DeviceEntry | null {
  const word = DRIVER_OF_TYPE[dev.type];
  if (word) return devices.find((d) => d.driver === word && d.serial === text(dev.serial)) ?? null;
  if (dev.type === 'soapy') {
    const key = argKey(text(dev.serial), argsOf(dev.args));
    return devices.find((d) => d.driver === 'soapy' && (d.soapy_driver ?? '') === text(dev.driver) && argKey(d.serial, d.args) === key) ?? null;
  }
  return null;
}

export function isNetworkOrFile(dev: DeviceSelector): boolean {
  return dev.type === 'cu8' || dev.type === 'rtl_tcp' || dev.type === 'spy_server';
}

export function isPresent(dev: DeviceSelector, devices: DeviceEntry[]): boolean {
  return isNetworkOrFile(dev) || matchedDevice(dev, devices) !== null;
}

export function isReceiveOnly(dev: DeviceSelector): boolean {
  return dev.type === 'rtl_tcp' && dev.control === false;
}

export function defaultGain(deviceType: string): GainConfig {
  switch (deviceType) {
    case 'rtl_sdr':
    case 'rtl_tcp':
      return { type: 'rtl_sdr', gain: { mode: 'manual_db', db: 40.2 }, bias_t: false, direct_sampling: false };
    case 'hack_rf':
      return { type: 'hack_rf', amp: false, lna_db: 32, vga_db: 20, bias_t: false };
    case 'airspy':
      return { type: 'airspy', lna: 8, mixer: 8, vga: 8, lna_agc: false, mixer_agc: false, bias_t: false };
    case 'soapy':
      return { type: 'soapy', agc: false, elements: {}, bias_t: false };
    case 'spy_server':
      return { type: 'spy_server', gain: 10 };
    default:
      return { type: 'none' };
  }
}

export function selectorOf(d: DeviceEntry): DeviceSelector {
  switch (d.driver) {
    case 'soapy':
      return { type: 'soapy', driver: d.soapy_driver ?? '', serial: d.serial, args: { ...(d.args ?? {}) } };
    case 'airspy':
      return { type: 'airspy', serial: d.serial };
    case 'hackrf':
      return { type: 'hack_rf', serial: d.serial };
    default:
      return { type: 'rtl_sdr', serial: d.serial };
  }
}

/** A new radio on the first listed device no radio uses, else a cu8 replay. */
export function newRadio(id: string, config: AppConfig, devices: DeviceEntry[]): RadioConfig {
  const used = new Set(config.radios.map((r) => selectorIdentity(r.device)).filter((k) => k !== null));
  const free = devices.find((d) => !used.has(listedIdentity(d)));
  const device: DeviceSelector = free ? selectorOf(free) : { type: 'cu8', path: '' };
  return {
    id,
    label: `受信${config.radios.length + 1}`,
    device,
    center_hz: NEW_RADIO_CENTER_HZ,
    sample_rate: NEW_RADIO_RATE,
    ppm: 0,
    gain: defaultGain(device.type),
    monitored: [],
    preset: null,
  };
}

/** Whether the radio's gain still fits after the device changed from prev to next. */
export function gainFits(gain: GainConfig, prev: DeviceSelector, next: DeviceSelector): boolean {
  switch (gain.type) {
    case 'rtl_sdr':
      return next.type === 'rtl_sdr' || next.type === 'rtl_tcp';
    case 'spy_server':
    case 'airspy':
    case 'hack_rf':
      return next.type === gain.type;
    case 'soapy':
      return prev.type === 'soapy' && next.type === 'soapy' && text(prev.driver) === text(next.driver);
    default:
      return false;
  }
}

export const OPTION_RTL_TCP = '__rtl_tcp';
export const OPTION_SPY = '__spy_server';
export const OPTION_CU8 = '__cu8';
export const OPTION_ABSENT = '__absent';

/** The selector a device option gives (option: a listed index as text, or one of the fixed values). */
export function deviceForOption(option: string, current: DeviceSelector, devices: DeviceEntry[]): DeviceSelector {
  if (option === OPTION_ABSENT) return current;
  if (option === OPTION_RTL_TCP) {
    if (current.type === 'rtl_tcp' && !current.launch_driver) return current;
    return { type: 'rtl_tcp', host: '', port: 1234, control: true };
  }
  if (option === OPTION_SPY) {
    if (current.type === 'spy_server') return current;
    return { type: 'spy_server', host: '', port: 5555 };
  }
  if (option === OPTION_CU8) return { type: 'cu8', path: '' };
  const d = devices[Number(option)];
  return d ? selectorOf(d) : current;
}

export function changeDevice(radio: RadioConfig, next: DeviceSelector): RadioConfig {
  const gain = gainFits(radio.gain, radio.device, next) ? radio.gain : defaultGain(next.type);
  return { ...radio, device: next, gain };
}

/** A dropped or picked file: a replay of it, without gain. */
export function cu8Radio(radio: RadioConfig, path: string): RadioConfig {
  return { ...radio, device: { type: 'cu8', path }, gain: { type: 'none' } };
}

export function applyPreset(radio: RadioConfig, preset: Preset): RadioConfig {
  const at = { center_hz: preset.center_hz, sample_rate: radio.sample_rate };
  return {
    ...radio,
    preset: preset.id,
    center_hz: preset.center_hz,
    monitored: preset.channels.filter((c) => inWindow(c.freq_hz, at)).map((c) => c.id),
  };
}

// ---- sample-rate plans ----

export type RatePlan =
  | { kind: 'none'; hw: number }
  | { kind: 'decimate'; hw: number; factor: number }
  | { kind: 'rational'; hw: number; up: number; down: number };

function gcd(a: number, b: number): number {
  while (b !== 0) [a, b] = [b, a % b];
  return a;
}

export function planRate(rate: number, ranges: [number, number][]): RatePlan | null {
  if (!(rate > 0)) return null;
  const fits = (v: number) => ranges.some(([lo, hi]) => lo - 1 <= v && v <= hi + 1);
  if (fits(rate)) return { kind: 'none', hw: rate };
  for (let f = 2; f <= 64; f++) if (fits(rate * f)) return { kind: 'decimate', hw: rate * f, factor: f };
  const starts = ranges.map(([lo]) => lo).filter((lo) => lo >= rate);
  if (starts.length === 0) return null;
  const c = Math.round(Math.min(...starts));
  const u = Math.round(rate);
  const g = gcd(u, c);
  const down = c / g;
  if (down > 4096) return null;
  return { kind: 'rational', hw: c, up: u / g, down };
}

export function rateLabel(rate: number): string {
  return rate >= 1000000 ? `${(rate / 1e6).toFixed(3)} Msps` : `${rate / 1000} ksps`;
}

export function planHint(plan: RatePlan | null): string {
  if (plan === null) return '（この機種では使えない）';
  const hw = `HW ${(plan.hw / 1e6).toFixed(3)} M`;
  if (plan.kind === 'decimate') return `（${hw} → 1/${plan.factor}）`;
  if (plan.kind === 'rational') return `（${hw} → ${plan.up}/${plan.down}）`;
  return '';
}

// ---- SoapySDR gain elements ----

export interface SoapyGainElement {
  name: string;
  min_db: number;
  max_db: number;
  step_db: number;
}

export interface SoapyCapabilities {
  gains: SoapyGainElement[];
  has_agc: boolean;
  rate_ranges: [number, number][];
  bias_t: boolean;
}

export function elementStep(e: SoapyGainElement): number {
  return e.step_db > 0 ? e.step_db : 0.5;
}

export function elementDefault(e: SoapyGainElement): number {
  const step = elementStep(e);
  const mid = Math.round((e.min_db + e.max_db) / 2 / step) * step;
  return Math.min(e.max_db, Math.max(e.min_db, mid)) + 0;
}

/** The gain with every element of the device that it lacks added at its default; the same object when none is missing. */
export function fillSoapyElements(gain: GainConfig, caps: SoapyCapabilities): GainConfig {
  if (gain.type !== 'soapy') return gain;
  const elements = { ...((gain.elements as Record<string, number> | undefined) ?? {}) };
  let added = false;
  for (const e of caps.gains) {
    if (!Object.prototype.hasOwnProperty.call(elements, e.name)) {
      elements[e.name] = elementDefault(e);
      added = true;
    }
  }
  return added ? { ...gain, elements } : gain;
}

// ---- inputs and texts ----

/** A typed port: digits only (null: ignore the keystroke), capped at 65535, empty as 0. */
export function portFromInput(typed: string): number | null {
  if (!/^\d*$/.test(typed)) return null;
  if (typed === '') return 0;
  return Math.min(65535, Number(typed));
}

export function channelLabel(c: { name: string; group: string; freq_hz: number }): string {
  const freq = mhzText(c.freq_hz);
  const short = channelShortName(c.name, c.group);
  const head = [c.group, short === freq ? '' : short].filter((p) => p !== '').join(' ');
  return head === '' ? freq : `${head} ${freq}`;
}

/** Megabytes of one minute of 8-bit I/Q at the fastest radio's rate. */
export function iqMinuteMb(radios: Pick<RadioConfig, 'sample_rate'>[]): number {
  const top = Math.max(...radios.map((r) => r.sample_rate));
  return Math.round((top * 2 * 60) / 1000000);
}
