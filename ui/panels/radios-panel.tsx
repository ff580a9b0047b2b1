// The panel "受信": one waterfall per radio above the list of radios with their input,
// tuning, gain, monitored groups, state, reception and signal figures, queue and
// drops, the I/Q capture button and, for a replayed file, the replay controls.
import { useEffect, useState } from 'react';
import { appStore, transport } from '../core/app';
import { errorText } from '../core/errors';
import { useApp } from '../core/hooks';
import type { RadioStatus } from '../core/store';
import type { Playback, Preset, RadioConfig } from '../core/types';
import { presetOf, radioMarkers, toggleMonitoring } from './channel-logic';
import { signalMeters } from './live';
import {
  iqButton,
  inputText,
  radioGainText,
  rateText,
  rateTone,
  REPLAY_LABELS,
  replayView,
  seekCommand,
  signalRangeText,
  SPEEDS,
  stateDotTone,
} from './radio-text';
import { countText, groupColor, groupCounts, mhzText } from './shared';
import { Waterfall } from './waterfall';

const RATE_CLASS = { none: 'text-neutral-500', bad: 'text-red-400', fair: 'text-amber-400', good: 'text-emerald-400' };
const DOT_CLASS = { green: 'bg-emerald-500', red: 'bg-red-500', amber: 'bg-amber-400', grey: 'bg-neutral-500' };

const toggle = (radioId: string, channelId: string) =>
  void toggleMonitoring(() => appStore.getState(), transport, radioId, channelId);

export function RadiosPanel() {
  const { radios, presets, range } = useApp((s) => ({ radios: s.config.radios, presets: s.presets, range: s.config.display.waterfall_db }));
  return (
    <div className="flex h-full flex-col overflow-auto" data-testid="radios-panel">
      {radios.length === 0 ? (
        <div className="p-3 text-sm text-neutral-400">無線機がありません。「⚙ 設定」で無線機を追加してください。</div>
      ) : (
        <div className="flex flex-1 flex-col">
          {radios.map((r) => (
            <div key={r.id} className="min-h-[130px] flex-1">
              <RadioWaterfall radio={r} presets={presets} range={range} />
            </div>
          ))}
        </div>
      )}
      <RadioList radios={radios} presets={presets} />
    </div>
  );
}

function RadioWaterfall({ radio, presets, range }: { radio: RadioConfig; presets: Preset[]; range: [number, number] }) {
  const markers = radioMarkers(radio, presets);
  const inPreset = new Set(presetOf(radio, presets)?.channels.map((c) => c.id) ?? []);
  return (
    <Waterfall
      radioId={radio.id}
      label={radio.label}
      centerHz={radio.center_hz}
      sampleRate={radio.sample_rate}
      initialRange={range}
      markers={markers}
      onMarker={(id) => {
        if (inPreset.has(id)) toggle(radio.id, id);
      }}
    />
  );
}

function RadioList({ radios, presets }: { radios: RadioConfig[]; presets: Preset[] }) {
  const stats = useApp((s) => s.processStats);
  return (
    <div className="shrink-0 border-t border-neutral-800 px-2 py-1 text-xs" data-testid="radio-list">
      <div className="flex items-center gap-3">
        <span className="font-bold">無線機</span>
        {stats ? (
          <span
            className="text-neutral-400"
            title={`このアプリの CPU 使用率（端末の全 ${stats.cores} コアに対する割合）。1 コアを 100% とすると ${Math.round(stats.cpu_percent)}%`}
          >
            CPU {Math.round(stats.cpu_percent / Math.max(1, stats.cores))}%
          </span>
        ) : null}
        <span className="text-neutral-500">監視周波数と状態</span>
      </div>
      {radios.map((r) => (
        <RadioLine key={r.id} radio={r} presets={presets} />
      ))}
    </div>
  );
}

function RadioLine({ radio, presets }: { radio: RadioConfig; presets: Preset[] }) {
  const status = useApp((s) => s.statuses[radio.id]);
  const state = status?.state.state ?? 'idle';
  const preset = presetOf(radio, presets);
  const byId = new Map(preset?.channels.map((c) => [c.id, c]) ?? []);
  const monitored = radio.monitored.map((id) => byId.get(id)).filter((c) => c !== undefined);
  const counts = groupCounts(monitored);
  const restart = () =>
    transport.restartRadio(radio.id).catch((e) => appStore.getState().toast(`再接続に失敗: ${errorText(e)}`));
  return (
    <div className="flex flex-wrap items-center gap-x-2 gap-y-0.5 py-0.5" data-testid="radio" data-radio={radio.id}>
      <span className={`inline-block h-2 w-2 rounded-full ${DOT_CLASS[stateDotTone(status)]}`} data-testid="radio-dot" data-state={state} />
      <span className="font-bold">{radio.label}</span>
      <span className="text-neutral-400" data-testid="radio-tuning">
        {[
          inputText(radio.device),
          `${mhzText(radio.center_hz)} MHz`,
          `${(radio.sample_rate / 1e6).toFixed(3)} Msps`,
          radioGainText(radio),
          `ppm ${radio.ppm}`,
        ].join(' · ')}
      </span>
      {counts.length > 0 ? (
        <span title="監視中の波の数（グループごと）">
          {counts.map(([g, n], i) => (
            <span key={g}>
              {i > 0 ? '、' : ''}
              <span style={{ color: groupColor(g) }}>{g}</span> ×{n}
            </span>
          ))}
        </span>
      ) : null}
      {state === 'error' ? (
        <>
          <span className="text-red-400">{status?.state.message}</span>
          <button type="button" className="rounded border border-neutral-600 px-1.5 hover:border-amber-400" onClick={() => void restart()}>
            再接続
          </button>
        </>
      ) : null}
      {state === 'reconnecting' ? <span className="text-amber-400"> 再接続中: {status?.state.message}</span> : null}
      {state === 'running' && status?.playback ? <ReplayControls radioId={radio.id} playback={status.playback} /> : null}
      <IqButton radioId={radio.id} status={status} />
      <Figures radio={radio} status={status} />
    </div>
  );
}

function Figures({ radio, status }: { radio: RadioConfig; status: RadioStatus | undefined }) {
  if (!status) return <span className="text-neutral-500">—</span>;
  const now = Date.now();
  const rate = signalMeters.radioRate(radio.id, now);
  const signals = radio.monitored.map((id) => signalMeters.signal(id, now)).filter((v): v is number => v !== null);
  const q = status.queue_fill;
  const qClass = q >= 0.8 ? 'font-bold text-red-400' : q >= 0.5 ? 'font-bold text-amber-400' : '';
  const dClass =
    status.droppedAt !== undefined && now - status.droppedAt < 5000 ? 'font-bold text-red-400' : status.dropped > 0 ? 'text-amber-400' : '';
  const parts = [];
  if (status.state.state === 'running') {
    parts.push(
      <span key="rate" title="直近 10 秒にこの無線機へ届いた枠のうち、同期して RICH が通った枠（T102 は種別が読めた枠、T61 は通話の枠）の割合。枠が届いていなければ「—」">
        受信率 <span className={RATE_CLASS[rateTone(rate)]}>{rateText(rate)}</span>
      </span>,
      <span key="sig" title="監視中の波の、雑音の床に対する信号の大きさ（いちばん弱い波〜いちばん強い波）。ウォーターフォールと同じスペクトルから求めた目安">
        信号 {signalRangeText(signals)}
      </span>,
    );
  }
  parts.push(
    <span key="q" className={qClass} title="復号待ちの受信データがたまっている割合（4 秒ぶんで 100%）。高いままなら復号が実時間に追いついていない">
      キュー {Math.round(q * 100)}%
    </span>,
    <span key="d" className={dClass} title="キューがあふれて捨てた受信データの数。捨てたぶんは復号も記録もされない">
      落ち {countText(status.dropped)}
    </span>,
    <span key="o" className={status.overflow > 0 ? 'text-amber-400' : ''} title="SDR 本体側で取りこぼした回数">
      overflow {countText(status.overflow)}
    </span>,
  );
  return (
    <span className="text-neutral-300" data-testid="radio-figures">
      {parts.map((p, i) => (
        <span key={i}>
          {i > 0 ? ' · ' : ''}
          {p}
        </span>
      ))}
    </span>
  );
}

function IqButton({ radioId, status }: { radioId: string; status: RadioStatus | undefined }) {
  const { rec, manual } = useApp((s) => ({ rec: s.iqRecording[radioId], manual: s.iqManual[radioId] === true }));
  const [now, setNow] = useState(() => Date.now());
  const recording = rec?.recording === true;
  useEffect(() => {
    if (!recording) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [recording]);
  const b = iqButton(status, rec, manual, recording ? now : Date.now());
  const tone =
    b.tone === 'manual'
      ? 'border-red-600 bg-red-600 text-white'
      : b.tone === 'voice'
        ? 'border-red-500 text-red-400'
        : b.tone === 'waiting'
          ? 'border-amber-500 text-amber-300'
          : 'border-neutral-600';
  const press = () => {
    const on = !manual;
    transport.setIqRecording(radioId, on).then(
      () => appStore.getState().setIqManual(radioId, on),
      (e) => appStore.getState().toast(`IQ 録音に失敗: ${errorText(e)}`),
    );
  };
  return (
    <>
      <button type="button" className={`whitespace-nowrap rounded border px-1.5 disabled:opacity-40 ${tone}`} disabled={b.disabled} title={b.title} onClick={press} data-testid="iq-button">
        {b.label}
      </button>
      {recording && rec.dropped_chunks > 0 ? (
        <span className="text-amber-400" title="ディスクへの書き込みが追いつかず、録音から抜けたチャンクの数">
          欠け {countText(rec.dropped_chunks)}
        </span>
      ) : null}
    </>
  );
}

function ReplayControls({ radioId, playback }: { radioId: string; playback: Playback }) {
  const [drag, setDrag] = useState<number | null>(null);
  const v = replayView(playback, drag);
  const send = (command: unknown) => transport.cu8Control(radioId, command);
  const fail = (e: unknown) => appStore.getState().toast(`再生の操作に失敗: ${errorText(e)}`);
  const release = () => {
    if (drag === null) return;
    send(seekCommand(drag, playback))
      .catch(fail)
      .finally(() => setDrag(null));
  };
  return (
    <span className="flex flex-wrap items-center gap-1.5" data-testid="replay">
      <button
        type="button"
        className="whitespace-nowrap rounded border border-neutral-600 px-1.5 hover:border-amber-400"
        title={v.button.title}
        onClick={() => void send(v.button.command).catch(fail)}
      >
        {/* As wide as its longest text whatever it says now, so that the line never rewraps
            when the replay pauses or ends. */}
        <span className="inline-grid">
          {REPLAY_LABELS.map((label) => (
            <span key={label} className={`[grid-area:1/1] ${label === v.button.label ? '' : 'invisible'}`} aria-hidden={label === v.button.label ? undefined : true}>
              {label}
            </span>
          ))}
        </span>
      </button>
      <input
        type="range"
        min={0}
        max={v.endSeconds}
        step={1}
        value={v.posSeconds}
        aria-label="再生位置"
        title="離した位置から読み直す。前後の数秒は読めないことがある"
        className="w-32 accent-amber-400"
        onChange={(e) => setDrag(Number(e.target.value))}
        onPointerUp={release}
        onKeyUp={release}
      />
      <span className="whitespace-nowrap tabular-nums" data-testid="replay-position">
        {v.positionText}
      </span>
      <select
        aria-label="再生の速さ"
        title="再生の速さ。最速でも取りこぼさず、キューの割合が上がるだけ"
        className="rounded border border-neutral-700 bg-neutral-900"
        value={String(playback.speed)}
        onChange={(e) => void send({ type: 'speed', speed: Number(e.target.value) }).catch(fail)}
      >
        {SPEEDS.map((s) => (
          <option key={s.label} value={String(s.value)}>
            {s.label}
          </option>
        ))}
      </select>
      <span className="whitespace-nowrap tabular-nums text-neutral-400" title={v.clock.title} data-testid="replay-clock">
        {v.clock.text}
      </span>
    </span>
  );
}

