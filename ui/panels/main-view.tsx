// Stand-in main view until the dock layout and its panels are built: the radios with
// their states, the live counters and the toasts, so a page shows what reached its
// store. The connection banner is the real one.
import { appStore } from '../core/app';
import { useApp, useConnection } from '../core/hooks';

export function ConnectionBanner() {
  const connected = useConnection((s) => s.connected);
  if (connected) return null;
  return (
    <div role="alert" className="bg-red-900/80 px-3 py-1 text-sm text-red-50">
      サーバーに接続できません。つなぎ直しています…
    </div>
  );
}

export function ToastList() {
  const toasts = useApp((s) => s.toasts);
  return (
    <div className="fixed right-3 bottom-3 flex flex-col gap-2">
      {toasts.map((t) => (
        <button
          key={t.id}
          type="button"
          data-testid="toast"
          className="max-w-md rounded border border-red-600 bg-neutral-900 px-3 py-2 text-left text-sm"
          onClick={() => appStore.getState().dismissToast(t.id)}
        >
          {t.text}
          {t.count > 1 ? <span className="ml-2 text-amber-400">×{t.count}</span> : null}
        </button>
      ))}
    </div>
  );
}

export function MainView() {
  const { radios, statuses, frames, events, openSettings } = useApp((s) => ({
    radios: s.config.radios,
    statuses: s.statuses,
    frames: s.frames.length,
    events: s.events.length,
    openSettings: s.openSettings,
  }));
  return (
    <div className="flex flex-1 flex-col gap-3 p-4">
      <div className="flex items-center gap-3">
        <h1 className="text-lg font-semibold">Meridane Receiver</h1>
        <button
          type="button"
          className="rounded border border-neutral-600 px-2 py-1 text-sm hover:border-amber-400"
          onClick={() => void openSettings()}
        >
          設定
        </button>
      </div>
      <table className="w-fit text-sm">
        <tbody>
          {radios.map((r) => (
            <tr key={r.id} data-testid="radio" data-radio={r.id}>
              <td className="pr-4">{r.label || r.id}</td>
              <td className="text-neutral-400" data-testid="radio-state">
                {statuses[r.id]?.state.state ?? ''}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div className="text-sm text-neutral-400">
        フレーム <span data-testid="frame-count">{frames}</span> ・ イベント{' '}
        <span data-testid="event-count">{events}</span>
      </div>
      <ToastList />
    </div>
  );
}
