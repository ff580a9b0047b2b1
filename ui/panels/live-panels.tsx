// The panels "チャンネル一覧", "通話", "生フレーム" and "詳細": the channel table with its
// live activity and the click that switches monitoring, the two live lists over the
// store's events and frames, and the detail of the selected event.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { appStore, transport } from '../core/app';
import { useApp } from '../core/hooks';
import type { EventRecord, FrameRecord } from '../core/types';
import { channelRows, isActive, monitoredChannels, STANDARD_NAMES, toggleMonitoring, type ChannelRow } from './channel-logic';
import { CutText } from './cut-text';
import { DetailList } from './detail-list';
import { signalMeters } from './live';
import { LogList } from './log-list';
import {
  channelLabel,
  EVENT_HIDDEN,
  EVENT_KINDS,
  eventText,
  FRAME_HIDDEN,
  FRAME_KINDS,
  frameKind,
  frameText,
  labelsFor,
  renderEventRow,
  renderFrameRow,
} from './log-rows';
import { dbText, rateText, rateTone } from './radio-text';
import { channelShortName, countText, groupColor, mhzText, rowKeyMove } from './shared';

const RATE_CLASS = { none: 'text-neutral-500', bad: 'text-red-400', fair: 'text-amber-400', good: 'text-emerald-400' };

function useChannelRows(): ChannelRow[] {
  const { config, presets } = useApp((s) => ({ config: s.config, presets: s.presets }));
  return useMemo(() => channelRows(config, presets), [config, presets]);
}

function useNow(everyMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(t);
  }, [everyMs]);
  return now;
}

const Head = ({ children, title }: { children: string; title?: string }) => (
  <th className={`sticky top-0 whitespace-nowrap bg-neutral-900 px-1.5 py-1 text-left font-normal text-neutral-400 ${title ? 'underline decoration-dotted' : ''}`} title={title}>
    {children}
  </th>
);

export function ChannelsPanel() {
  const rows = useChannelRows();
  const { counts, activeCalls } = useApp((s) => ({ counts: s.counts, activeCalls: s.activeCalls }));
  const now = useNow(1000);
  // The row the keyboard is on (one row takes Tab; the arrows move, Enter or Space toggles).
  const [focusId, setFocusId] = useState<string | null>(null);
  const rowEls = useRef(new Map<string, HTMLTableRowElement>());
  const current = Math.max(0, rows.findIndex((r) => r.channel.id === focusId));
  const click = (r: ChannelRow) => {
    if (!r.target) return;
    void toggleMonitoring(() => appStore.getState(), transport, r.target.id, r.channel.id);
  };
  const onKeyDown = (e: ReactKeyboardEvent<HTMLTableSectionElement>) => {
    if (rows.length === 0) return;
    const next = rowKeyMove(e.key, current, rows.length);
    if (next !== null) {
      e.preventDefault();
      const id = rows[next].channel.id;
      setFocusId(id);
      rowEls.current.get(id)?.focus();
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      click(rows[current]);
    }
  };
  return (
    <div className="flex h-full flex-col text-xs" data-testid="channels-panel">
      <div className="flex items-center gap-2 px-2 py-1">
        <span className="font-bold">チャンネル一覧</span>
        <span className="text-neutral-500">行クリックで監視 ON/OFF</span>
      </div>
      <div className="min-h-0 flex-1 overflow-auto">
        <table className="w-full border-collapse" role="grid" aria-label="チャンネル一覧" aria-multiselectable="true">
          <thead>
            <tr>
              <Head>{''}</Head>
              <Head title="グループと、波の名前。マウスを載せると備考が出る">ch</Head>
              <Head>方式</Head>
              <Head>周波数 [MHz]</Head>
              <Head>無線機</Head>
              <Head title="直近 3 秒に枠か通話の行が届いたか、通話中（通話の始まりから終わりまで）なら点く。T61 の制御波は信号だけなので点かない">活動</Head>
              <Head title="直近 10 秒に届いた枠のうち、同期して RICH が通った枠（T102 は種別が読めた枠、T61 は通話の枠）の割合。枠が届いていなければ「—」。制御波は信号だけなので「—」">
                受信率
              </Head>
              <Head title="雑音の床に対する信号の大きさ [dB]。ウォーターフォールと同じスペクトルから求めた目安で、監視中の波にだけ出る">信号</Head>
              <Head title="受け取った枠の数">枠</Head>
              <Head title="通話の始まりの数。制御波には出ない">通話</Head>
            </tr>
          </thead>
          <tbody onKeyDown={onKeyDown}>
            {rows.map((r, i) => {
              const c = r.channel;
              const n = counts[c.id];
              const active = isActive(n?.lastAt, activeCalls[c.id] === true, now);
              const rate = r.monitored ? signalMeters.channelRate(c, now) : null;
              const sig = r.monitored ? signalMeters.signal(c.id, now) : null;
              const color = groupColor(c.group);
              return (
                <tr
                  key={c.id}
                  ref={(el) => {
                    if (el) rowEls.current.set(c.id, el);
                    else rowEls.current.delete(c.id);
                  }}
                  tabIndex={i === current ? 0 : -1}
                  aria-selected={r.selectable ? r.monitored : undefined}
                  aria-disabled={r.selectable ? undefined : true}
                  data-testid="channel-row"
                  data-channel={c.id}
                  data-monitored={r.monitored}
                  data-active={active}
                  className={`whitespace-nowrap border-t border-neutral-800 outline-none focus-visible:ring-1 focus-visible:ring-inset focus-visible:ring-amber-400 ${
                    r.monitored ? 'bg-amber-500/10' : ''
                  } ${r.selectable ? 'cursor-pointer hover:bg-neutral-800' : 'opacity-40'}`}
                  onFocus={() => setFocusId(c.id)}
                  onClick={() => click(r)}
                >
                  <td className="px-1.5">
                    {r.selectable ? (
                      <span className="inline-block h-3 w-3 rounded-sm border border-neutral-500 text-center text-[9px] leading-3 text-amber-400">
                        {r.monitored ? '✓' : ''}
                      </span>
                    ) : null}
                  </td>
                  <td className="px-1.5 whitespace-nowrap" title={c.note}>
                    <span className="rounded px-1" style={{ color, backgroundColor: `${color}26` }}>
                      {c.group}
                    </span>{' '}
                    {channelShortName(c.name, c.group)}
                  </td>
                  <td className="px-1.5">{STANDARD_NAMES[c.standard] ?? c.standard}</td>
                  <td className="px-1.5 tabular-nums">{mhzText(c.freq_hz)}</td>
                  {/* A radio's label has no bound: it gives way first, so that the counts
                      after it stay in sight however narrow the panel. */}
                  <td className="px-1.5" title={r.radio?.label}>
                    <CutText text={r.radio ? r.radio.label : r.selectable ? '—' : '窓外'} />
                  </td>
                  <td className="px-1.5">
                    <span
                      data-testid="activity"
                      className={`inline-block h-2 w-2 rounded-full ${active ? 'bg-emerald-400 shadow-[0_0_6px_2px_rgba(52,211,153,0.7)]' : 'bg-neutral-600'}`}
                    />
                  </td>
                  <td className={`px-1.5 tabular-nums ${r.monitored ? RATE_CLASS[rateTone(rate)] : ''}`}>{r.monitored ? rateText(rate) : '—'}</td>
                  <td className="px-1.5 tabular-nums">{sig !== null ? dbText(sig) : '—'}</td>
                  <td className="px-1.5 tabular-nums" data-testid="frames">
                    {countText(n?.frames ?? 0)}
                  </td>
                  <td className="px-1.5 tabular-nums">{c.kind === 'control' ? '' : countText(n?.calls ?? 0)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </div>
  );
}

function useLabels() {
  const rows = useChannelRows();
  const labelOf = useMemo(() => labelsFor(rows.map((r) => r.channel)), [rows]);
  const choices = useMemo(() => monitoredChannels(rows).map((c) => ({ id: c.id, label: channelLabel(c) })), [rows]);
  return { labelOf, choices };
}

const chOf = (r: { ch: string }) => r.ch;
const removeEvents = (rows: EventRecord[]) => appStore.getState().removeEvents(rows);
const removeFrames = (rows: FrameRecord[]) => appStore.getState().removeFrames(rows);
const selectEvent = (e: EventRecord) => appStore.getState().select(e);
const kindOfEvent = (e: EventRecord) => e.kind;

export function CallsPanel() {
  const { events, selected } = useApp((s) => ({ events: s.events, selected: s.selectedEvent }));
  const { labelOf, choices } = useLabels();
  const render = useMemo(() => renderEventRow(labelOf), [labelOf]);
  const isSelected = useCallback((e: EventRecord) => e === selected, [selected]);
  return (
    <LogList<EventRecord>
      testId="calls-panel"
      title="通話"
      rows={events}
      render={render}
      channelOf={chOf}
      kindOf={kindOfEvent}
      textOf={eventText}
      channels={choices}
      kindList={EVENT_KINDS}
      initialHidden={EVENT_HIDDEN}
      onDelete={removeEvents}
      onSelect={selectEvent}
      isSelected={isSelected}
    />
  );
}

export function FramesPanel() {
  const frames = useApp((s) => s.frames);
  const { labelOf, choices } = useLabels();
  const render = useMemo(() => renderFrameRow(labelOf), [labelOf]);
  return (
    <LogList<FrameRecord>
      testId="frames-panel"
      title="生フレーム"
      rows={frames}
      render={render}
      channelOf={chOf}
      kindOf={frameKind}
      textOf={frameText}
      channels={choices}
      kindList={FRAME_KINDS}
      initialHidden={FRAME_HIDDEN}
      onDelete={removeFrames}
    />
  );
}

export function DetailPanel() {
  const selected = useApp((s) => s.selectedEvent);
  const rows = useChannelRows();
  useEffect(() => {
    if (!selected) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      // An open popover takes the Escape; the toolbar's fold button is no popover.
      if (document.querySelector('[aria-haspopup][aria-expanded="true"]')) return;
      appStore.getState().select(null);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [selected]);
  if (!selected) {
    return <div className="flex h-full items-center justify-center text-sm text-neutral-500">通話の行を選ぶと、ここに詳細が出ます</div>;
  }
  const channel = rows.find((r) => r.channel.id === selected.ch)?.channel;
  const detail = typeof selected.detail === 'object' && selected.detail !== null && !Array.isArray(selected.detail) ? (selected.detail as Record<string, unknown>) : {};
  return (
    <div className="flex h-full flex-col text-xs" data-testid="detail-panel">
      <div className="flex items-center gap-2 border-b border-neutral-800 px-2 py-1 font-mono text-amber-300">
        <span className="min-w-0 flex-1 truncate" data-testid="detail-head">
          {channel ? channelLabel(channel) : selected.ch} {selected.ts.slice(11, 23)} {selected.kind} — {selected.summary ?? ''}
        </span>
        <button
          type="button"
          aria-label="選択を外す"
          title="選択を外す（Esc）"
          className="px-1 text-neutral-400 hover:text-neutral-100"
          onClick={() => appStore.getState().select(null)}
        >
          ×
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-auto p-2">
        <DetailList detail={detail} />
        <details className="mt-2">
          <summary className="cursor-pointer text-neutral-400">生のJSON</summary>
          <pre className="mt-1 whitespace-pre-wrap break-all text-neutral-300">{JSON.stringify(selected.detail ?? null, null, 2)}</pre>
        </details>
      </div>
    </div>
  );
}
