// Form pieces of the settings screen: the scaled number field, sections, check boxes
// and the button looks.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { numberFieldText, numberFieldValue } from './shared';

export const btn =
  'rounded border border-neutral-600 bg-neutral-800 px-2 py-1 text-sm hover:bg-neutral-700 disabled:cursor-not-allowed disabled:opacity-50';
export const btnPrimary =
  'rounded bg-amber-500 px-3 py-1 text-sm font-semibold text-neutral-950 hover:bg-amber-400 disabled:cursor-not-allowed disabled:opacity-50';
export const input =
  'rounded border border-neutral-700 bg-neutral-900 px-2 py-1 text-sm text-neutral-100 disabled:opacity-50';

export function NumberField(props: {
  value: number;
  onChange: (v: number) => void;
  scale?: number;
  ariaLabel?: string;
  disabled?: boolean;
  className?: string;
  title?: string;
}) {
  const scale = props.scale ?? 1;
  const [text, setText] = useState(() => numberFieldText(props.value, scale));
  const focused = useRef(false);
  useEffect(() => {
    // An outside change replaces the text unless the typed text already reads as it.
    if (numberFieldValue(text, scale) !== props.value) setText(numberFieldText(props.value, scale));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.value, scale]);
  return (
    <input
      type="text"
      inputMode="decimal"
      aria-label={props.ariaLabel}
      title={props.title}
      disabled={props.disabled}
      className={`${input} ${props.className ?? 'w-32'}`}
      value={text}
      onFocus={() => {
        focused.current = true;
      }}
      onChange={(e) => {
        setText(e.target.value);
        const v = numberFieldValue(e.target.value, scale);
        if (v !== null) props.onChange(v);
      }}
      onBlur={() => {
        focused.current = false;
        setText(numberFieldText(props.value, scale));
      }}
    />
  );
}

export function Section(props: { title: string; actions?: ReactNode; children: ReactNode; testId?: string }) {
  return (
    <section className="flex flex-col gap-3 rounded border border-neutral-800 bg-neutral-900/60 p-3" data-testid={props.testId}>
      <div className="flex items-center gap-3">
        <h2 className="text-base font-semibold text-neutral-100">{props.title}</h2>
        {props.actions}
      </div>
      {props.children}
    </section>
  );
}

export function Check(props: { label: ReactNode; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; title?: string }) {
  return (
    <label className={`flex items-center gap-1.5 text-sm ${props.disabled ? 'opacity-50' : ''}`} title={props.title}>
      <input
        type="checkbox"
        className="accent-amber-500"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.checked)}
      />
      {props.label}
    </label>
  );
}

export function Field(props: { label: ReactNode; children: ReactNode; title?: string }) {
  return (
    <label className="flex flex-col gap-1 text-sm text-neutral-300" title={props.title}>
      <span>{props.label}</span>
      {props.children}
    </label>
  );
}
