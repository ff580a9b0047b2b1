// The service sections of the settings screen whose settings act at once: the web
// console, the audio output device, the diagnostics, and the licence list dialog.
import { useEffect, useReducer, useRef, useState } from 'react';
import { appStore, audio, transport } from '../core/app';
import { errorText } from '../core/errors';
import type { AudioDevice, VoiceComponentStatus } from '../core/types';
import { ModalDialog } from '../panels/dialog';
import { btn, Check, input, Section } from './widgets';
import { checkPort, HOST_SUGGESTIONS, HOSTS_EMPTY, isLoopback, normalizeStatus, parseHosts, PORT_ERROR, USER_COLON, type WebConsoleStatus } from './web-logic';

type Busy = null | 'toggle' | 'port' | 'hosts' | 'auth';

export function WebConsoleSection() {
  const [status, setStatus] = useState<WebConsoleStatus | null>(null);
  const [portText, setPortText] = useState('');
  const [hostsText, setHostsText] = useState('');
  const [user, setUser] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusyState] = useState<Busy>(null);
  const [pending, setPendingState] = useState<boolean | null>(null);
  const [localError, setLocalError] = useState<string | null>(null);
  // Read by the handlers between renders (a tick while a port change runs).
  const busyRef = useRef<Busy>(null);
  const pendingRef = useRef<boolean | null>(null);
  const statusRef = useRef<WebConsoleStatus | null>(null);
  const setBusy = (b: Busy) => {
    busyRef.current = b;
    setBusyState(b);
  };
  const setPending = (p: boolean | null) => {
    pendingRef.current = p;
    setPendingState(p);
  };
  const take = (reply: unknown) => {
    const s = normalizeStatus(reply);
    statusRef.current = s;
    setStatus(s);
    setPortText(String(s.port));
    setHostsText(s.hosts.join(','));
    setUser(s.auth_user ?? '');
    setPassword('');
  };

  useEffect(() => {
    transport.webConsole().then(take, () => {});
  }, []);

  const reload = () => transport.webConsole().then(take, () => {});

  const run = async (kind: Busy, call: () => Promise<unknown>) => {
    setBusy(kind);
    setLocalError(null);
    try {
      const reply = await call();
      take(reply);
      const want = pendingRef.current;
      const s = statusRef.current!;
      if (want !== null && want !== s.enabled) {
        setBusy('toggle');
        take(await transport.setWebConsole(want, s.port));
      }
      setPending(null);
    } catch (e) {
      setPending(null);
      setLocalError(errorText(e));
      await reload();
    } finally {
      setBusy(null);
    }
  };

  if (!status) return null;

  const tick = (v: boolean) => {
    const b = busyRef.current;
    if (b === 'toggle' || b === 'auth' || b === 'hosts') return;
    if (b === 'port') {
      setPending(v);
      return;
    }
    const port = checkPort(portText);
    if (port === null) {
      setLocalError(PORT_ERROR);
      return;
    }
    void run('toggle', () => transport.setWebConsole(v, port));
  };
  const commitPort = () => {
    if (busyRef.current !== null) return;
    const port = checkPort(portText);
    if (port === null) {
      setLocalError(PORT_ERROR);
      return;
    }
    if (port === status.port) {
      if (localError === PORT_ERROR) setLocalError(null);
      return;
    }
    void run('port', () => transport.setWebConsole(status.enabled, port));
  };
  const commitHosts = () => {
    if (busyRef.current !== null) return;
    const hosts = parseHosts(hostsText);
    if (hosts.length === 0) {
      setLocalError(HOSTS_EMPTY);
      return;
    }
    if (hosts.join(',') === status.hosts.join(',')) {
      if (localError === HOSTS_EMPTY) setLocalError(null);
      return;
    }
    void run('hosts', () => transport.setWebConsole(status.enabled, status.port, undefined, hosts));
  };
  const saveAuth = () => {
    if (busyRef.current !== null) return;
    if (user.includes(':')) {
      setLocalError(USER_COLON);
      return;
    }
    const change = password === '' ? { type: 'clear' } : { type: 'set', user, password };
    setPassword('');
    void run('auth', () => transport.setWebConsole(status.enabled, status.port, change));
  };

  const outside = status.hosts.some((h) => !isLoopback(h));
  const error = localError ?? status.error;
  const lockedBox = busy === 'toggle' || busy === 'auth' || busy === 'hosts';
  const onEnter = (f: () => void) => (e: React.KeyboardEvent) => {
    if (e.key === 'Enter') f();
  };
  return (
    <Section title="ブラウザからの操作" testId="web-console">
      <Check label="ブラウザからの操作を有効にする" checked={pending ?? status.enabled} disabled={lockedBox} onChange={tick} />
      <div className="flex flex-wrap items-end gap-3 text-sm">
        <label className="flex flex-col gap-1">
          ポート
          <input aria-label="ポート" inputMode="numeric" className={`${input} w-24`} disabled={busy !== null} value={portText} onChange={(e) => setPortText(e.target.value)} onBlur={commitPort} onKeyDown={onEnter(commitPort)} />
        </label>
        <label className="flex flex-col gap-1" title="カンマで区切って複数指定できます。0.0.0.0 にすると、この PC のすべてのアドレスで待ち受けます">
          ホスト
          <input
            aria-label="待ち受けるホスト"
            list="web-host-suggestions"
            className={`${input} w-56`}
            disabled={busy !== null}
            value={hostsText}
            onChange={(e) => setHostsText(e.target.value)}
            onBlur={commitHosts}
            onKeyDown={onEnter(commitHosts)}
          />
          <datalist id="web-host-suggestions">
            {HOST_SUGGESTIONS.map((h) => (
              <option key={h} value={h} />
            ))}
          </datalist>
        </label>
        <label className="flex flex-col gap-1">
          ユーザー名
          <input aria-label="ユーザー名" className={`${input} w-32`} disabled={busy !== null} value={user} onChange={(e) => setUser(e.target.value)} />
        </label>
        <label className="flex flex-col gap-1">
          パスワード
          <input aria-label="パスワード" type="password" className={`${input} w-32`} disabled={busy !== null} placeholder={status.auth_user ? '設定済み' : ''} value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        <button type="button" className={btn} disabled={busy !== null} onClick={saveAuth}>
          認証を保存
        </button>
      </div>
      {status.url ? (
        <p className="text-sm">
          このアドレスをブラウザで開きます <span className="select-all font-mono text-amber-300">{status.url}</span>
        </p>
      ) : null}
      {error ? (
        <p role="alert" className="text-sm text-red-400">
          {error}
        </p>
      ) : null}
      <ul className="flex flex-col gap-1 text-xs text-neutral-400" data-testid="web-notes">
        {outside ? (
          <li className="text-amber-400">この PC の外（同じネットワークの端末など）からも開けます。開くときは、この PC の IP アドレスとポートを使います。</li>
        ) : (
          <li>開けるのは、この PC の中からだけです。別の端末から開くには、ホストを 0.0.0.0（すべてのアドレス）かこの PC のアドレスにするか、Tailscale や SSH のポート転送などを用意します。</li>
        )}
        <li>HTTP は暗号化されません。信頼できるネットワークの中で使ってください</li>
        {!status.auth_user ? (
          <li className={outside ? 'text-amber-400' : ''}>パスワードなどの保護はありません。画面を開ける人は、設定の変更を含むすべての操作ができます。</li>
        ) : null}
        <li>パスワードを空にして保存すると、認証を外します。保存したパスワードを読めないなどのエラーが出たときは、新しいパスワードを保存するか、空にして保存すると直ります。</li>
      </ul>
    </Section>
  );
}

const DEFAULT_VALUE = '__default';

export function AudioOutputSection() {
  const [list, setList] = useState<{ supported: boolean; devices: AudioDevice[] } | null>(null);
  const [busy, setBusy] = useState(false);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useEffect(() => audio.onAudioPrefsChanged(redraw), []);
  const load = () =>
    transport.audioOutputs().then(
      (r) => setList(r),
      () => setList({ supported: false, devices: [] }),
    );
  useEffect(() => {
    void load();
  }, []);
  const { selected, fallback } = audio.outputState();

  const choose = async (device: AudioDevice | null, reloadFirst = false) => {
    if (busy) return;
    setBusy(true);
    try {
      if (reloadFirst) await load();
      await audio.selectOutputDevice(device);
    } catch (e) {
      appStore.getState().toast(`出力デバイスの切り替えに失敗: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };
  const missing = selected !== null && list !== null && !list.devices.some((d) => d.id === selected.id);
  return (
    <Section title="音声の出力" testId="audio-output">
      <p className="text-sm text-neutral-400">音声を再生するデバイスを選びます。すぐに切り替わり、次の起動でも残ります。</p>
      {list !== null && !list.supported ? <p className="text-sm">この環境では出力デバイスを選べません。OS の既定のデバイスで再生します。</p> : null}
      {list?.supported ? (
        <div className="flex flex-wrap items-center gap-2 text-sm">
          <label className="flex items-center gap-2">
            出力デバイス
            <select
              aria-label="出力デバイス"
              className={input}
              disabled={busy}
              value={selected ? selected.id : DEFAULT_VALUE}
              onChange={(e) => {
                const v = e.target.value;
                if (v === DEFAULT_VALUE) void choose(null);
                else void choose(list.devices.find((d) => d.id === v) ?? selected);
              }}
            >
              <option value={DEFAULT_VALUE}>OS の既定</option>
              {list.devices.map((d) => (
                <option key={d.id} value={d.id}>
                  {d.name}
                </option>
              ))}
              {missing ? <option value={selected.id}>{selected.name}（見つかりません）</option> : null}
            </select>
          </label>
          <button type="button" className={btn} disabled={busy} onClick={() => void load()}>
            再読み込み
          </button>
        </div>
      ) : null}
      {list?.supported && fallback ? (
        <div className="flex flex-wrap items-center gap-2 text-sm text-amber-400">
          <span>OS の既定のデバイスで再生しています（{fallback}）</span>
          {selected ? (
            <button type="button" className={btn} disabled={busy} onClick={() => void choose(selected, true)}>
              もう一度つなぐ
            </button>
          ) : null}
        </div>
      ) : null}
    </Section>
  );
}

export function DiagnosticsSection() {
  const [busy, setBusy] = useState(false);
  const [line, setLine] = useState<string | null>(null);
  const run = async (f: () => Promise<string | null>, failure: string) => {
    setBusy(true);
    setLine(null);
    try {
      const text = await f();
      if (text !== null) setLine(text);
    } catch (e) {
      appStore.getState().toast(`${failure}: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section title="診断" testId="diagnostics">
      <p className="text-sm text-neutral-400">不具合の調査用に、動作の記録を取り出せます。</p>
      <div className="flex flex-wrap gap-2">
        <button
          type="button"
          className={btn}
          disabled={busy}
          onClick={() => void run(async () => {
            const p = await transport.diagnosticReportSave();
            return p ? `保存しました: ${p}` : null;
          }, '診断レポートの保存に失敗')}
        >
          診断レポートを保存…
        </button>
        <button
          type="button"
          className={btn}
          disabled={busy}
          onClick={() => void run(async () => {
            await transport.diagnosticReportCopy();
            return 'コピーしました';
          }, '診断レポートのコピーに失敗')}
        >
          クリップボードにコピー
        </button>
        <button
          type="button"
          className={btn}
          disabled={busy}
          onClick={() => void run(async () => {
            const r: VoiceComponentStatus = await transport.voiceComponentFetch();
            if (r.state === 'failed') {
              appStore.getState().toast(`ファイルの再ダウンロードに失敗: ${r.reason ?? '理由不明'}`);
              return null;
            }
            return r.state === 'ready' ? '再ダウンロードしました' : '再ダウンロードしています';
          }, 'ファイルの再ダウンロードに失敗')}
        >
          ファイルの再ダウンロード
        </button>
      </div>
      {line ? <p className="font-mono text-sm text-neutral-300" data-testid="diagnostics-status">{line}</p> : null}
    </Section>
  );
}

// ---- the licence list ----

export interface LicenceEntry {
  kind: string;
  name: string;
  version: string;
  license: string;
  texts: number[];
  url?: string;
  note?: string;
  source_url?: string;
}

export interface LicenceList {
  target: string;
  texts: string[];
  entries: LicenceEntry[];
}

export const VENDORED_KIND = 'vendored';

// The generated module, when this build has one; a separate chunk loaded on demand.
const generated = import.meta.glob<LicenceList>('../generated/licences.js', { import: 'default' });

export function loadLicences(): Promise<LicenceList | null> {
  const load = Object.values(generated)[0];
  return load ? load() : Promise.resolve(null);
}

function LicenceRow({ entry, texts }: { entry: LicenceEntry; texts: string[] }) {
  const [open, setOpen] = useState(false);
  return (
    <details className="rounded border border-neutral-800 px-2 py-1" onToggle={(e) => setOpen((e.target as HTMLDetailsElement).open)}>
      <summary className="cursor-pointer text-sm">
        <span className="font-semibold">{entry.name}</span> <span className="text-neutral-400">{entry.version}</span>{' '}
        <span className="text-neutral-300">{entry.license}</span>
        {entry.note ? <span className="ml-2 text-amber-400">{entry.note}</span> : null}
      </summary>
      {open ? (
        <div className="flex flex-col gap-2 py-2 text-xs">
          {entry.url ? <span className="select-all text-neutral-300">{entry.url}</span> : null}
          {entry.source_url ? <span>変更したソースの入手先: {entry.source_url}</span> : null}
          {entry.texts.map((i) => (
            <pre key={i} className="max-h-64 overflow-auto whitespace-pre-wrap rounded bg-neutral-950 p-2 text-neutral-300">
              {texts[i]}
            </pre>
          ))}
        </div>
      ) : null}
    </details>
  );
}

export function LicenceDialog(props: { onClose(): void; load?: () => Promise<LicenceList | null> }) {
  const [state, setState] = useState<{ kind: 'loading' } | { kind: 'absent' } | { kind: 'failed' } | { kind: 'loaded'; list: LicenceList }>({ kind: 'loading' });
  useEffect(() => {
    let live = true;
    (props.load ?? loadLicences)().then(
      (list) => live && setState(list ? { kind: 'loaded', list } : { kind: 'absent' }),
      () => live && setState({ kind: 'failed' }),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const groups =
    state.kind === 'loaded'
      ? ([
          ['取り込んだソース', state.list.entries.filter((e) => e.kind === VENDORED_KIND)],
          ['依存しているソフトウェア', state.list.entries.filter((e) => e.kind !== VENDORED_KIND)],
        ] as const)
      : [];
  return (
    <ModalDialog
      label="オープンソースライセンス"
      onEscape={props.onClose}
      initialFocus="dialog"
      className="flex max-h-full w-full max-w-3xl flex-col gap-3 overflow-auto rounded border border-neutral-700 bg-neutral-900 p-4"
    >
      <div className="flex items-center">
        <h2 className="text-lg font-semibold">オープンソースライセンス</h2>
        <button type="button" className={`${btn} ml-auto`} onClick={props.onClose}>
          閉じる
        </button>
      </div>
      {state.kind === 'loading' ? <p className="text-sm">読み込み中…</p> : null}
      {state.kind === 'absent' ? <p className="text-sm">このビルドには一覧が含まれていません（開発ビルド）</p> : null}
      {state.kind === 'failed' ? <p className="text-sm text-red-400">一覧を読み込めませんでした</p> : null}
      {state.kind === 'loaded' ? (
        <>
          <p className="text-sm text-neutral-300">このアプリは次のソフトウェアを含みます。行を開くと、著作権表示と許諾文の全文が出ます。</p>
          {groups.map(([title, entries]) =>
            entries.length === 0 ? null : (
              <div key={title} className="flex flex-col gap-1">
                <h3 className="text-sm font-semibold">
                  {title}（{entries.length}）
                </h3>
                {entries.map((e) => (
                  <LicenceRow key={`${e.kind}/${e.name}/${e.version}`} entry={e} texts={state.list.texts} />
                ))}
              </div>
            ),
          )}
        </>
      ) : null}
    </ModalDialog>
  );
}
