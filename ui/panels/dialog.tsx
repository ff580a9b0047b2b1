// The modal dialogs' common frame: a dimmed layer over the whole window (ending above the
// toasts) with the dialog box in it. The box takes the focus when it opens, keeps Tab and
// Shift+Tab inside, closes on Escape when asked to, and hands the focus back to where it
// was when it closes (or, when that element has left the page meanwhile, to the one its
// owner names).
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { tabStops } from './focus';
import { TOAST_ROOM_VAR } from './popover';

export interface ModalDialogProps {
  label: string;
  children: ReactNode;
  /** Escape closes the dialog through this; without it the dialog handles its keys itself. */
  onEscape?: () => void;
  /** "first": the first control takes the focus; "dialog": the box itself (long content). */
  initialFocus?: 'first' | 'dialog';
  /** The box's own classes (size, layout). */
  className: string;
  /** Where the box sits in the layer. */
  align?: 'center' | 'top';
  /** Where the focus goes on closing when the element that opened the dialog is no longer in
   * the page (its owner drew it anew while the dialog was open). */
  returnFocus?: () => HTMLElement | null;
}

export function ModalDialog(props: ModalDialogProps) {
  const box = useRef<HTMLDivElement | null>(null);
  // Taken while the dialog is drawn the first time: the element that opened it.
  const [opener] = useState(() => (typeof document === 'undefined' ? null : (document.activeElement as HTMLElement | null)));
  const escape = useRef(props.onEscape);
  escape.current = props.onEscape;
  const fallback = useRef(props.returnFocus);
  fallback.current = props.returnFocus;
  const initial = props.initialFocus ?? 'first';

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const first = initial === 'first' ? tabStops(el)[0] : undefined;
    (first ?? el).focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && escape.current && !e.defaultPrevented) {
        e.preventDefault();
        escape.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const stops = tabStops(el);
      if (stops.length === 0) {
        e.preventDefault();
        el.focus();
        return;
      }
      const at = stops.indexOf(document.activeElement as HTMLElement);
      if (e.shiftKey && at <= 0) {
        e.preventDefault();
        stops[stops.length - 1].focus();
      } else if (!e.shiftKey && (at === -1 || at === stops.length - 1)) {
        e.preventDefault();
        stops[0].focus();
      }
    };
    // Focus that leaves the box by other means (a click on the layer) comes back to it.
    const onFocusIn = (e: FocusEvent) => {
      if (e.target instanceof Node && !el.contains(e.target)) el.focus();
    };
    el.addEventListener('keydown', onKey);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      el.removeEventListener('keydown', onKey);
      document.removeEventListener('focusin', onFocusIn);
      const back = opener?.isConnected ? opener : (fallback.current?.() ?? null);
      back?.focus();
    };
  }, [opener, initial]);

  return (
    <div
      className={`fixed inset-0 z-[900] flex justify-center overflow-auto bg-black/60 p-4 ${props.align === 'top' ? 'items-start' : 'items-center'}`}
      style={{ paddingBottom: `calc(1rem + var(${TOAST_ROOM_VAR}, 0px))` }}
    >
      <div ref={box} role="dialog" aria-modal="true" aria-label={props.label} tabIndex={-1} className={`outline-none ${props.className}`}>
        {props.children}
      </div>
    </div>
  );
}
