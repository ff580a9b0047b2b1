// LogList: the one list of frames or events, filtered by channel, kind and words, with
// its row count, the two-press delete and only the rows in sight drawn. ChoiceFilter
// is its check-list popover, also used for channels elsewhere.
import { defaultRangeExtractor, useVirtualizer } from '@tanstack/react-virtual';
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from 'react';
import { DeleteArming } from './delete-arming';
import { filterRows, kindOptions, type RowRenderer } from './log-rows';
import { PopoverLayer, usePopover } from './popover';
import { countText, rowKeyMove } from './shared';
import { useLogRowCount } from './viewport';

export const ROW_PX = 20;
export const OVERSCAN = 20;
export interface ChoiceOption {
  id: string;
  label: string;
}

/** A button with a check list: `shown` are the ticked option ids. */
export function ChoiceFilter(props: {
  label: string;
  options: ChoiceOption[];
  shown: (id: string) => boolean;
  onToggle: (id: string) => void;
  onAll: (ticked: boolean) => void;
}) {
  const pop = usePopover(220);
  const ticked = props.options.filter((o) => props.shown(o.id)).length;
  const all = ticked === props.options.length;
  return (
    <>
      <button
        ref={pop.anchorRef}
        type="button"
        aria-expanded={pop.open}
        aria-haspopup="dialog"
        className={`whitespace-nowrap rounded border border-neutral-700 px-1.5 py-0.5 hover:border-neutral-500 ${all ? '' : 'text-amber-400'}`}
        onClick={pop.toggle}
      >
        {all ? `全${props.label}` : `${props.label} ${ticked}/${props.options.length}`} ▾
      </button>
      <PopoverLayer popover={pop} label={props.label}>
        {props.options.length === 0 ? (
          <div className="px-2 py-1 text-neutral-400">行がありません</div>
        ) : (
          <>
            {props.options.map((o) => (
              <label key={o.id} className="flex cursor-pointer items-center gap-2 rounded px-2 py-0.5 hover:bg-neutral-800">
                <input type="checkbox" checked={props.shown(o.id)} onChange={() => props.onToggle(o.id)} />
                {o.label}
              </label>
            ))}
            <div className="mt-1 flex gap-2 border-t border-neutral-700 px-2 pt-1">
              <button type="button" className="text-sky-300 disabled:text-neutral-600" disabled={all} onClick={() => props.onAll(true)}>
                すべて選択
              </button>
              <button type="button" className="text-sky-300 disabled:text-neutral-600" disabled={ticked === 0} onClick={() => props.onAll(false)}>
                すべて外す
              </button>
            </div>
          </>
        )}
      </PopoverLayer>
    </>
  );
}

export interface LogListProps<R extends object> {
  title: string;
  badge?: ReactNode;
  rows: R[];
  render: RowRenderer<R>;
  rowClass?: (row: R) => string | undefined;
  channelOf: (row: R) => string;
  kindOf: (row: R) => string;
  textOf: (row: R) => string;
  channels: ChoiceOption[];
  kindList: readonly string[];
  initialHidden: readonly string[];
  onSelect?: (row: R) => void;
  isSelected?: (row: R) => boolean;
  onDelete: (rows: R[]) => void;
  testId?: string;
}

export function LogList<R extends object>(props: LogListProps<R>) {
  const { rows, channelOf, kindOf, textOf } = props;
  const [channel, setChannel] = useState<string | null>(null);
  const [hidden, setHidden] = useState<string[]>(() => props.initialHidden.filter((k) => props.kindList.includes(k)));
  const [search, setSearch] = useState('');
  const [armed, setArmed] = useState(false);
  const arming = useMemo(() => new DeleteArming(setArmed), []);
  useEffect(() => () => arming.disarm(), [arming]);
  useEffect(() => arming.disarm(), [arming, channel, hidden, search]);

  const shown = useMemo(() => filterRows(rows, { channel, hidden, search }, { channelOf, kindOf, textOf }), [
    rows,
    channel,
    hidden,
    search,
    channelOf,
    kindOf,
    textOf,
  ]);
  const seenKinds = useMemo(() => {
    const s = new Set<string>();
    for (const r of rows) s.add(kindOf(r));
    return s;
  }, [rows, kindOf]);
  const kinds = useMemo(() => kindOptions(props.kindList, seenKinds, hidden), [props.kindList, seenKinds, hidden]);
  const filtered = shown !== rows;
  const lines = useLogRowCount();

  const onDeletePress = () => {
    if (arming.press()) props.onDelete(shown);
  };
  const what = filtered ? '絞り込んだ行' : 'この列の行';

  return (
    <div className="flex h-full min-h-0 flex-col text-xs" data-testid={props.testId}>
      <div className="flex flex-wrap items-center gap-1.5 border-b border-neutral-800 px-2 py-1">
        <span className="font-bold">{props.title}</span>
        {props.badge}
        <span className="flex-1" />
        <select
          aria-label="チャンネル"
          className="rounded border border-neutral-700 bg-neutral-900 px-1 py-0.5"
          value={channel ?? ''}
          onChange={(e) => setChannel(e.target.value === '' ? null : e.target.value)}
        >
          <option value="">全ch</option>
          {props.channels.map((c) => (
            <option key={c.id} value={c.id}>
              {c.label}
            </option>
          ))}
        </select>
        <ChoiceFilter
          label="種別"
          options={kinds.map((k) => ({ id: k, label: k }))}
          shown={(k) => !hidden.includes(k)}
          onToggle={(k) => setHidden((h) => (h.includes(k) ? h.filter((x) => x !== k) : [...h, k]))}
          onAll={(tick) => setHidden(tick ? [] : kinds)}
        />
        <input
          type="search"
          placeholder="検索"
          title="空白で区切った語をすべて含む行だけを表示します"
          className="w-28 rounded border border-neutral-700 bg-neutral-900 px-1 py-0.5"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <span className="whitespace-nowrap tabular-nums text-neutral-400" data-testid="row-count">
          {countText(shown.length)} 行
        </span>
        <button
          type="button"
          disabled={shown.length === 0}
          title={`${what}を一覧から消します（記録ファイルは消しません）`}
          className={`whitespace-nowrap rounded border px-1.5 py-0.5 disabled:opacity-40 ${armed ? 'border-red-500 text-red-400' : 'border-neutral-700'}`}
          onClick={onDeletePress}
        >
          {armed ? `${countText(shown.length)} 行を削除` : filtered ? '表示中を削除' : 'すべて削除'}
        </button>
      </div>
      <LogBody
        label={props.title}
        rows={shown}
        lines={lines}
        render={props.render}
        rowClass={props.rowClass}
        onSelect={props.onSelect}
        isSelected={props.isSelected}
        onDelete={props.onDelete}
      />
    </div>
  );
}

interface BodyProps<R extends object> {
  label: string;
  rows: R[];
  lines: 1 | 2;
  render: RowRenderer<R>;
  rowClass?: (row: R) => string | undefined;
  onSelect?: (row: R) => void;
  isSelected?: (row: R) => boolean;
  onDelete: (rows: R[]) => void;
}

/** The keyboard's place in the list: a row (kept by identity, as rows come and go) and its
 * cell (0: the row's text, 1: its delete button). */
interface Cursor<R> {
  row: R | null;
  index: number;
  col: 0 | 1;
}

/**
 * The scrolled part: only the rows in sight plus 20 above and below are in the page, and,
 * while the keyboard is in the list, the row it is on. A grid for the keyboard: one cell
 * takes Tab, the arrows move between rows (Page Up/Down by a screenful, Ctrl+Home/End to the
 * ends) and between a row's text and its delete button, Enter or Space selects the row.
 */
function LogBody<R extends object>(props: BodyProps<R>) {
  const { rows, lines } = props;
  const scrollRef = useRef<HTMLDivElement | null>(null);
  const [cursor, setCursor] = useState<Cursor<R>>({ row: null, index: 0, col: 0 });
  const wantFocus = useRef(false);
  // While the keyboard is in the list its row stays in the page, however far it is scrolled.
  const [focusInside, setFocusInside] = useState(false);
  const lastFocused = useRef<Element | null>(null);
  // Where the cursor's row is now: found by identity, else the same place (the row went).
  const at = useMemo(() => {
    if (rows.length === 0) return -1;
    const i = cursor.row === null ? -1 : rows.indexOf(cursor.row);
    return i >= 0 ? i : Math.min(cursor.index, rows.length - 1);
  }, [rows, cursor]);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_PX * lines,
    overscan: OVERSCAN,
    rangeExtractor: (range) => {
      const shown = defaultRangeExtractor(range);
      if (!focusInside || at < 0 || shown.includes(at)) return shown;
      return [...shown, at].sort((x, y) => x - y);
    },
  });
  useEffect(() => virtualizer.measure(), [virtualizer, lines]);

  const cellOf = (index: number, col: 0 | 1) =>
    scrollRef.current?.querySelector<HTMLElement>(`[data-index="${index}"] [data-col="${col}"]`) ?? null;
  useLayoutEffect(() => {
    // The focused cell went with its row (deleted): the cursor's new row takes the focus.
    const gone =
      focusInside && (document.activeElement === document.body || document.activeElement === null) && lastFocused.current?.isConnected === false;
    if (!wantFocus.current && !gone) return;
    wantFocus.current = false;
    if (at >= 0) cellOf(at, cursor.col)?.focus({ preventScroll: true });
  });

  const moveTo = (index: number, col: 0 | 1) => {
    wantFocus.current = true;
    setCursor({ row: rows[index] ?? null, index, col });
    virtualizer.scrollToIndex(index, { align: 'auto' });
  };
  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    if (at < 0) return;
    const page = Math.max(1, Math.floor((scrollRef.current?.clientHeight ?? 0) / (ROW_PX * lines)) - 1);
    const next = rowKeyMove(e.key, at, rows.length, { ctrl: e.ctrlKey || e.metaKey, page, endsWithCtrl: true });
    if (next !== null) {
      e.preventDefault();
      moveTo(next, cursor.col);
      return;
    }
    if (e.key === 'ArrowRight' || e.key === 'End') {
      e.preventDefault();
      moveTo(at, 1);
    } else if (e.key === 'ArrowLeft' || e.key === 'Home') {
      e.preventDefault();
      moveTo(at, 0);
    } else if ((e.key === 'Enter' || e.key === ' ') && cursor.col === 0 && props.onSelect) {
      e.preventDefault();
      props.onSelect(rows[at]);
    }
  };

  return (
    <div
      ref={scrollRef}
      role="grid"
      aria-label={props.label}
      aria-rowcount={rows.length}
      className="min-h-0 flex-1 overflow-auto"
      data-testid="log-scroll"
      onKeyDown={onKeyDown}
      onFocus={(e) => {
        lastFocused.current = e.target;
        setFocusInside(true);
      }}
      onBlur={(e) => {
        if (e.relatedTarget instanceof Node && !e.currentTarget.contains(e.relatedTarget)) setFocusInside(false);
      }}
    >
      <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
        {virtualizer.getVirtualItems().map((item) => {
          const row = rows[item.index];
          return (
            <LogRow
              key={item.key}
              row={row}
              index={item.index}
              top={item.start}
              lines={lines}
              selected={props.isSelected?.(row) ?? false}
              render={props.render as RowRenderer<object>}
              extra={props.rowClass?.(row)}
              tabCol={item.index === at ? cursor.col : null}
              onCursor={(col) => setCursor({ row, index: item.index, col })}
              onSelect={props.onSelect as ((row: object) => void) | undefined}
              onDelete={props.onDelete as (rows: object[]) => void}
            />
          );
        })}
      </div>
    </div>
  );
}

interface RowProps {
  row: object;
  index: number;
  top: number;
  lines: 1 | 2;
  selected: boolean;
  render: RowRenderer<object>;
  extra: string | undefined;
  /** The cell that Tab reaches, on the keyboard's row only. */
  tabCol: 0 | 1 | null;
  onCursor: (col: 0 | 1) => void;
  onSelect?: (row: object) => void;
  onDelete: (rows: object[]) => void;
}

const LogRow = memo(
  function LogRow(p: RowProps) {
    return (
      <div
        role="row"
        aria-rowindex={p.index + 1}
        data-testid="log-row"
        data-index={p.index}
        aria-selected={p.onSelect ? p.selected : undefined}
        className={`group absolute left-0 flex w-full items-start gap-1 px-2 leading-5 ${
          p.selected ? 'bg-amber-900/50' : p.index % 2 === 1 ? 'bg-neutral-900/60' : ''
        } ${p.onSelect ? 'cursor-pointer hover:bg-neutral-800' : ''} ${p.extra ?? ''}`}
        style={{ top: p.top, height: ROW_PX * p.lines }}
        onClick={p.onSelect ? () => p.onSelect!(p.row) : undefined}
      >
        <div
          role="gridcell"
          data-col={0}
          tabIndex={p.tabCol === 0 ? 0 : -1}
          className="min-w-0 flex-1 overflow-hidden outline-none focus-visible:ring-1 focus-visible:ring-amber-400"
          onFocus={() => p.onCursor(0)}
        >
          {p.render(p.row, p.lines)}
        </div>
        <span role="gridcell" className="shrink-0">
          <button
            type="button"
            data-col={1}
            tabIndex={p.tabCol === 1 ? 0 : -1}
            aria-label="この行を削除"
            title="この行を一覧から消します（記録ファイルは消しません）"
            className="opacity-0 group-hover:opacity-100 focus:opacity-100 text-neutral-500 hover:text-red-400"
            onFocus={() => p.onCursor(1)}
            onClick={(e) => {
              e.stopPropagation();
              p.onDelete([p.row]);
            }}
          >
            ×
          </button>
        </span>
      </div>
    );
  },
  // The cursor callback is made anew on every drawing; what it does depends only on the row.
  (a, b) =>
    a.row === b.row &&
    a.index === b.index &&
    a.top === b.top &&
    a.lines === b.lines &&
    a.selected === b.selected &&
    a.render === b.render &&
    a.extra === b.extra &&
    a.tabCol === b.tabCol &&
    a.onSelect === b.onSelect &&
    a.onDelete === b.onDelete,
);
