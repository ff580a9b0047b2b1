// The detail of an event as a definition list: labelled keys, translated values,
// nested objects and lists, and the body text drawn from its verified runs.
import type { ReactNode } from 'react';

export const DETAIL_LABELS: Record<string, [string, string]> = {
  caller: ['発信者', '発信した移動局の ID。'],
  caller_name: ['コールサイン名', '発信者に紐付いたユニット名（例 移動162）。受けていなければ出ない。'],
  caller_tag: ['ユニットタグ', 'ユニット名の通知が運ぶタグ（hex）。'],
  destination: ['宛先', '呼の宛先の番号。'],
  cipher_mode: ['暗号モード', '呼の暗号（秘話）のモード。0 は平文。'],
  key_number: ['鍵番号', '秘話に使う鍵の番号。'],
  key_known: ['鍵が既知', 'この鍵番号の鍵を持っていて、音声を復号できるか。'],
  duration_s: ['通話時間（秒）', '通話の始まりから終わりまでの秒数。'],
  voice_words: ['音声語数', '通話中に受けた音声語の数。'],
  gap_words: ['欠落語数', '受けられずに無音で埋めた音声語の数。'],
  inferred_phase_words: ['位相を補完した語数', '前後の語から位相を補って復号した音声語の数。'],
  mean_errors: ['平均訂正数', '音声語 1 語あたりの誤り訂正の数の平均。'],
  uncorrectable_words: ['訂正不能語数', '誤り訂正で直せなかった音声語の数。'],
  wav: ['録音ファイル', 'この通話を録音した WAV のファイル名（出力フォルダの中）。'],
  name: ['名前', 'ユニット名の通知が運ぶコールサイン名。'],
  tag: ['タグ', 'ユニット名の通知が運ぶタグ（hex）。'],
  channel: ['制御チャネル', '制御メッセージが指すチャネル。'],
  raw_hex: ['生データ', '元のバイト列（hex）。表に無い値を後から読み直すために残す。'],
};

export const VALUE_TEXTS: Record<string, string> = {
  verified: '検証済み',
  unverified: '未検証',
  missing: '欠落',
  partial: '部分受信',
  checksum_mismatch: 'チェックサム不一致',
  checksum_failed: 'チェックサム不一致',
  leading_cab: '先頭運転台',
  trailing_cab: '後部運転台',
  numbered: '設定済み',
  unnumbered: '未設定',
};

const CHECK_KEYS = new Set(['checksum_ok', 'crc_ok']);
const QUALITIES = new Set(['verified', 'unverified', 'missing']);

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

interface Run {
  text: string;
  quality: 'verified' | 'unverified' | 'missing';
}

/** The runs when every one is well formed, else null. */
export function bodyRuns(detail: Obj): Run[] | null {
  const runs = detail.body_runs;
  if (!Array.isArray(runs) || runs.length === 0) return null;
  for (const r of runs) if (!isObj(r) || typeof r.text !== 'string' || typeof r.quality !== 'string' || !QUALITIES.has(r.quality)) return null;
  return runs as Run[];
}

function value(key: string, v: unknown): ReactNode {
  if (v === null || v === undefined) return <span className="text-neutral-500">不明</span>;
  if (Array.isArray(v)) {
    if (v.length === 0) return 'なし';
    return v.map((e, i) => (
      <div key={i} className="whitespace-pre-wrap break-all">
        {value(key, e)}
      </div>
    ));
  }
  if (isObj(v)) return <DetailList detail={v} />;
  if (typeof v === 'boolean') {
    if (CHECK_KEYS.has(key)) return v ? '一致' : <span className="text-red-400">不一致</span>;
    return v ? 'はい' : 'いいえ';
  }
  if (typeof v === 'string') return VALUE_TEXTS[v] ?? v;
  return String(v);
}

function runsValue(runs: Run[]): ReactNode {
  return runs.map((r, i) => (
    <span
      key={i}
      title={VALUE_TEXTS[r.quality]}
      className={r.quality === 'unverified' ? 'text-amber-400 underline decoration-dotted' : r.quality === 'missing' ? 'text-red-400' : undefined}
    >
      {r.text}
    </span>
  ));
}

export function DetailList({ detail }: { detail: Obj }) {
  const runs = bodyRuns(detail);
  const entries = Object.entries(detail).filter(([k]) => !(runs && k === 'body_runs'));
  return (
    <dl className="grid grid-cols-[max-content_1fr] gap-x-3 gap-y-0.5">
      {entries.map(([k, v]) => {
        const label = DETAIL_LABELS[k];
        return (
          <div key={k} className="contents">
            <dt className="text-neutral-400" title={label ? label[1] : k}>
              {label ? label[0] : k}
            </dt>
            <dd className="whitespace-pre-wrap break-all">{runs && k === 'body_text' ? runsValue(runs) : value(k, v)}</dd>
          </div>
        );
      })}
    </dl>
  );
}
