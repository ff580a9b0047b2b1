// Stand-in settings screen until the real one is built: a working copy of the
// configuration with the radios' labels, apply and cancel, the dirty flag and the
// notice of a configuration changed elsewhere.
import { useEffect, useState } from 'react';
import { appStore, audio, transport } from '../core/app';
import { errorText, issueText, toIssueList } from '../core/errors';
import { useApp } from '../core/hooks';
import type { Issue } from '../core/types';

export function SettingsScreen() {
  const { config, externalConfig, settingsDirty } = useApp((s) => ({
    config: s.config,
    externalConfig: s.externalConfig,
    settingsDirty: s.settingsDirty,
  }));
  const [work, setWork] = useState(() => structuredClone(config));
  const [issues, setIssues] = useState<Issue[]>([]);
  const [applying, setApplying] = useState(false);

  useEffect(() => {
    if (!settingsDirty) setWork(structuredClone(config));
  }, [config, settingsDirty]);

  const close = async () => {
    const s = appStore.getState();
    if (s.externalConfig) s.setConfig(s.externalConfig);
    s.setExternalConfig(null);
    s.setSettingsDirty(false);
    if (!transport.native) {
      s.setScreen('main');
      return;
    }
    try {
      await transport.closeSettings();
    } catch (e) {
      s.toast(`ウィンドウを閉じられませんでした: ${errorText(e)}`);
    }
  };

  const apply = async () => {
    audio.engine.resume();
    setApplying(true);
    try {
      await transport.applyConfig(work);
      appStore.getState().setConfig(work);
      setIssues([]);
      await close();
    } catch (e) {
      setIssues(toIssueList(e));
    } finally {
      setApplying(false);
    }
  };

  const reread = () => {
    if (!externalConfig) return;
    const s = appStore.getState();
    s.setConfig(externalConfig);
    setWork(structuredClone(externalConfig));
    s.setSettingsDirty(false);
    s.setExternalConfig(null);
  };

  return (
    <div className="flex flex-1 flex-col gap-3 p-4">
      <h1 className="text-lg font-semibold">設定</h1>
      {settingsDirty && externalConfig ? (
        <div role="alert" className="rounded border border-amber-500 px-3 py-2 text-sm">
          ほかの画面で設定が変わりました{' '}
          <button type="button" className="underline" onClick={reread}>
            読み直す
          </button>
        </div>
      ) : null}
      <section className="flex flex-col gap-2">
        <h2 className="font-semibold">無線機</h2>
        {work.radios.length === 0 ? (
          <p className="text-sm text-neutral-400">無線機がありません。「＋ 無線機を追加」から始めてください。</p>
        ) : null}
        {work.radios.map((r, i) => (
          <input
            key={r.id}
            data-testid="radio-label"
            className="w-64 rounded border border-neutral-700 bg-neutral-900 px-2 py-1 text-sm"
            value={r.label}
            onChange={(e) => {
              const radios = work.radios.slice();
              radios[i] = { ...r, label: e.target.value };
              setWork({ ...work, radios });
              appStore.getState().setSettingsDirty(true);
            }}
          />
        ))}
      </section>
      <ul className="text-sm text-red-400">
        {issues.map((issue, i) => (
          <li key={i}>{issueText(issue)}</li>
        ))}
      </ul>
      <div className="flex justify-end gap-2">
        <button type="button" className="rounded border border-neutral-600 px-3 py-1" onClick={() => void close()}>
          キャンセル
        </button>
        <button
          type="button"
          className="rounded bg-amber-500 px-3 py-1 text-neutral-950 disabled:opacity-50"
          disabled={applying || work.radios.length === 0}
          onClick={() => void apply()}
        >
          確定して開始 →
        </button>
      </div>
    </div>
  );
}
