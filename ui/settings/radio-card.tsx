// One radio of the working copy: label, input device, centre, window width, ppm, gain,
// preset and the monitored channels. Every change hands a whole new radio upwards.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { transport } from '../core/app';
import { errorText } from '../core/errors';
import type { DeviceEntry, GainConfig, Preset, RadioConfig } from '../core/types';
import {
  applyPreset,
  argKey,
  changeDevice,
  channelLabel,
  cu8Radio,
  deviceForOption,
  elementDefault,
  elementStep,
  fillSoapyElements,
  HACKRF_RANGE,
  inWindow,
  isPresent,
  isReceiveOnly,
  matchedDevice,
  OPTION_ABSENT,
  OPTION_CU8,
  OPTION_RTL_TCP,
  OPTION_SPY,
  planHint,
  planRate,
  portFromInput,
  rateLabel,
  RATES,
  RTL_DEFAULT_GAINS,
  selectorIdentity,
  type SoapyCapabilities,
} from './radio-logic';
import { btn, Check, Field, input, NumberField } from './widgets';

export interface PresetRowActions {
  duplicate(): void;
  create(): void;
  importFile(file?: File): void;
  edit(): void;
  exportPreset(): void;
  remove(): void;
}

export interface RadioCardProps {
  radio: RadioConfig;
  devices: DeviceEntry[];
  presets: Preset[];
  issues: string[];
  dropTarget: boolean;
  onChange(radio: RadioConfig): void;
  onRemove(): void;
  presetActions: PresetRowActions;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown, d = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : d);

function PortInput(props: { value: number; onChange: (v: number) => void; ariaLabel: string }) {
  return (
    <input
      type="text"
      inputMode="numeric"
      aria-label={props.ariaLabel}
      className={`${input} w-24`}
      value={props.value === 0 ? '' : String(props.value)}
      onChange={(e) => {
        const v = portFromInput(e.target.value);
        if (v !== null) props.onChange(v);
      }}
    />
  );
}

function Slider(props: { label: string; value: number; min: number; max: number; step: number; suffix: string; disabled?: boolean; onChange: (v: number) => void }) {
  return (
    <label className={`flex items-center gap-2 text-sm ${props.disabled ? 'opacity-50' : ''}`}>
      <span className="w-12">{props.label}</span>
      <input
        type="range"
        aria-label={props.label}
        className="accent-amber-500"
        min={props.min}
        max={props.max}
        step={props.step}
        value={props.value}
        disabled={props.disabled}
        onChange={(e) => props.onChange(Number(e.target.value))}
      />
      <span className="w-20 tabular-nums text-neutral-300">
        {props.value}
        {props.suffix}
      </span>
    </label>
  );
}

function useRtlGains(radio: RadioConfig, present: boolean): number[] {
  const serial = radio.device.type === 'rtl_sdr' ? str(radio.device.serial) : '';
  const [gains, setGains] = useState<number[]>([]);
  useEffect(() => {
    setGains([]);
    if (radio.device.type !== 'rtl_sdr' || serial === '' || !present) return;
    let live = true;
    transport.rtlGains(serial).then(
      (list) => {
        if (live && Array.isArray(list)) setGains(list);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [radio.device.type, serial, present]);
  return gains.length > 0 ? gains : RTL_DEFAULT_GAINS;
}

type CapsState = { state: 'none' } | { state: 'failed' } | { state: 'loaded'; caps: SoapyCapabilities };

function useSoapyCaps(radio: RadioConfig, present: boolean, onChange: (r: RadioConfig) => void): CapsState {
  const d = radio.device;
  const driver = d.type === 'soapy' ? str(d.driver) : '';
  const serial = d.type === 'soapy' ? str(d.serial) : '';
  const args = d.type === 'soapy' && typeof d.args === 'object' && d.args !== null ? (d.args as Record<string, string>) : {};
  const key = d.type === 'soapy' ? argKey(serial, args) : '';
  const [caps, setCaps] = useState<CapsState>({ state: 'none' });
  const latest = useRef({ radio, onChange });
  latest.current = { radio, onChange };
  useEffect(() => {
    setCaps({ state: 'none' });
    if (d.type !== 'soapy') return;
    let live = true;
    transport.soapyCaps(driver, serial, args).then(
      (reply) => {
        if (!live) return;
        const c = reply as SoapyCapabilities;
        setCaps({ state: 'loaded', caps: c });
        const r = latest.current.radio;
        const gain = fillSoapyElements(r.gain, c);
        if (gain !== r.gain) latest.current.onChange({ ...r, gain });
      },
      () => {
        if (live) setCaps({ state: 'failed' });
      },
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [d.type, driver, key, present]);
  return caps;
}

function GainControls(props: { radio: RadioConfig; present: boolean; gains: number[]; caps: CapsState; onGain: (g: GainConfig) => void }) {
  const { radio, gains, caps, onGain } = props;
  const g = radio.gain;
  const set = (change: Record<string, unknown>) => onGain({ ...g, ...change });
  switch (g.type) {
    case 'rtl_sdr': {
      const ro = isReceiveOnly(radio.device);
      const mode = g.gain as { mode?: string; db?: number } | undefined;
      const value = mode?.mode === 'manual_db' ? String(mode.db) : 'auto';
      const steps = gains.slice();
      if (mode?.mode === 'manual_db' && typeof mode.db === 'number' && !steps.includes(mode.db)) steps.push(mode.db);
      return (
        <div className="flex flex-col gap-2">
          <div className="flex flex-wrap items-end gap-4">
            <Field label="チューナーゲイン">
              <select
                aria-label="チューナーゲイン"
                className={input}
                disabled={ro}
                value={value}
                onChange={(e) => set({ gain: e.target.value === 'auto' ? { mode: 'auto' } : { mode: 'manual_db', db: Number(e.target.value) } })}
              >
                <option value="auto">AGC（自動）</option>
                {steps.map((db) => (
                  <option key={db} value={String(db)}>
                    {db.toFixed(1)} dB
                  </option>
                ))}
              </select>
            </Field>
            <div className="flex flex-col gap-1 text-sm">
              <span className="text-neutral-300">オプション</span>
              <div className="flex flex-wrap gap-3">
                <Check label="バイアスT" checked={g.bias_t === true} disabled={ro} onChange={(v) => set({ bias_t: v })} />
                <Check
                  label={
                    <>
                      ダイレクトサンプリング<span className="text-neutral-500">（HF 用。399 MHz 帯では使わない）</span>
                    </>
                  }
                  title="HF 用。399 MHz 帯の受信では使わない"
                  checked={g.direct_sampling === true}
                  disabled={ro}
                  onChange={(v) => set({ direct_sampling: v })}
                />
              </div>
            </div>
          </div>
          {ro ? (
            <p className="text-xs text-neutral-400">
              チューナーの設定は、制御している PC に従います。中心周波数と窓幅は、制御している PC と同じ値にします。
            </p>
          ) : null}
        </div>
      );
    }
    case 'spy_server':
      return (
        <div className="flex flex-col gap-1">
          <Field label="ゲインの段">
            <NumberField
              ariaLabel="ゲインの段"
              value={num(g.gain)}
              onChange={(v) => set({ gain: Math.min(50, Math.max(0, Math.round(v))) })}
              className="w-20"
            />
          </Field>
          <p className="text-xs text-neutral-400">サーバーが制御を許しているときだけ効きます。上限はサーバーの機種で決まり、超えた値は上限に丸めます</p>
        </div>
      );
    case 'airspy':
      return (
        <div className="flex flex-col gap-1">
          <Slider label="LNA" min={0} max={14} step={1} value={num(g.lna)} suffix=" / 14" disabled={g.lna_agc === true} onChange={(v) => set({ lna: v })} />
          <Slider label="MIX" min={0} max={15} step={1} value={num(g.mixer)} suffix=" / 15" disabled={g.mixer_agc === true} onChange={(v) => set({ mixer: v })} />
          <Slider label="VGA" min={0} max={15} step={1} value={num(g.vga)} suffix=" / 15" onChange={(v) => set({ vga: v })} />
          <div className="flex flex-wrap gap-3">
            <Check label="LNA 自動" checked={g.lna_agc === true} onChange={(v) => set({ lna_agc: v })} />
            <Check label="MIX 自動" checked={g.mixer_agc === true} onChange={(v) => set({ mixer_agc: v })} />
            <Check label="アンテナ給電（バイアスT）" checked={g.bias_t === true} onChange={(v) => set({ bias_t: v })} />
          </div>
          <p className="text-xs text-neutral-400">ゲインは段数（LNA 0〜14、MIX / VGA 0〜15）。窓幅は機器の対応レートから変換します。</p>
        </div>
      );
    case 'hack_rf':
      return (
        <div className="flex flex-col gap-1">
          <Check label={<>AMP <span className="text-neutral-400">+14 dB</span></>} checked={g.amp === true} onChange={(v) => set({ amp: v })} />
          <Slider label="LNA" min={0} max={40} step={8} value={num(g.lna_db)} suffix=" dB" onChange={(v) => set({ lna_db: v })} />
          <Slider label="VGA" min={0} max={62} step={2} value={num(g.vga_db)} suffix=" dB" onChange={(v) => set({ vga_db: v })} />
          <Check label="アンテナ給電（バイアスT）" checked={g.bias_t === true} onChange={(v) => set({ bias_t: v })} />
        </div>
      );
    case 'soapy': {
      const elements = (g.elements as Record<string, number> | undefined) ?? {};
      const setEl = (name: string, v: number) => set({ elements: { ...elements, [name]: v } });
      if (caps.state === 'loaded') {
        const c = caps.caps;
        const agcOn = g.agc === true && c.has_agc;
        return (
          <div className="flex flex-col gap-1">
            {c.gains.map((e) => (
              <Slider
                key={e.name}
                label={e.name}
                min={e.min_db}
                max={e.max_db}
                step={elementStep(e)}
                value={elements[e.name] ?? elementDefault(e)}
                suffix=" dB"
                disabled={agcOn}
                onChange={(v) => setEl(e.name, v)}
              />
            ))}
            <div className="flex flex-wrap gap-3">
              {c.has_agc ? <Check label="自動" checked={g.agc === true} onChange={(v) => set({ agc: v })} /> : null}
              {c.bias_t ? <Check label="バイアスT" checked={g.bias_t === true} onChange={(v) => set({ bias_t: v })} /> : null}
            </div>
          </div>
        );
      }
      if (caps.state === 'failed') {
        const names = Object.keys(elements);
        if (names.length === 0) return <p className="text-sm text-neutral-400">ゲインの項目を取得できない</p>;
        return (
          <div className="flex flex-wrap gap-3">
            {names.map((n) => (
              <Field key={n} label={`${n} dB`}>
                <NumberField ariaLabel={`${n} dB`} value={elements[n]} onChange={(v) => setEl(n, v)} className="w-20" />
              </Field>
            ))}
          </div>
        );
      }
      return props.present ? <p className="text-sm text-neutral-400">ゲインの項目を取得中…</p> : null;
    }
    default:
      return null;
  }
}

function DeviceFields(props: {
  radio: RadioConfig;
  onChange: (r: RadioConfig) => void;
  pathError: string | null;
  setPathError: (e: string | null) => void;
  // The radio's path when a late check reply arrives.
  latestPath: { current: unknown };
}) {
  const { radio, onChange, latestPath } = props;
  const d = radio.device;
  const setDev = (change: Record<string, unknown>) => onChange({ ...radio, device: { ...d, ...change } });
  if (d.type === 'cu8') {
    const path = str(d.path);
    const check = () => {
      if (transport.native) return;
      if (path === '') {
        props.setPathError(null);
        return;
      }
      transport.checkPath(path, 'cu8').then(
        () => {
          if (str(latestPath.current) === path) props.setPathError(null);
        },
        (e) => {
          if (str(latestPath.current) === path) props.setPathError(errorText(e));
        },
      );
    };
    return (
      <div className="flex flex-col gap-1">
        <div className="flex gap-2">
          <input
            aria-label="cu8 ファイル"
            className={`${input} flex-1`}
            placeholder={transport.native ? 'cu8 ファイルのパス（このカードへドロップしても入る）' : 'cu8 ファイルのパス'}
            value={path}
            onChange={(e) => setDev({ path: e.target.value })}
            onBlur={check}
          />
          {transport.native ? (
            <button
              type="button"
              className={btn}
              onClick={() => {
                transport.pickCu8File().then(
                  (p) => {
                    if (p) onChange(cu8Radio(radio, p));
                  },
                  () => {},
                );
              }}
            >
              選択…
            </button>
          ) : null}
        </div>
        {!transport.native ? <p className="text-xs text-neutral-400">サーバーの上のパスを入力します</p> : null}
        {props.pathError ? (
          <p role="alert" className="text-sm text-red-400">
            {props.pathError}
          </p>
        ) : null}
      </div>
    );
  }
  if (d.type === 'rtl_tcp') {
    if (d.launch_driver) {
      return <p className="text-sm text-neutral-300">RTL-SDR を挿してから開始します。ドライバーのアプリ（RTL-SDR driver）が起動し、初回は USB の使用の許可を尋ねます</p>;
    }
    return (
      <div className="flex flex-wrap items-center gap-2">
        <input aria-label="rtl_tcp のホスト" className={input} placeholder="ホスト（例 192.168.1.10）" value={str(d.host)} onChange={(e) => setDev({ host: e.target.value.trim() })} />
        <PortInput ariaLabel="rtl_tcp のポート" value={num(d.port)} onChange={(v) => setDev({ port: v })} />
        <Check
          label="チューナーを制御する"
          title="切ると、このアプリからは周波数・窓幅・ゲインを送らず、受けるだけになる。1 本のドングルを複数の PC で共有するときは、1 台だけ入れる"
          checked={d.control !== false}
          onChange={(v) => setDev({ control: v })}
        />
      </div>
    );
  }
  if (d.type === 'spy_server') {
    return (
      <div className="flex flex-wrap items-center gap-2">
        <input aria-label="SpyServer のホスト" className={input} placeholder="ホスト（例 192.168.1.20）" value={str(d.host)} onChange={(e) => setDev({ host: e.target.value.trim() })} />
        <PortInput ariaLabel="SpyServer のポート" value={num(d.port)} onChange={(v) => setDev({ port: v })} />
      </div>
    );
  }
  return null;
}

export function RadioCard(props: RadioCardProps) {
  const { radio, devices, presets, onChange } = props;
  const present = isPresent(radio.device, devices);
  const matched = matchedDevice(radio.device, devices);
  const gains = useRtlGains(radio, present);
  const caps = useSoapyCaps(radio, present, onChange);
  const [pathError, setPathError] = useState<string | null>(null);
  const latestPath = useRef<unknown>(null);
  latestPath.current = radio.device.type === 'cu8' ? radio.device.path : null;
  const fileInput = useRef<HTMLInputElement>(null);

  const preset = radio.preset === null ? undefined : presets.find((p) => p.id === radio.preset);
  const std = presets.filter((p) => p.origin === 'standard');
  const user = presets.filter((p) => p.origin === 'user');
  const ro = isReceiveOnly(radio.device);

  const identity = selectorIdentity(radio.device);
  const deviceValue = (() => {
    const t = radio.device.type;
    if (t === 'rtl_tcp') return OPTION_RTL_TCP;
    if (t === 'spy_server') return OPTION_SPY;
    if (t === 'cu8') return OPTION_CU8;
    if (!matched) return OPTION_ABSENT;
    return String(devices.indexOf(matched));
  })();

  let rateRanges: [number, number][] | null = null;
  if (radio.device.type === 'hack_rf') rateRanges = HACKRF_RANGE;
  else if (radio.device.type === 'soapy' && caps.state === 'loaded') rateRanges = caps.caps.rate_ranges;

  const channels = preset?.channels ?? [];
  const toggle = (id: string, on: boolean) =>
    onChange({ ...radio, monitored: on ? [...radio.monitored, id] : radio.monitored.filter((m) => m !== id) });

  const row = (label: ReactNode, body: ReactNode) => (
    <div className="flex flex-wrap items-center gap-2">
      <span className="w-40 text-sm text-neutral-300">{label}</span>
      {body}
    </div>
  );

  return (
    <div
      data-radio-id={radio.id}
      data-testid="radio-card"
      className={`flex flex-col gap-3 rounded border p-3 ${props.dropTarget ? 'border-amber-400 bg-amber-500/10' : 'border-neutral-700 bg-neutral-900'}`}
    >
      <div className="flex flex-wrap items-center gap-2">
        {radio.device.type !== 'rtl_tcp' && radio.device.type !== 'spy_server' ? (
          <span className={`rounded px-1.5 py-0.5 text-xs ${present ? 'bg-emerald-700 text-emerald-50' : 'bg-neutral-700 text-neutral-300'}`}>
            {present ? '接続中' : '未接続'}
          </span>
        ) : null}
        <input aria-label="ラベル" className={`${input} w-40`} value={radio.label} onChange={(e) => onChange({ ...radio, label: e.target.value })} />
        <select
          aria-label="デバイス"
          className={`${input} max-w-sm`}
          value={deviceValue}
          onChange={(e) => {
            setPathError(null);
            onChange(changeDevice(radio, deviceForOption(e.target.value, radio.device, devices)));
          }}
        >
          {!present && identity !== null ? <option value={OPTION_ABSENT}>{identity}（未接続）</option> : null}
          {devices.map((d, i) => (
            <option key={i} value={String(i)}>
              {d.unique ? '' : '⚠ '}
              {d.label}
            </option>
          ))}
          <option value={OPTION_RTL_TCP}>rtl_tcp（ネットワーク）…</option>
          <option value={OPTION_SPY}>SpyServer（ネットワーク）…</option>
          <option value={OPTION_CU8}>cu8 ファイルを再生…</option>
        </select>
        <button type="button" className={`${btn} ml-auto`} onClick={props.onRemove}>
          削除
        </button>
      </div>
      {matched && !matched.unique ? <p className="text-sm text-amber-400">同じシリアルの個体が複数あります。先頭の個体が開かれます</p> : null}
      <DeviceFields radio={radio} onChange={onChange} pathError={pathError} setPathError={setPathError} latestPath={latestPath} />

      <div className="flex flex-wrap items-center gap-2">
        <select
          aria-label="プリセット"
          className={`${input} max-w-xs`}
          value={radio.preset === null ? '' : preset ? radio.preset : '__missing'}
          onChange={(e) => {
            const p = presets.find((x) => x.id === e.target.value);
            if (p) onChange(applyPreset(radio, p));
          }}
        >
          <option value="">選択…</option>
          {radio.preset !== null && !preset ? <option value="__missing">（見つからないプリセット）</option> : null}
          <optgroup label="標準">
            {std.map((p) => (
              <option key={p.id} value={p.id}>
                {p.label}
              </option>
            ))}
          </optgroup>
          {user.length > 0 ? (
            <optgroup label="自分用">
              {user.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.label}
                </option>
              ))}
            </optgroup>
          ) : null}
        </select>
        <button type="button" className={btn} disabled={!preset} onClick={props.presetActions.duplicate}>
          複製…
        </button>
        <button type="button" className={btn} onClick={props.presetActions.create}>
          新規…
        </button>
        <button
          type="button"
          className={btn}
          onClick={() => {
            if (transport.native) props.presetActions.importFile();
            else fileInput.current?.click();
          }}
        >
          読み込む…
        </button>
        {!transport.native ? (
          <input
            ref={fileInput}
            type="file"
            accept=".toml"
            aria-label="プリセットのファイル"
            className="hidden"
            onChange={(e) => {
              const f = e.target.files?.[0];
              e.target.value = '';
              if (f) props.presetActions.importFile(f);
            }}
          />
        ) : null}
        {preset?.origin === 'user' ? (
          <>
            <button type="button" className={btn} onClick={props.presetActions.edit}>
              編集…
            </button>
            <button type="button" className={btn} onClick={props.presetActions.exportPreset}>
              書き出す…
            </button>
            <button type="button" className={btn} onClick={props.presetActions.remove}>
              削除
            </button>
          </>
        ) : null}
      </div>

      {row('中心周波数 [MHz]', <NumberField ariaLabel="中心周波数 [MHz]" scale={1000000} value={radio.center_hz} onChange={(v) => onChange({ ...radio, center_hz: v })} />)}
      {row(
        '窓幅',
        <select aria-label="窓幅" className={input} value={String(radio.sample_rate)} onChange={(e) => onChange({ ...radio, sample_rate: Number(e.target.value) })}>
          {(RATES.includes(radio.sample_rate) ? RATES : [...RATES, radio.sample_rate]).map((r) => {
            const plan = rateRanges ? planRate(r, rateRanges) : undefined;
            return (
              <option key={r} value={String(r)} disabled={radio.device.type === 'soapy' && caps.state === 'loaded' && plan === null}>
                {rateLabel(r)}
                {plan === undefined ? '' : planHint(plan)}
              </option>
            );
          })}
        </select>,
      )}
      {row(
        '周波数補正 [ppm]',
        <NumberField
          ariaLabel="周波数補正 [ppm]"
          title="rtl_sdr の -p と同じ向き。信号が本来の位置より高く見えるときは負"
          disabled={ro}
          value={radio.ppm}
          onChange={(v) => onChange({ ...radio, ppm: v })}
          className="w-20"
        />,
      )}
      <GainControls radio={radio} present={present} gains={gains} caps={caps} onGain={(gain) => onChange({ ...radio, gain })} />

      <div className="flex flex-col gap-1">
        <span className="text-sm text-neutral-300">
          監視するチャンネル <span className="text-neutral-500">（窓の外はグレー）</span>
        </span>
        {channels.length === 0 ? (
          <p className="text-sm text-neutral-500">プリセットを選ぶと、監視する波が出ます</p>
        ) : (
          <div className="grid grid-cols-[repeat(auto-fill,minmax(14rem,1fr))] gap-1" data-testid="channel-grid">
            {channels.map((c) => {
              const inside = inWindow(c.freq_hz, radio);
              const on = radio.monitored.includes(c.id);
              return (
                <label key={c.id} className={`flex items-center gap-1.5 text-sm ${inside ? '' : 'text-neutral-500'}`} title={inside ? (c.note ?? '') : '受信窓の外'}>
                  <input type="checkbox" className="accent-amber-500" checked={on} disabled={!inside && !on} onChange={(e) => toggle(c.id, e.target.checked)} />
                  {channelLabel(c)}
                </label>
              );
            })}
          </div>
        )}
      </div>
      {props.issues.length > 0 ? (
        <ul className="text-sm text-red-400" data-testid="radio-issues">
          {props.issues.map((t, i) => (
            <li key={i}>{t}</li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
