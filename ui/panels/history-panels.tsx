// The panels that look back into the output folder: "過去ログ" (a business day's events and
// frames files in two lists), "通話の履歴" (that day's recorded calls, playable) and "統計"
// (the per-minute statistics of the last one, three or seven business days as charts).
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { appStore, transport } from '../core/app';
import { errorText } from '../core/errors';
import { useApp } from '../core/hooks';
import type { EventRecord, FrameRecord } from '../core/types';
import { businessDays, dayKey, localClock, mss, type DayEntry, type OutputFile } from './call-player';
import { channelRows } from './channel-logic';
import { Chart, type ChartSeries } from './chart';
import {
  channelColors,
  HistoryLoader,
  hourSeries,
  isFrameRow,
  MAX_ROWS,
  loadStats,
  rateSeries,
  STATS_REFRESH_MS,
  todayBusinessDay,
  type ChannelLine,
  type StatsCacheEntry,
  type HistoryRow,
  type LoaderState,
} from './history-data';
import { ChoiceFilter, LogList } from './log-list';
import {
  EVENT_HIDDEN,
  EVENT_KINDS,
  eventText,
  FRAME_KINDS,
  frameKind,
  frameText,
  labelsFor,
  renderEventRow,
  renderFrameRow,
} from './log-rows';
import { callPlayer, useCallList, usePlayer } from './player';
import { countText } from './shared';

const readJsonl = (name: string, offset: number, maxBytes: number) => transport.readJsonl(name, offset, maxBytes);

function useLoader<R extends HistoryRow>(loader: HistoryLoader<R>): LoaderState<R> {
  return useSyncExternalStore(loader.subscribe, loader.getState);
}

function useConfiguredChannels() {
  const { config, presets } = useApp((s) => ({ config: s.config, presets: s.presets }));
  return useMemo(() => {
    const all = presets.flatMap((p) => p.channels);
    return { all, labelOf: labelsFor(all), table: channelRows(config, presets).map((r) => r.channel) };
  }, [config, presets]);
}

const DayChoice = (p: { days: DayEntry[]; value: string | null; disabled?: boolean; onChange(key: string): void }) => (
  <select
    aria-label="営業日"
    className="rounded border border-neutral-700 bg-neutral-900 px-1 py-0.5"
    value={p.value ?? ''}
    disabled={p.disabled}
    onChange={(e) => p.onChange(e.target.value)}
  >
    {p.days.map((d) => (
      <option key={dayKey(d)} value={dayKey(d)}>
        {d.label}
      </option>
    ))}
  </select>
);

// ---- 過去ログ ----

const LOG_KINDS = new Set(['events', 'frames']);
const chOf = (r: { ch: string }) => r.ch;
const kindOfEvent = (e: EventRecord) => e.kind;

export function HistoryPanel() {
  const [files, setFiles] = useState<OutputFile[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [day, setDay] = useState<string | null>(null);
  const [excluded, setExcluded] = useState<string[]>([]);
  const eventsCol = useMemo(() => new HistoryLoader<EventRecord>(readJsonl, (r): r is EventRecord => !isFrameRow(r)), []);
  const framesCol = useMemo(() => new HistoryLoader<FrameRecord>(readJsonl, isFrameRow), []);
  const ev = useLoader(eventsCol);
  const fr = useLoader(framesCol);
  const selected = useApp((s) => s.selectedEvent);
  const { labelOf } = useConfiguredChannels();

  useEffect(() => {
    let gone = false;
    transport.listOutputFiles().then(
      (list) => {
        if (gone) return;
        const f = list as OutputFile[];
        setFiles(f);
        const days = businessDays(f, LOG_KINDS);
        setDay(days[0] ? dayKey(days[0]) : null);
      },
      (e) => {
        if (!gone) setListError(errorText(e));
      },
    );
    return () => {
      gone = true;
      eventsCol.stop();
      framesCol.stop();
    };
  }, [eventsCol, framesCol]);

  const days = useMemo(() => businessDays(files ?? [], LOG_KINDS), [files]);
  const chosen = days.find((d) => dayKey(d) === day) ?? null;
  const dayFiles = useMemo(
    () => (files ?? []).filter((f) => chosen && LOG_KINDS.has(f.kind) && f.business_day === chosen.day && f.replay === chosen.replay),
    [files, chosen],
  );
  const fileChannel = (f: OutputFile) => f.channel ?? f.name;
  const channels = useMemo(() => [...new Set(dayFiles.map(fileChannel))].sort(), [dayFiles]);
  const loading = ev.progress !== null || fr.progress !== null;
  const picked = channels.filter((c) => !excluded.includes(c));

  const load = () => {
    const of = (kind: string) =>
      dayFiles
        .filter((f) => f.kind === kind && picked.includes(fileChannel(f)))
        .map((f) => f.name)
        .sort();
    void eventsCol.start(of('events'));
    void framesCol.start(of('frames'));
  };

  const evChannels = useMemo(() => [...new Set(ev.rows.map(chOf))].sort().map((id) => ({ id, label: labelOf(id) })), [ev.rows, labelOf]);
  const frChannels = useMemo(() => [...new Set(fr.rows.map(chOf))].sort().map((id) => ({ id, label: labelOf(id) })), [fr.rows, labelOf]);
  const renderEv = useMemo(() => renderEventRow(labelOf), [labelOf]);
  const renderFr = useMemo(() => renderFrameRow(labelOf), [labelOf]);
  const isSelected = useCallback((e: EventRecord) => e === selected, [selected]);
  const selectEvent = useCallback((e: EventRecord) => appStore.getState().select(e), []);
  const removeEv = useCallback((rows: EventRecord[]) => eventsCol.remove(rows), [eventsCol]);
  const removeFr = useCallback((rows: FrameRecord[]) => framesCol.remove(rows), [framesCol]);
  const badge = (s: LoaderState<HistoryRow>) => (
    <>
      {s.dropped ? <span className="rounded bg-amber-500/20 px-1 text-amber-300">古い行は読み込んでいません</span> : null}
      {s.error !== null ? <span className="rounded bg-red-500/20 px-1 text-red-300">読めませんでした: {s.error}</span> : null}
    </>
  );

  return (
    <div className="flex h-full min-h-0 flex-col text-xs" data-testid="history-panel">
      <div className="flex flex-wrap items-center gap-2 border-b border-neutral-800 px-2 py-1">
        {listError !== null ? (
          <span className="text-red-400">一覧を読めませんでした: {listError}</span>
        ) : files !== null && days.length === 0 ? (
          <span className="text-neutral-400">記録がありません</span>
        ) : (
          <DayChoice
            days={days}
            value={day}
            disabled={loading}
            onChange={(k) => {
              setDay(k);
              setExcluded([]);
            }}
          />
        )}
        <ChoiceFilter
          label="チャンネル"
          options={channels.map((c) => ({ id: c, label: c }))}
          shown={(c) => !excluded.includes(c)}
          onToggle={(c) => setExcluded((x) => (x.includes(c) ? x.filter((y) => y !== c) : [...x, c]))}
          onAll={(tick) => setExcluded(tick ? [] : channels)}
        />
        <button
          type="button"
          disabled={loading || picked.length === 0}
          className="rounded border border-amber-500 px-2 py-0.5 text-amber-300 disabled:opacity-40"
          onClick={load}
        >
          読み込む
        </button>
        {loading ? (
          <>
            <span className="tabular-nums text-neutral-400" data-testid="history-progress">
              {countText((ev.progress ?? 0) + (fr.progress ?? 0))} バイト
            </span>
            <button
              type="button"
              className="rounded border border-neutral-600 px-2 py-0.5"
              onClick={() => {
                eventsCol.stop();
                framesCol.stop();
              }}
            >
              止める
            </button>
          </>
        ) : ev.pending.length > 0 || fr.pending.length > 0 ? (
          <button
            type="button"
            title={`列ごとに ${MAX_ROWS.toLocaleString()} 行まで続きを読みます。上限を超えた分は古い行から落とします`}
            className="rounded border border-neutral-600 px-2 py-0.5"
            onClick={() => {
              void eventsCol.more();
              void framesCol.more();
            }}
          >
            続きを読む
          </button>
        ) : null}
      </div>
      <div className="flex min-h-0 flex-1">
        <div className="min-w-0 flex-1 border-r border-neutral-800">
          <LogList<EventRecord>
            testId="history-events"
            title="通話"
            badge={badge(ev)}
            rows={ev.rows}
            render={renderEv}
            channelOf={chOf}
            kindOf={kindOfEvent}
            textOf={eventText}
            channels={evChannels}
            kindList={EVENT_KINDS}
            initialHidden={EVENT_HIDDEN}
            onSelect={selectEvent}
            isSelected={isSelected}
            onDelete={removeEv}
          />
        </div>
        <div className="min-w-0 flex-1">
          <LogList<FrameRecord>
            testId="history-frames"
            title="生フレーム"
            badge={badge(fr)}
            rows={fr.rows}
            render={renderFr}
            channelOf={chOf}
            kindOf={frameKind}
            textOf={frameText}
            channels={frChannels}
            kindList={FRAME_KINDS}
            initialHidden={[]}
            onDelete={removeFr}
          />
        </div>
      </div>
    </div>
  );
}

// ---- 通話の履歴 ----

/** The call this panel started on the shared player, if any. */
let historyCall: string | null = null;

export function CallsHistoryPanel() {
  const list = useCallList();
  const player = usePlayer();
  const mine = player.name !== null && player.name === historyCall;
  const lastError = useRef<string | null>(null);

  useEffect(() => {
    if (mine && player.error !== null && player.error !== lastError.current) {
      appStore.getState().toast(`通話を再生できませんでした: ${player.error}`);
    }
    lastError.current = mine ? player.error : null;
  }, [mine, player.error]);

  useEffect(
    () => () => {
      if (historyCall !== null && callPlayer.getState().name === historyCall) callPlayer.stop();
      historyCall = null;
    },
    [],
  );

  const play = (name: string, caller: number | null) => {
    historyCall = name;
    callPlayer.setLoop(false);
    callPlayer.load(name, caller);
    callPlayer.play();
  };

  const hasDays = (list.days?.length ?? 0) > 0;
  return (
    <div className="flex h-full min-h-0 flex-col text-xs" data-testid="calls-history-panel">
      <div className="flex flex-wrap items-center gap-2 border-b border-neutral-800 px-2 py-1">
        <span className="font-bold">通話の履歴</span>
        {list.listError !== null ? (
          <span className="text-red-400">一覧を読めませんでした: {list.listError}</span>
        ) : list.days !== null && list.days.length === 0 ? (
          <span className="text-neutral-400">記録がありません</span>
        ) : (
          <DayChoice
            days={list.days ?? []}
            value={list.day}
            onChange={(k) => {
              if (mine && player.playing) callPlayer.stop();
              list.setDay(k);
            }}
          />
        )}
        <button type="button" className="rounded border border-neutral-600 px-2 py-0.5" onClick={list.reload}>
          更新
        </button>
        {player.playing ? (
          <button type="button" className="rounded border border-red-500 px-2 py-0.5 text-red-300" onClick={() => callPlayer.stop()}>
            停止
          </button>
        ) : null}
        {list.error !== null && hasDays ? <span className="text-red-400">読めませんでした: {list.error}</span> : null}
      </div>
      <div className="min-h-0 flex-1 overflow-auto">
        {hasDays && list.calls.length === 0 ? (
          <div className="p-3 text-neutral-500">この日の通話はありません</div>
        ) : (
          <table className="w-full border-collapse">
            <thead>
              <tr className="text-left text-neutral-400">
                {['開始', '波', '発信者', '宛先', '長さ', '再生'].map((h) => (
                  <th key={h} className="sticky top-0 bg-neutral-900 px-1.5 py-1 font-normal">
                    {h}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {list.calls.map((c) => {
                const current = mine && player.name === c.name;
                const share = current && player.duration > 0 ? Math.round((player.position / player.duration) * 100) : 0;
                return (
                  <tr key={c.name} data-testid="call-row" className={`border-t border-neutral-800 ${current ? 'bg-amber-500/15' : ''}`}>
                    <td className="px-1.5 tabular-nums">{localClock(c.started_at) ?? c.started_at}</td>
                    <td className="px-1.5">{c.channel}</td>
                    <td className="px-1.5">{c.caller ?? '—'}</td>
                    <td className="px-1.5">{c.destination ?? '—'}</td>
                    <td className="px-1.5 tabular-nums">{mss(Math.round(c.duration_sec))}</td>
                    <td className="px-1.5">
                      <button
                        type="button"
                        aria-label="再生"
                        title="この通話を鳴らします"
                        aria-pressed={current}
                        className={`rounded border px-1.5 ${current ? 'border-amber-400 text-amber-300' : 'border-neutral-600'}`}
                        onClick={() => play(c.name, c.caller ?? null)}
                      >
                        ▶
                      </button>
                      {current ? (
                        <div role="progressbar" aria-label="再生の進み" aria-valuemin={0} aria-valuemax={100} aria-valuenow={share} className="mt-0.5 h-0.5 w-full bg-neutral-700">
                          <div className="h-full bg-amber-400" style={{ width: `${share}%` }} />
                        </div>
                      ) : null}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}

// ---- 統計 ----

const RANGES: [number, string][] = [
  [1, '今日'],
  [3, '3 日'],
  [7, '7 日'],
];

export function StatsPanel() {
  const [range, setRange] = useState(1);
  const boundary = useApp((s) => s.config.output.day_boundary_hour);
  const { all, table } = useConfiguredChannels();
  const [lines, setLines] = useState<ChannelLine[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const cache = useRef(new Map<string, StatsCacheEntry>());

  useEffect(() => {
    const signal = { aborted: false };
    let running = false;
    const run = async () => {
      if (running) return;
      running = true;
      try {
        const files = (await transport.listOutputFiles()) as OutputFile[];
        if (signal.aborted) return;
        const today = todayBusinessDay(new Date(), boundary);
        const out = await loadStats(readJsonl, files, today, range, cache.current, signal);
        if (out === null || signal.aborted) return;
        setLines(out);
        setError(null);
      } catch (e) {
        if (!signal.aborted) setError(errorText(e));
      } finally {
        running = false;
      }
    };
    void run();
    const t = setInterval(() => void run(), STATS_REFRESH_MS);
    return () => {
      signal.aborted = true;
      clearInterval(t);
    };
  }, [range, boundary]);

  const rate = useMemo(() => rateSeries(lines ?? []), [lines]);
  const hours = useMemo(() => hourSeries(lines ?? []), [lines]);
  const rateLines: ChartSeries[] = useMemo(() => {
    const byId = new Map(all.map((c) => [c.id, c]));
    const colors = channelColors(rate.channels, table.map((c) => c.id));
    return rate.channels.map((ch, i) => {
      const c = byId.get(ch);
      return { name: c ? `${c.group}${c.direction === 'down' ? '↓' : '↑'}` : ch, color: colors[i], values: rate.values[i] };
    });
  }, [rate, all, table]);
  const frameBars = useMemo(() => [{ name: '枠数', color: '#3987e5', values: hours.frames }], [hours]);
  const eventBars = useMemo(() => [{ name: '復号数', color: '#d95926', values: hours.events }], [hours]);
  const empty = lines !== null && rate.x.length === 0;

  return (
    <div className="flex h-full min-h-0 flex-col text-xs" data-testid="stats-panel">
      <div className="flex items-center gap-2 border-b border-neutral-800 px-2 py-1">
        <div role="group" aria-label="範囲" className="flex gap-1">
          {RANGES.map(([n, label]) => (
            <button
              key={n}
              type="button"
              aria-pressed={range === n}
              className={`rounded border px-2 py-0.5 ${range === n ? 'border-amber-400 text-amber-300' : 'border-neutral-600'}`}
              onClick={() => setRange(n)}
            >
              {label}
            </button>
          ))}
        </div>
        {error !== null ? <span className="text-red-400">読めませんでした: {error}</span> : null}
      </div>
      {empty ? (
        <div className="p-3 text-neutral-500">この範囲の統計はまだありません</div>
      ) : (
        <div className="flex min-h-0 flex-1 flex-col gap-1 overflow-auto p-1">
          <section className="flex min-h-[170px] flex-[2] flex-col">
            <h3 className="px-1 font-semibold">受信率（分ごと・チャンネルごと）</h3>
            <p className="px-1 text-neutral-500">届いた枠のうち、同期して RICH が通った枠（T102 は種別が読めた枠、T61 は通話の枠）の割合</p>
            <div className="min-h-0 flex-1">
              <Chart kind="rate" x={rate.x} series={rateLines} testId="chart-rate" />
            </div>
          </section>
          <section className="flex min-h-[130px] flex-1 flex-col">
            <h3 className="px-1 font-semibold">枠数（1 時間ごと）</h3>
            <div className="min-h-0 flex-1">
              <Chart kind="bars" x={hours.x} series={frameBars} testId="chart-frames" />
            </div>
          </section>
          <section className="flex min-h-[130px] flex-1 flex-col">
            <h3 className="px-1 font-semibold">復号数（1 時間ごと）</h3>
            <div className="min-h-0 flex-1">
              <Chart kind="bars" x={hours.x} series={eventBars} testId="chart-events" />
            </div>
          </section>
        </div>
      )}
    </div>
  );
}

