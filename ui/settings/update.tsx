// Self-update of the desktop application: the check and install procedures on the
// store's update state, the banner, the version and update row of the settings screen,
// and the update section of a headless server in a browser.
import { useEffect, useRef, useState } from 'react';
import { appStore, frontEnd, transport } from '../core/app';
import * as bridge from '../core/bridge';
import { errorText } from '../core/errors';
import { useApp } from '../core/hooks';
import type { ServerInfo } from '../core/types';
import { asUpdateState, bannerText, bannerVisible, isBusy, percentage, progressAction, reduceUpdate, type UpdateAction, type UpdateState } from './update-logic';
import { btn, btnPrimary, Check, Section } from './widgets';

function current(): UpdateState {
  return asUpdateState(appStore.getState().update);
}

function act(action: UpdateAction): UpdateState {
  const before = current();
  const next = reduceUpdate(before, action);
  if (next !== before) appStore.getState().setUpdate(next as unknown as { kind: string });
  return next;
}

interface Candidate {
  version: string;
  notes?: string;
  prerelease?: boolean;
}

export async function runUpdateCheck(manual: boolean): Promise<void> {
  const s = current();
  if (s.kind === 'checking' || isBusy(s)) return;
  let configured: boolean;
  try {
    configured = await transport.updaterConfigured();
  } catch (e) {
    if (manual) appStore.getState().toast(`更新の確認に失敗: ${errorText(e)}`);
    return;
  }
  if (!configured) return;
  act({ type: 'check' });
  try {
    const c = (await transport.updateCheck('normal')) as Candidate | null;
    if (c) act({ type: 'found', version: c.version, notes: c.notes ?? '', prerelease: c.prerelease === true });
    else act({ type: 'none' });
  } catch (e) {
    act({ type: 'check_failed' });
    if (manual) appStore.getState().toast(`更新の確認に失敗: ${errorText(e)}`);
  }
}

export async function runInstall(action: { type: 'download' } | { type: 'rollback'; version: string }): Promise<void> {
  const before = current();
  const next = act(action);
  if (next === before || next.kind !== 'stopping') return;
  try {
    await transport.stopAll();
    const downloading = act({ type: 'stopped' });
    const mode = downloading.kind === 'downloading' ? downloading.mode : next.mode;
    await transport.updateInstall(mode, (m) => act(progressAction(m)));
    act({ type: 'finished' });
    await bridge.relaunch();
  } catch (e) {
    act({ type: 'failed', message: errorText(e) });
  }
}

// The main window's automatic check 5 s after start.
frontEnd.hooks.autoUpdateCheck = () => void runUpdateCheck(false);

export function UpdateBanner() {
  const raw = useApp((s) => s.update);
  const s = asUpdateState(raw);
  if (!transport.native || !bannerVisible(s)) return null;
  const pct = percentage(s);
  return (
    <div data-testid="update-banner" role="status" className="flex flex-col gap-2 border-b border-amber-600/60 bg-amber-950/40 px-4 py-2 text-sm">
      {s.kind === 'available' ? (
        <>
          <div className="flex flex-wrap items-center gap-2">
            <span>
              新しいバージョン {s.version}
              {s.prerelease ? <span className="mx-1 rounded bg-amber-600 px-1 text-xs text-neutral-950">ベータ</span> : null} があります
            </span>
            <span className="text-neutral-400">受信を止めてから更新し、アプリを再起動します</span>
            <button type="button" className={btnPrimary} onClick={() => void runInstall({ type: 'download' })}>
              更新して再起動
            </button>
            <button type="button" className={btn} onClick={() => act({ type: 'dismiss' })}>
              後で
            </button>
          </div>
          {s.notes.trim() !== '' ? (
            <details>
              <summary className="cursor-pointer text-neutral-300">リリースノート</summary>
              <pre className="mt-1 max-h-48 overflow-auto whitespace-pre-wrap text-xs text-neutral-300">{s.notes}</pre>
            </details>
          ) : null}
        </>
      ) : s.kind === 'error' ? (
        <div className="flex flex-wrap items-center gap-2">
          <span className="text-red-400">{bannerText(s)}</span>
          <span className="text-neutral-400">受信は止まったままです。▶ 開始で再開できます</span>
          <button type="button" className={btnPrimary} onClick={() => void runInstall({ type: 'download' })}>
            再試行
          </button>
          <button type="button" className={btn} onClick={() => act({ type: 'dismiss' })}>
            閉じる
          </button>
        </div>
      ) : (
        <>
          <span>{bannerText(s)}</span>
          {s.kind === 'downloading' || s.kind === 'installing' ? (
            <div className="h-1.5 w-full overflow-hidden rounded bg-neutral-800" data-testid="update-progress">
              {pct === null ? (
                <div className="h-full w-1/3 animate-pulse bg-amber-500" />
              ) : (
                <div className="h-full bg-amber-500" style={{ width: `${pct}%` }} />
              )}
            </div>
          ) : null}
        </>
      )}
    </div>
  );
}

interface UpdateSettingsReply {
  beta: boolean;
  current_prerelease: boolean;
  configured: boolean;
}

/** The version and update row of the desktop settings screen. */
export function VersionRow(props: { onLicences: () => void }) {
  const s = asUpdateState(useApp((st) => st.update));
  const [version, setVersion] = useState<string | null>(null);
  const [settings, setSettings] = useState<UpdateSettingsReply | null>(null);
  const [beta, setBeta] = useState(false);
  const [savingBeta, setSavingBeta] = useState(false);
  const [stableChecking, setStableChecking] = useState(false);
  const [stable, setStable] = useState<string | null>(null);
  const [stableNote, setStableNote] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    transport.appVersion().then(
      (v) => live && setVersion(v),
      () => {},
    );
    transport.updateSettings().then(
      (r) => {
        if (!live) return;
        const got = { beta: r?.beta === true, current_prerelease: r?.current_prerelease === true, configured: r?.configured === true };
        setSettings(got);
        setBeta(got.beta);
      },
      () => {
        if (live) setSettings({ beta: false, current_prerelease: false, configured: false });
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const busy = s.kind === 'checking' || isBusy(s);
  const disabled = settings === null || busy || savingBeta || stableChecking;
  const configured = settings?.configured === true;

  const stableCheck = async () => {
    setStableChecking(true);
    setStableNote(null);
    try {
      const c = (await transport.updateCheck('stable')) as Candidate | null;
      if (c) setStable(c.version);
      else setStableNote('戻せる正式版が見つかりません');
    } catch (e) {
      appStore.getState().toast(`正式版の確認に失敗: ${errorText(e)}`);
    } finally {
      setStableChecking(false);
    }
  };

  const changeBeta = async (v: boolean) => {
    if (settings === null) return;
    const old = beta;
    setSavingBeta(true);
    setBeta(v);
    try {
      await transport.setUpdateBeta(v);
      await runUpdateCheck(true);
    } catch (e) {
      setBeta(old);
      appStore.getState().toast(`ベータ版の受け取りの設定を保存できません: ${errorText(e)}`);
    } finally {
      setSavingBeta(false);
    }
  };

  return (
    <div className="flex flex-col gap-2 text-sm" data-testid="version-row">
      <div className="flex flex-wrap items-center gap-3">
        <span>
          バージョン {version ?? '…'}
          {configured && settings?.current_prerelease ? <span className="ml-1 rounded bg-amber-600 px-1 text-xs text-neutral-950">ベータ</span> : null}
        </span>
        {settings !== null && !configured ? (
          <span className="text-neutral-400">更新確認先が未設定のビルドです</span>
        ) : (
          <button type="button" className={btn} disabled={disabled} onClick={() => void runUpdateCheck(true)}>
            {busy ? '確認中…' : '更新を確認'}
          </button>
        )}
        {configured && settings?.current_prerelease ? (
          <button type="button" className={btn} disabled={disabled} onClick={() => void stableCheck()}>
            正式版に戻す
          </button>
        ) : null}
        {s.kind === 'none' ? <span className="text-emerald-400">最新のバージョンです</span> : null}
        {stableNote ? <span className="text-neutral-400">{stableNote}</span> : null}
        <button type="button" className={btn} onClick={props.onLicences}>
          オープンソースライセンス
        </button>
      </div>
      {configured ? (
        <Check
          label={
            <>
              ベータ版も受け取る<span className="text-neutral-500">（正式版の前の版が届きます。不具合を含むことがあります）</span>
            </>
          }
          checked={beta}
          disabled={disabled}
          onChange={(v) => void changeBeta(v)}
        />
      ) : null}
      {stable !== null ? (
        <div className="flex flex-wrap items-center gap-2 rounded border border-amber-600 p-2">
          <span>正式版 {stable} に戻します。受信を止めて再起動します。設定が初期値に戻ることがあります。</span>
          <button type="button" className={btn} onClick={() => setStable(null)}>
            キャンセル
          </button>
          <button
            type="button"
            className={btnPrimary}
            disabled={busy}
            onClick={() => {
              const v = stable;
              setStable(null);
              void runInstall({ type: 'rollback', version: v });
            }}
          >
            戻す
          </button>
        </div>
      ) : null}
    </div>
  );
}

export const RESTART_WAIT_MS = 60000;

/** A headless server's own update, in a browser. */
export function ServerUpdateSection() {
  const [info, setInfo] = useState<ServerInfo | null>(null);
  const [activity, setActivity] = useState<'checking' | 'installing' | 'done' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reply, setReply] = useState<{ latest: { version: string; notes?: string } | null } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let live = true;
    transport.serverInfo().then(
      (i) => live && setInfo(i),
      () => {},
    );
    return () => {
      live = false;
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  if (!info || info.mode !== 'headless') return null;
  if (!info.selfUpdate) {
    return (
      <Section title="アップデート" testId="server-update">
        <p className="text-sm">現在の版: {info.version}</p>
        <p className="text-sm text-neutral-400">
          この環境では、web console から更新できません。新しい版の tar.gz で置き換えるか（ドキュメントの「更新」）、Docker の場合はイメージを作り直してください。
        </p>
      </Section>
    );
  }
  const disabled = activity !== null;
  const check = async () => {
    setActivity('checking');
    setError(null);
    setReply(null);
    try {
      setReply((await transport.headlessUpdateCheck()) as { latest: { version: string; notes?: string } | null });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setActivity(null);
    }
  };
  const install = async (version: string) => {
    if (!globalThis.confirm(`受信を止めて、${version} に更新します。保存していない設定の変更は失われます。よろしいですか？`)) return;
    setActivity('installing');
    setError(null);
    try {
      await transport.headlessUpdateInstall();
      setActivity('done');
      timer.current = setTimeout(() => {
        setError('新しい版で起動し直すのに時間がかかっています。サーバーのログを確かめてください（systemd で動かしている場合は systemctl status zyr-receiver）。');
        setActivity(null);
      }, RESTART_WAIT_MS);
    } catch (e) {
      setError(errorText(e));
      setActivity(null);
    }
  };
  const latest = reply?.latest ?? null;
  return (
    <Section title="アップデート" testId="server-update">
      <div className="flex flex-wrap items-center gap-3 text-sm">
        <span>現在の版: {info.version}</span>
        <button type="button" className={btn} disabled={disabled} onClick={() => void check()}>
          更新を確認
        </button>
        {activity === 'checking' ? <span>確認しています…</span> : null}
        {activity === 'installing' ? <span>更新しています…</span> : null}
        {activity === 'done' ? <span className="text-emerald-400">更新しました。新しい版で起動し直しています…</span> : null}
        {reply && !latest ? <span className="text-emerald-400">最新の版です</span> : null}
      </div>
      {latest ? (
        <div className="flex flex-col gap-2 rounded border border-amber-600 p-2 text-sm">
          <span>新しい版 {latest.version} があります</span>
          {latest.notes ? <pre className="max-h-48 overflow-auto whitespace-pre-wrap text-xs text-neutral-300">{latest.notes}</pre> : null}
          <button type="button" className={`${btnPrimary} self-start`} disabled={disabled} onClick={() => void install(latest.version)}>
            更新して再起動
          </button>
        </div>
      ) : null}
      {error ? (
        <p role="alert" className="text-sm text-red-400">
          {error}
        </p>
      ) : null}
    </Section>
  );
}
