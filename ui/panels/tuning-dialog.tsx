// The dialog "音質調整": a recorded call played through the voice chain while the listener
// sets the automatic gain, the fixed gain and the clarity filters, with a held compare
// button that plays the original, and the chain's three level meters.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { audio, transport } from '../core/app';
import { dayKey, localClock, mss } from './call-player';
import { callPlayer, useCallList, usePlayer, useTuning, voiceTuning } from './player';
import { isTextEntryFocused } from './shared';
import { ModalDialog } from './dialog';
import {
  highCutStore,
  highCutView,
  lowCutStore,
  lowCutView,
  meterShare,
  meterText,
  shownAuto,
  signedDb,
  type Speed,
  type TuningParams,
} from './voice-tuning';
import { useApp } from '../core/hooks';

function useMasterMuted(): boolean {
  return useSyncExternalStore(
    (l) => audio.onAudioPrefsChanged(l),
    () => audio.masterMuted(),
  );
}

function Switch(props: { label: string; checked: boolean; disabled?: boolean; onChange(v: boolean): void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.checked}
      disabled={props.disabled}
      className="flex items-center gap-2 disabled:opacity-40"
      onClick={() => props.onChange(!props.checked)}
    >
      <span className={`inline-block h-4 w-7 rounded-full p-0.5 ${props.checked ? 'bg-amber-500' : 'bg-neutral-600'}`}>
        <span className={`block h-3 w-3 rounded-full bg-neutral-100 transition-transform ${props.checked ? 'translate-x-3' : ''}`} />
      </span>
      {props.label}
    </button>
  );
}

/** A setting's line: its name (narrower on a phone), the control, and its value. The control's
 * column may be narrower than a slider's own width, so that the line never passes the dialog. */
const SETTING_ROW = 'grid grid-cols-[minmax(0,9rem)_minmax(6rem,1fr)_4.5rem] items-center gap-2';

function Slider(props: {
  label: string;
  hint?: string;
  min: number;
  max: number;
  step: number;
  value: number;
  text: string;
  disabled?: boolean;
  onChange(v: number): void;
}) {
  return (
    <label className={`${SETTING_ROW} ${props.disabled ? 'opacity-40' : ''}`}>
      <span>
        {props.label}
        {props.hint ? <span className="block text-xs text-neutral-500">{props.hint}</span> : null}
      </span>
      <input
        type="range"
        className="min-w-0 accent-amber-500"
        aria-label={props.label}
        min={props.min}
        max={props.max}
        step={props.step}
        value={props.value}
        disabled={props.disabled}
        onChange={(e) => props.onChange(Number(e.target.value))}
      />
      <span className="text-right tabular-nums">{props.text}</span>
    </label>
  );
}

function Meter(props: { label: string; value: number | null; min: number; max: number; color: string; mark?: number; markTitle?: string }) {
  const share = meterShare(props.value, props.min, props.max);
  return (
    <div className="grid grid-cols-[3rem_1fr_4rem] items-center gap-2 text-xs" data-testid={`meter-${props.label}`}>
      <span>{props.label}</span>
      <div className="relative h-2.5 rounded bg-neutral-800">
        <div className="h-full rounded" style={{ width: `${share * 100}%`, backgroundColor: props.color }} />
        {props.mark !== undefined ? (
          <div
            title={props.markTitle}
            data-testid="gate-mark"
            className="absolute top-[-2px] h-3.5 w-0.5 bg-amber-300"
            style={{ left: `${meterShare(props.mark, props.min, props.max) * 100}%` }}
          />
        ) : null}
      </div>
      <span className="text-right tabular-nums">{meterText(props.value)}</span>
    </div>
  );
}

const Section = ({ title, note, extra, children }: { title: string; note?: string; extra?: ReactNode; children: ReactNode }) => (
  <section className="flex flex-col gap-2 rounded border border-neutral-800 p-3">
    <div className="flex items-center gap-2">
      <h3 className="font-semibold">{title}</h3>
      {note ? <span className="text-xs text-neutral-500">{note}</span> : null}
      <span className="flex-1" />
      {extra}
    </div>
    {children}
  </section>
);

const SPEEDS: [Speed, string][] = [
  ['slow', '遅'],
  ['normal', '標準'],
  ['fast', '速'],
];

export function TuningDialog({ onClose, returnFocus }: { onClose(): void; returnFocus?: () => HTMLElement | null }) {
  const player = usePlayer();
  const tuning = useTuning();
  const list = useCallList();
  const muted = useMasterMuted();
  const presets = useApp((s) => s.presets);
  const nameOf = useMemo(() => {
    const m = new Map<string, string>();
    for (const pr of presets) for (const c of pr.channels) if (!m.has(c.id)) m.set(c.id, c.name);
    return (id: string) => m.get(id) ?? id;
  }, [presets]);
  const [picked, setPicked] = useState<string | null>(null);
  const [cleared, setCleared] = useState(false);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    callPlayer.stop();
    void voiceTuning.load();
    return () => {
      callPlayer.stop();
      callPlayer.setBypass(false);
    };
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopImmediatePropagation();
        closeRef.current();
        return;
      }
      if (e.key === ' ' && !e.ctrlKey && !e.metaKey && !e.altKey && !isTextEntryFocused()) {
        e.preventDefault();
        e.stopImmediatePropagation();
        if (e.type === 'keydown' && !e.repeat) callPlayer.toggle();
      }
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('keyup', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('keyup', onKey, true);
    };
  }, []);

  const chosen = list.calls.find((c) => c.name === picked) ?? list.calls[0] ?? null;
  useEffect(() => {
    if (!chosen) {
      callPlayer.stop();
      return;
    }
    if (callPlayer.getState().name === chosen.name) return;
    const wasPlaying = callPlayer.getState().playing;
    callPlayer.load(chosen.name, chosen.caller ?? null);
    if (wasPlaying) callPlayer.play();
  }, [chosen?.name]); // eslint-disable-line react-hooks/exhaustive-deps

  const p = tuning.params;
  const off = !tuning.loaded;
  const shown = shownAuto(p);
  const set = (patch: Partial<TuningParams>) => voiceTuning.set(patch);
  const low = lowCutView(p.low_cut_hz);
  const high = highCutView(p.high_cut_hz);
  const output = transport.mobile ? '端末の出力' : transport.native ? '設定画面で選んだデバイス' : 'ブラウザの出力';
  const bypass = (on: boolean) => callPlayer.setBypass(on);

  return (
    <ModalDialog
      label="音質調整"
      initialFocus="dialog"
      align="top"
      returnFocus={returnFocus}
      className="flex w-full max-w-2xl flex-col gap-3 rounded-lg border border-neutral-700 bg-neutral-900 p-4 text-sm"
    >
      <div className="flex items-center">
        <h2 className="text-base font-semibold">音質調整</h2>
        <span className="flex-1" />
        <button type="button" className="rounded border border-neutral-600 px-2 py-0.5 hover:border-amber-400" onClick={onClose}>
          閉じる
        </button>
      </div>

      <div className="flex flex-wrap items-center gap-2">
        {list.listError !== null ? (
          <span className="text-red-400">一覧を読めませんでした: {list.listError}</span>
        ) : list.days !== null && list.days.length === 0 ? (
          <span className="text-neutral-400">記録がありません</span>
        ) : (
          <select
            aria-label="営業日"
            className="rounded border border-neutral-700 bg-neutral-900 px-1 py-0.5"
            value={list.day ?? ''}
            onChange={(e) => {
              callPlayer.stop();
              setPicked(null);
              list.setDay(e.target.value);
            }}
          >
            {(list.days ?? []).map((d) => (
              <option key={dayKey(d)} value={dayKey(d)}>
                {d.label}
              </option>
            ))}
          </select>
        )}
        <select
          aria-label="通話"
          className="min-w-0 max-w-full flex-1 rounded border border-neutral-700 bg-neutral-900 px-1 py-0.5"
          disabled={list.calls.length === 0}
          value={chosen?.name ?? ''}
          onChange={(e) => setPicked(e.target.value)}
        >
          {list.calls.map((c) => (
            <option key={c.name} value={c.name}>
              {`${localClock(c.started_at) ?? c.started_at}　${nameOf(c.channel)}　発信者 ${c.caller ?? '—'}　${mss(c.duration_sec)}`}
            </option>
          ))}
        </select>
      </div>

      <div className="flex flex-wrap items-center gap-3">
        <button
          type="button"
          disabled={player.name === null}
          className="rounded border border-amber-500 px-3 py-1 text-amber-300 disabled:opacity-40"
          onClick={() => callPlayer.toggle()}
        >
          {player.playing ? '⏸ 一時停止' : '▶ 再生'}
        </button>
        <Switch label="繰り返し" checked={player.loop} onChange={(v) => callPlayer.setLoop(v)} />
        <button
          type="button"
          title="押しているあいだだけ原音で鳴らします"
          aria-pressed={player.bypass}
          className={`rounded border px-2 py-1 select-none ${player.bypass ? 'border-amber-400 bg-amber-500/20' : 'border-neutral-600'}`}
          onPointerDown={() => bypass(true)}
          onPointerUp={() => bypass(false)}
          onPointerLeave={() => bypass(false)}
          onPointerCancel={() => bypass(false)}
          onBlur={() => bypass(false)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              if (!e.repeat) bypass(true);
            }
          }}
          onKeyUp={(e) => {
            if (e.key === 'Enter') bypass(false);
          }}
          onContextMenu={(e) => e.preventDefault()}
        >
          原音と比べる
        </button>
      </div>

      <div className="flex items-center gap-2">
        <input
          type="range"
          aria-label="再生位置"
          className="flex-1 accent-amber-500"
          min={0}
          max={player.duration}
          step={0.01}
          value={player.position}
          disabled={player.name === null || player.duration === 0}
          onChange={(e) => callPlayer.seek(Number(e.target.value))}
        />
        <span className="tabular-nums" data-testid="player-time">
          {mss(player.position)} / {mss(player.duration)}
        </span>
      </div>
      <div className="text-xs text-neutral-500">Space で再生 / 一時停止　・　出力先: {output}</div>

      {muted ? (
        <div className="flex items-center gap-2 text-amber-300">
          全体がミュート中です。解除するまで聞こえません。
          <button type="button" className="rounded border border-amber-500 px-2" onClick={() => audio.setMasterMuted(false)}>
            解除
          </button>
        </div>
      ) : null}
      {player.error !== null ? <div className="text-red-400">再生できませんでした: {player.error}</div> : null}
      {tuning.error !== null ? <div className="text-red-400">設定を読み書きできませんでした: {tuning.error}</div> : null}
      {list.error !== null && (list.days?.length ?? 0) > 0 ? <div className="text-red-400">読めませんでした: {list.error}</div> : null}

      <div className="flex flex-col gap-1">
        <Meter label="入力" value={player.meters?.inputDb ?? null} min={-60} max={0} color="#a3a3a3" mark={shown.gate_dbfs} markTitle="声と判定する下限" />
        <Meter label="倍率" value={player.meters?.gainDb ?? null} min={-12} max={36} color="#f59e0b" />
        <Meter label="出力" value={player.meters?.outputDb ?? null} min={-60} max={0} color="#34d399" />
      </div>

      <Section title="自動調整">
        <Switch label="オートモード" checked={p.auto} disabled={off} onChange={(v) => set({ auto: v })} />
        <span className="text-xs text-neutral-500">オン: 発信者ごとに音量を自動で揃える</span>
        <div className={`flex flex-col gap-2 ${p.auto ? 'opacity-50' : ''}`}>
          {!p.auto ? <Switch label="AGC（自動で音量を揃える）" checked={p.agc_enabled} disabled={off} onChange={(v) => set({ agc_enabled: v })} /> : null}
          <Slider label="揃える音量" min={-30} max={-10} step={1} value={shown.target_dbfs} text={signedDb(shown.target_dbfs)} disabled={off || p.auto} onChange={(v) => set({ target_dbfs: v })} />
          <Slider label="最大の持ち上げ" min={0} max={36} step={1} value={shown.max_boost_db} text={signedDb(shown.max_boost_db)} disabled={off || p.auto} onChange={(v) => set({ max_boost_db: v })} />
          <div className={SETTING_ROW} role="group" aria-label="合わせる速さ">
            <span>合わせる速さ</span>
            <div className="col-span-2 flex gap-1">
              {SPEEDS.map(([id, label]) => (
                <button
                  key={id}
                  type="button"
                  aria-pressed={shown.speed === id}
                  disabled={off || p.auto}
                  className={`rounded border px-2 disabled:opacity-60 ${shown.speed === id ? 'border-amber-400 text-amber-300' : 'border-neutral-600'}`}
                  onClick={() => set({ speed: id })}
                >
                  {label}
                </button>
              ))}
            </div>
          </div>
          <Slider label="声と判定する下限" min={-70} max={-30} step={1} value={shown.gate_dbfs} text={signedDb(shown.gate_dbfs)} disabled={off || p.auto} onChange={(v) => set({ gate_dbfs: v })} />
        </div>
        <div className="flex items-center gap-2">
          <button
            type="button"
            className="rounded border border-neutral-600 px-2 py-0.5"
            onClick={() => {
              setCleared(false);
              void voiceTuning.clearCallers().then((ok) => setCleared(ok));
            }}
          >
            発信者ごとの記憶を消す
          </button>
          {cleared ? <span className="text-emerald-400">消しました</span> : null}
        </div>
      </Section>

      <Section title="全体の音量" note="常に編集できる">
        <Slider label="固定ゲイン" min={-12} max={24} step={1} value={p.fixed_gain_db} text={signedDb(p.fixed_gain_db)} disabled={off} onChange={(v) => set({ fixed_gain_db: v })} />
      </Section>

      <Section
        title="聞き取りやすくする"
        note="常に編集できる"
        extra={
          <button type="button" disabled={off} className="rounded border border-neutral-600 px-2 py-0.5 disabled:opacity-40" onClick={() => voiceTuning.resetFilters()}>
            初期値に戻す
          </button>
        }
      >
        <Slider label="ノイズ除去" hint="雑音を減らす" min={0} max={100} step={5} value={p.noise_reduction} text={p.noise_reduction === 0 ? 'オフ' : String(p.noise_reduction)} disabled={off} onChange={(v) => set({ noise_reduction: v })} />
        <Slider label="低音カット" hint="こもり・低い雑音を減らす" min={90} max={500} step={10} value={low.value} text={low.text} disabled={off} onChange={(v) => set({ low_cut_hz: lowCutStore(v) })} />
        <Slider label="高音カット" hint="シャーという音を減らす" min={2000} max={3900} step={100} value={high.value} text={high.text} disabled={off} onChange={(v) => set({ high_cut_hz: highCutStore(v) })} />
        <Slider label="声の明瞭さ" hint="2〜3 kHz を持ち上げる" min={0} max={9} step={1} value={p.presence_db} text={signedDb(p.presence_db)} disabled={off} onChange={(v) => set({ presence_db: v })} />
        <Slider label="強弱の圧縮" hint="話の中の小さい音を聞きやすく" min={0} max={100} step={5} value={p.compression} text={p.compression === 0 ? 'オフ' : String(p.compression)} disabled={off} onChange={(v) => set({ compression: v })} />
      </Section>
    </ModalDialog>
  );
}
