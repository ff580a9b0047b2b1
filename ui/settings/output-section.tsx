// The sections "出力" and "表示": where and what the engine records, the day boundary,
// raw I/Q while voice is heard, the TCP sink, the raw frame column and the log rows.
import { useRef, useState } from 'react';
import { appStore, transport } from '../core/app';
import { errorText } from '../core/errors';
import { useApp } from '../core/hooks';
import type { AppConfig, DisplayConfig, OutputConfig, TcpSinkConfig } from '../core/types';
import { mergeTcp } from './output-logic';
import { useLocalPrefs, localPrefs } from './prefs';
import { iqMinuteMb } from './radio-logic';
import type { LogRowsMode } from './shared';
import { btn, Check, Field, input, NumberField, Section } from './widgets';

export function OutputSection(props: { work: AppConfig; onChange: (c: AppConfig) => void }) {
  const { work, onChange } = props;
  const out = work.output;
  const tcpSink = useApp((s) => s.tcpSink);
  const [dirError, setDirError] = useState<string | null>(null);
  // The working copy a late folder check compares against.
  const appWork = useRef<AppConfig | null>(null);
  const set = (change: Partial<OutputConfig>) => onChange({ ...work, output: { ...out, ...change } });
  const tcp = mergeTcp(out.tcp);
  const setTcp = (change: Partial<TcpSinkConfig>) => set({ tcp: mergeTcp(out.tcp, change) });

  const checkDir = () => {
    if (transport.native) return;
    const value = out.dir;
    transport.checkPath(value, 'dir').then(
      () => {
        if (appWork.current?.output.dir === value) setDirError(null);
      },
      (e) => {
        if (appWork.current?.output.dir === value) setDirError(errorText(e));
      },
    );
  };
  appWork.current = work;

  let status: string | null = null;
  if (tcp.enabled && tcpSink) {
    status = tcpSink.connected ? `接続中 ${tcpSink.target}` : tcpSink.last_error ? `再接続待ち（${tcpSink.last_error}）` : 'つながっていません';
    if (tcpSink.dropped > 0) status += ` 捨てた行 ${tcpSink.dropped}`;
  }

  return (
    <Section title="出力" testId="output-section">
      <div className="grid gap-4 md:grid-cols-2">
        <div className="flex flex-col gap-3">
          <Field label="保存先フォルダ">
            <div className="flex gap-2">
              <input
                aria-label="保存先フォルダ"
                className={`${input} flex-1`}
                value={out.dir}
                onChange={(e) => {
                  set({ dir: e.target.value });
                  setDirError(null);
                }}
                onBlur={checkDir}
              />
              {transport.native ? (
                <button
                  type="button"
                  className={btn}
                  onClick={() => {
                    transport.pickOutputDir().then(
                      (p) => {
                        if (p) set({ dir: p });
                      },
                      (e) => appStore.getState().toast(errorText(e)),
                    );
                  }}
                >
                  選択…
                </button>
              ) : null}
            </div>
          </Field>
          {!transport.native ? <p className="text-xs text-neutral-400">サーバーの上のパスを入力します</p> : null}
          {dirError ? (
            <p role="alert" className="text-sm text-red-400">
              {dirError}
            </p>
          ) : null}
          <div className="flex flex-wrap gap-3">
            <Check label="生フレーム JSONL" checked={out.write_frames} onChange={(v) => set({ write_frames: v })} />
            <Check label="通話 JSONL" checked={out.write_events} onChange={(v) => set({ write_events: v })} />
            <Check label="音声を WAV に録音する" checked={out.write_audio} onChange={(v) => set({ write_audio: v })} />
          </div>
          <Field label="日付の境界時刻">
            <select aria-label="日付の境界時刻" className={`${input} w-24`} value={String(out.day_boundary_hour)} onChange={(e) => set({ day_boundary_hour: Number(e.target.value) })}>
              {Array.from({ length: 24 }, (_, h) => (
                <option key={h} value={String(h)}>
                  {h}:00
                </option>
              ))}
            </select>
          </Field>
          <div className="flex flex-wrap items-center gap-2">
            <Check label="音声が出ているあいだ IQ を録音する" checked={out.iq_on_voice} onChange={(v) => set({ iq_on_voice: v })} />
            {work.radios.length > 0 ? <span className="text-xs text-neutral-400">1 分あたり約 {iqMinuteMb(work.radios)} MB</span> : null}
          </div>
          <p className="text-xs text-neutral-400">例: 2026-10-26_T102_399.13125.frames.jsonl（{out.day_boundary_hour}:00 で日付が変わる）</p>
        </div>
        <div className="flex flex-col gap-2 rounded border border-neutral-800 p-2" data-testid="tcp-sink">
          <Check label="TCP で送る" checked={tcp.enabled} onChange={(v) => setTcp({ enabled: v })} />
          <div className="flex flex-wrap gap-3">
            <Field label="ホスト">
              <input aria-label="TCP の送り先ホスト" className={`${input} w-44`} value={tcp.host} onChange={(e) => setTcp({ host: e.target.value })} />
            </Field>
            <Field label="ポート">
              <NumberField ariaLabel="TCP の送り先ポート" value={tcp.port} onChange={(v) => setTcp({ port: v })} className="w-24" />
            </Field>
          </div>
          <div className="flex flex-wrap gap-3">
            <Check label="生フレーム" checked={tcp.frames} onChange={(v) => setTcp({ frames: v })} />
            <Check label="通話" checked={tcp.events} onChange={(v) => setTcp({ events: v })} />
          </div>
          <p className="text-xs text-neutral-400">この PC からつなぎに行きます。送る行は JSONL のファイルと同じです</p>
          {status !== null ? <p className="text-sm text-neutral-300" data-testid="tcp-status">{status}</p> : null}
        </div>
      </div>
    </Section>
  );
}

const LOG_ROWS: [LogRowsMode, string][] = [
  ['auto', '自動（狭い画面は 2 行）'],
  ['one', '1 行（横にスクロール）'],
  ['two', '2 行'],
];

export function DisplaySection(props: { work: AppConfig; onChange: (c: AppConfig) => void }) {
  const { work, onChange } = props;
  const mode = useLocalPrefs((p) => p.logRows);
  const set = (change: Partial<DisplayConfig>) => onChange({ ...work, display: { ...work.display, ...change } });
  return (
    <Section title="表示" testId="display-section">
      <Check label="生フレームの列を表示する" checked={work.display.show_frames} onChange={(v) => set({ show_frames: v })} />
      <div className="flex flex-col gap-1 text-sm">
        <span className="text-neutral-300">ログの行</span>
        <div className="flex flex-wrap gap-4" role="radiogroup" aria-label="ログの行">
          {LOG_ROWS.map(([m, label]) => (
            <label key={m} className="flex items-center gap-1.5">
              <input type="radio" name="log-rows" className="accent-amber-500" checked={mode === m} onChange={() => localPrefs.getState().setLogRows(m)} />
              {label}
            </label>
          ))}
        </div>
        <p className="text-xs text-neutral-400">この端末だけの設定です。選ぶとすぐ切り替わります</p>
      </div>
    </Section>
  );
}
