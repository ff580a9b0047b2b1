// Small popovers placed below or above their button, in a layer above the whole page,
// and the toast list, which keeps the strip it covers free of the page's controls.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { appStore } from '../core/app';
import { useApp } from '../core/hooks';
import { tabStops } from './focus';

export const POPOVER_MARGIN = 8;
export const POPOVER_MAX_HEIGHT = 256;

export interface Placement {
  left: number;
  top?: number;
  bottom?: number;
  maxHeight: number;
}

/** Where a popover of width w goes for an anchor rectangle in a viewport of vw × vh. */
export function placePopover(anchor: { left: number; top: number; bottom: number }, w: number, vw: number, vh: number): Placement {
  const below = vh - anchor.bottom - POPOVER_MARGIN;
  const above = anchor.top - POPOVER_MARGIN;
  const up = below < Math.min(POPOVER_MAX_HEIGHT, 120) && above > below;
  const space = up ? above : below;
  const maxHeight = Math.max(0, Math.min(POPOVER_MAX_HEIGHT, space - 4));
  const left = Math.max(POPOVER_MARGIN, Math.min(anchor.left, vw - w - POPOVER_MARGIN));
  return up ? { left, bottom: vh - anchor.top + 4, maxHeight } : { left, top: anchor.bottom + 4, maxHeight };
}

export interface Popover {
  open: boolean;
  toggle(): void;
  close(): void;
  anchorRef: (el: HTMLElement | null) => void;
  popoverRef: (el: HTMLElement | null) => void;
  style: CSSProperties;
}

export function usePopover(width: number): Popover {
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const anchor = useRef<HTMLElement | null>(null);
  const pop = useRef<HTMLElement | null>(null);
  // Whether this opening has already taken the focus into the popover.
  const focused = useRef(false);
  const shut = useCallback((giveBack: boolean) => {
    // Drawn at the end of the page, the popover takes the focus with it when it goes: a focus
    // inside it (or lost, with a control that went away or turned disabled) goes back to the
    // button that opened it.
    const at = document.activeElement;
    if (giveBack && (at === null || at === document.body || pop.current?.contains(at))) anchor.current?.focus();
    setOpen(false);
    setPlacement(null);
  }, []);
  const close = useCallback(() => shut(true), [shut]);
  const toggle = useCallback(() => {
    setOpen((o) => !o);
    setPlacement(null);
  }, []);

  const place = useCallback(() => {
    const a = anchor.current;
    if (!a) return;
    const r = a.getBoundingClientRect();
    setPlacement(placePopover(r, width, window.innerWidth, window.innerHeight));
  }, [width]);

  useLayoutEffect(() => {
    focused.current = false;
    if (open) place();
  }, [open, place]);

  // Once shown (it is placed hidden first), the popover takes the focus to its first control,
  // or to itself when it has none.
  useEffect(() => {
    const el = pop.current;
    if (!open || !placement || focused.current || !el) return;
    focused.current = true;
    (tabStops(el)[0] ?? el).focus();
  }, [open, placement]);

  useEffect(() => {
    if (!open) return;
    const a = anchor.current;
    const start = a?.getBoundingClientRect();
    const inside = (t: EventTarget | null) =>
      t instanceof Node && ((anchor.current?.contains(t) ?? false) || (pop.current?.contains(t) ?? false));
    const onDown = (e: PointerEvent) => {
      // The press puts the focus where the user pressed.
      if (e.pointerType === 'mouse' && !inside(e.target)) shut(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        shut(true);
        return;
      }
      const el = pop.current;
      if (e.key !== 'Tab' || !el || !el.contains(document.activeElement)) return;
      // Tab goes through the popover as if it stood right after its button: past its last
      // control on to what follows the button, before its first back to the button. The
      // popover closes as the focus leaves it.
      const stops = tabStops(el);
      const at = stops.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey ? at > 0 : at !== -1 && at < stops.length - 1) return;
      const button = anchor.current;
      const page = button ? tabStops(document).filter((x) => !el.contains(x)) : [];
      const next = e.shiftKey ? button : page[page.indexOf(button as HTMLElement) + 1];
      if (!next) return;
      e.preventDefault();
      shut(false);
      next.focus();
    };
    const onScroll = (e: Event) => {
      if (inside(e.target) || !anchor.current || !start) return;
      const r = anchor.current.getBoundingClientRect();
      if (Math.abs(r.left - start.left) > 1 || Math.abs(r.top - start.top) > 1) shut(true);
    };
    window.addEventListener('pointerdown', onDown, true);
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('scroll', onScroll, true);
    window.addEventListener('resize', place);
    return () => {
      window.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('scroll', onScroll, true);
      window.removeEventListener('resize', place);
    };
  }, [open, shut, place]);

  const style: CSSProperties = placement
    ? { position: 'fixed', left: placement.left, top: placement.top, bottom: placement.bottom, maxHeight: placement.maxHeight, width, overflowY: 'auto' }
    : { position: 'fixed', left: 0, top: 0, width, visibility: 'hidden' };
  return {
    open,
    toggle,
    close,
    anchorRef: (el) => {
      anchor.current = el;
    },
    popoverRef: (el) => {
      pop.current = el;
    },
    style,
  };
}

/** The popover's layer: drawn into the page body so panel edges do not clip it. */
export function PopoverLayer({ popover, children, label }: { popover: Popover; children: ReactNode; label?: string }) {
  if (!popover.open) return null;
  return createPortal(
    <div
      ref={popover.popoverRef}
      role="dialog"
      aria-label={label}
      tabIndex={-1}
      style={{ ...popover.style, zIndex: 1000 }}
      className="rounded border border-neutral-600 bg-neutral-900 p-1 text-sm shadow-lg outline-none"
    >
      {children}
    </div>,
    document.body,
  );
}

/** The height the toasts take at the bottom of the window, kept free by the page's root and
 * by the dialogs so that no control ends up under a toast. */
export const TOAST_ROOM_VAR = '--zyr-toast-room';
const TOAST_BOTTOM_PX = 12;
const TOAST_GAP_PX = 8;

function setToastRoom(px: number): void {
  const root = document.documentElement.style;
  if (px > 0) root.setProperty(TOAST_ROOM_VAR, `${Math.ceil(px)}px`);
  else root.removeProperty(TOAST_ROOM_VAR);
}

export function ToastList() {
  const toasts = useApp((s) => s.toasts);
  const list = useRef<HTMLDivElement | null>(null);
  const shown = toasts.length > 0;
  useLayoutEffect(() => {
    const el = list.current;
    if (!shown || !el) {
      setToastRoom(0);
      return;
    }
    const measure = () => setToastRoom(el.getBoundingClientRect().height + TOAST_BOTTOM_PX + TOAST_GAP_PX);
    measure();
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => {
      watch.disconnect();
      setToastRoom(0);
    };
  }, [shown]);
  return (
    <div ref={list} className="fixed right-3 bottom-3 z-[1100] flex flex-col gap-2">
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
