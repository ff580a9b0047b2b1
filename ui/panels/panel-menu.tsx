// The panel menu of the toolbar: closes and reopens the panels of the docking area and
// puts the default layout back.
import { useEffect, useState } from 'react';
import { appStore } from '../core/app';
import { useApp } from '../core/hooks';
import { openPanel, panelMenuOrder, panelTitle, type PanelId } from './layout';
import { layout, useLayout } from './layout-state';
import { PopoverLayer, usePopover } from './popover';
import { rowKeyMove } from './shared';

function radioCount(): number {
  return appStore.getState().config.radios.length;
}

export function PanelMenu() {
  const api = useLayout((s) => s.api);
  const display = useApp((s) => s.config.display);
  const pop = usePopover(200);
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!api || !pop.open) return;
    const sub = api.onDidLayoutChange(() => setTick((t) => t + 1));
    return () => sub.dispose();
  }, [api, pop.open]);
  const choose = (id: PanelId) => {
    pop.close();
    if (!api) return;
    const p = api.getPanel(id);
    if (p) p.api.close();
    else openPanel(api, id);
  };
  return (
    <>
      <button
        ref={pop.anchorRef}
        type="button"
        title="欄を閉じる・開き直す"
        aria-expanded={pop.open}
        aria-haspopup="menu"
        disabled={!api}
        className="rounded border border-neutral-600 px-2 py-0.5 text-sm hover:border-amber-400 disabled:opacity-40"
        onClick={pop.toggle}
      >
        欄 ▾
      </button>
      <PopoverLayer popover={pop} label="欄">
        {/* Tab goes through the items as well; the arrows are the menu's own keys. */}
        <div
          role="menu"
          onKeyDown={(e) => {
            const items = [...e.currentTarget.querySelectorAll<HTMLElement>('[role^=menuitem]')];
            const next = rowKeyMove(e.key, items.indexOf(document.activeElement as HTMLElement), items.length);
            if (next === null) return;
            e.preventDefault();
            items[next]?.focus();
          }}
        >
          {panelMenuOrder(display).map((id) => {
            const open = !!api?.getPanel(id);
            return (
              <button
                key={id}
                type="button"
                role="menuitemcheckbox"
                aria-checked={open}
                className="flex w-full gap-2 rounded px-2 py-0.5 text-left hover:bg-neutral-800"
                onClick={() => choose(id)}
              >
                <span className="w-3 text-amber-400">{open ? '✓' : ''}</span>
                {panelTitle(id)}
              </button>
            );
          })}
          <div role="separator" className="my-1 border-t border-neutral-700" />
          <button
            type="button"
            role="menuitem"
            className="w-full rounded px-2 py-0.5 text-left hover:bg-neutral-800"
            onClick={() => {
              pop.close();
              if (api) layout.resetLayout(api, window.innerWidth, radioCount(), appStore.getState().config.display);
            }}
          >
            初期の配置に戻す
          </button>
        </div>
      </PopoverLayer>
    </>
  );
}

