// Touch gestures of the docking area. A finger on a tab either scrolls the row of tabs
// (a quick swipe, which keeps gliding after release) or, held still for a moment,
// arms a drag of the tab (or of the whole group from the empty part of its tab strip).
// The docking component's own touch drag would start on any quick movement; so touch
// and pen presses on its drag sources are kept from it, armed here by the rules
// below, and handed to it (a press and a move past its tolerance) once the armed
// finger moves. Mouse input is left to the component.

export const TAB_HOLD_MS = 500;
export const GROUP_HOLD_MS = 250;
export const CANCEL_MOVE_PX = 8;
export const DRAG_MOVE_PX = 5;
export const ARM_VIBRATE_MS = 30;
export const SWIPE_MOVE_PX = 8;
export const SAMPLE_WINDOW_MS = 100;
export const INERTIA_DECAY = 0.996;
export const INERTIA_STOP = 0.02;

export const ARMED_CLASS = 'zyr-drag-armed';
export const ARMED_EVENT = 'zyr-drag-armed';
export const ARM_EVENT = 'zyr-drag-arm';

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
};

export type PressState = 'pending' | 'armed' | 'dragging' | 'gone';

/**
 * One press on a drag source: pending → armed (held long enough, or armed at once) →
 * dragging (moved 5 px once armed); a move of more than 8 px before arming drops it.
 */
export class ArmingPress {
  state: PressState = 'pending';
  private timer: unknown = null;

  constructor(
    readonly startX: number,
    readonly startY: number,
    holdMs: number,
    private readonly hooks: { onArm(): void; onDrag(x: number, y: number): void; onEnd(): void },
    private readonly timers: Timers = realTimers,
  ) {
    this.timer = timers.setTimeout(() => {
      this.timer = null;
      this.arm();
    }, holdMs);
  }

  arm(): void {
    if (this.state !== 'pending') return;
    this.clearTimer();
    this.state = 'armed';
    this.hooks.onArm();
  }

  move(x: number, y: number): void {
    const d = Math.hypot(x - this.startX, y - this.startY);
    if (this.state === 'pending') {
      if (d > CANCEL_MOVE_PX) this.end();
    } else if (this.state === 'armed') {
      if (d >= DRAG_MOVE_PX) {
        this.state = 'dragging';
        this.hooks.onDrag(x, y);
      }
    }
  }

  /** Lift or cancel. */
  end(): void {
    if (this.state === 'gone') return;
    this.clearTimer();
    this.state = 'gone';
    this.hooks.onEnd();
  }

  private clearTimer(): void {
    if (this.timer !== null) {
      this.timers.clearTimeout(this.timer);
      this.timer = null;
    }
  }
}

/** The sideways scroll of one tab strip under a finger, and the glide after release. */
export class TabSwipe {
  scrolling = false;
  private samples: { t: number; x: number }[];

  constructor(
    readonly pointerId: number,
    readonly startX: number,
    readonly startY: number,
    readonly startOffset: number,
    t: number,
  ) {
    this.samples = [{ t, x: startX }];
  }

  /** The new scroll offset, null while the finger has not yet moved far enough. */
  move(t: number, x: number, y: number): number | null {
    if (!this.scrolling) {
      if (Math.hypot(x - this.startX, y - this.startY) <= SWIPE_MOVE_PX) return null;
      this.scrolling = true;
    }
    this.samples.push({ t, x });
    while (this.samples.length > 2 && t - this.samples[0].t > SAMPLE_WINDOW_MS) this.samples.shift();
    return this.startOffset - (x - this.startX);
  }

  /** The release velocity in px per ms, or null when there is nothing to glide. */
  release(): number | null {
    if (!this.scrolling || this.samples.length < 2) return null;
    const a = this.samples[0];
    const b = this.samples[this.samples.length - 1];
    const span = b.t - a.t;
    return span > 0 ? (b.x - a.x) / span : null;
  }
}

/** One frame of the glide: how far the offset moves (to subtract) and the new velocity. */
export function inertiaStep(velocity: number, dt: number): { delta: number; velocity: number; done: boolean } {
  const delta = velocity * dt;
  const v = velocity * INERTIA_DECAY ** dt;
  return { delta, velocity: v, done: Math.abs(v) < INERTIA_STOP };
}

interface Frames {
  request(cb: (t: number) => void): unknown;
  cancel(id: unknown): void;
}

export interface GestureEnv {
  timers?: Timers;
  frames?: Frames;
  vibrate?: (ms: number) => void;
}

function dragSource(target: EventTarget | null): { el: HTMLElement; holdMs: number; tab: boolean } | null {
  if (!(target instanceof Element)) return null;
  const tab = target.closest<HTMLElement>('.dv-tab');
  if (tab) return { el: tab, holdMs: TAB_HOLD_MS, tab: true };
  const empty = target.closest<HTMLElement>('.dv-void-container');
  if (empty) return { el: empty, holdMs: GROUP_HOLD_MS, tab: false };
  return null;
}

/**
 * Installs the gestures on a document: the arming of the docking area's drag sources,
 * the long-press arming, the vibration, the swipe of the tab strips and its glide.
 * Returns the function that removes them and stops a glide.
 */
export function installTabGestures(doc: Document, env: GestureEnv = {}): () => void {
  const win = doc.defaultView ?? window;
  const timers = env.timers ?? realTimers;
  const frames: Frames = env.frames ?? { request: (cb) => win.requestAnimationFrame(cb), cancel: (id) => win.cancelAnimationFrame(id as number) };
  const vibrate =
    env.vibrate ??
    ((ms: number) => {
      try {
        win.navigator.vibrate?.(ms);
      } catch {
        // a device without vibration
      }
    });

  let longPressMark = false;
  let swipe: (TabSwipe & { tab: HTMLElement | null; strip: HTMLElement }) | null = null;
  let glide: { frame: unknown } | null = null;
  let press: { p: ArmingPress; pointerId: number; el: HTMLElement; pointerType: string; off: () => void } | null = null;
  let replaying = false;

  const stopGlide = () => {
    if (glide) {
      frames.cancel(glide.frame);
      glide = null;
    }
  };

  const startGlide = (strip: HTMLElement, velocity: number) => {
    let v = velocity;
    let last: number | null = null;
    const step = (t: number) => {
      const dt = last === null ? 16 : t - last;
      last = t;
      const r = inertiaStep(v, dt);
      strip.scrollLeft -= r.delta;
      v = r.velocity;
      if (r.done) glide = null;
      else glide = { frame: frames.request(step) };
    };
    glide = { frame: frames.request(step) };
  };

  // ---- arming of the drag sources ----

  const handToDock = (el: HTMLElement, pointerId: number, pointerType: string, sx: number, sy: number, x: number, y: number) => {
    const dx = x - sx;
    const dy = y - sy;
    const d = Math.hypot(dx, dy) || 1;
    // The component starts its drag on a move beyond its own tolerance from its press.
    const reach = Math.max(d, CANCEL_MOVE_PX + 2);
    const common = { bubbles: true, cancelable: true, composed: true, pointerId, pointerType, isPrimary: true };
    replaying = true;
    try {
      el.dispatchEvent(new PointerEvent('pointerdown', { ...common, clientX: sx, clientY: sy, button: 0, buttons: 1 }));
      win.dispatchEvent(new PointerEvent('pointermove', { ...common, clientX: sx + (dx / d) * reach, clientY: sy + (dy / d) * reach, buttons: 1 }));
    } finally {
      replaying = false;
    }
  };

  const beginPress = (e: PointerEvent, src: { el: HTMLElement; holdMs: number }) => {
    press?.p.end();
    const el = src.el;
    const onArmEvent = () => current?.p.arm();
    const onTouchMove = (ev: TouchEvent) => {
      if (current && current.p.state !== 'pending' && current.p.state !== 'gone') ev.preventDefault();
    };
    const onLift = (ev: PointerEvent) => {
      if (current && ev.pointerId === current.pointerId && ev.isTrusted) current.p.end();
    };
    const off = () => {
      el.classList.remove(ARMED_CLASS);
      el.removeEventListener(ARM_EVENT, onArmEvent);
      el.removeEventListener('touchmove', onTouchMove);
      win.removeEventListener('pointerup', onLift, true);
      win.removeEventListener('pointercancel', onLift, true);
    };
    const p = new ArmingPress(
      e.clientX,
      e.clientY,
      src.holdMs,
      {
        onArm: () => {
          el.classList.add(ARMED_CLASS);
          el.dispatchEvent(new CustomEvent(ARMED_EVENT, { bubbles: true }));
        },
        onDrag: (x, y) => handToDock(el, e.pointerId, e.pointerType, p.startX, p.startY, x, y),
        onEnd: () => {
          off();
          if (press === current) press = null;
        },
      },
      timers,
    );
    const current = { p, pointerId: e.pointerId, el, pointerType: e.pointerType, off };
    press = current;
    el.addEventListener(ARM_EVENT, onArmEvent);
    el.addEventListener('touchmove', onTouchMove, { passive: false });
    win.addEventListener('pointerup', onLift, true);
    win.addEventListener('pointercancel', onLift, true);
  };

  // ---- document listeners ----

  const onPointerDown = (e: PointerEvent) => {
    if (replaying || !e.isTrusted) return;
    longPressMark = false;
    if (e.pointerType !== 'mouse') {
      const target = e.target instanceof Element ? e.target : null;
      const strip = target?.closest<HTMLElement>('.dv-tabs-container') ?? null;
      if (strip && !strip.classList.contains('dv-tabs-container-vertical')) {
        stopGlide();
        const s = new TabSwipe(e.pointerId, e.clientX, e.clientY, strip.scrollLeft, e.timeStamp) as TabSwipe & {
          tab: HTMLElement | null;
          strip: HTMLElement;
        };
        s.tab = target?.closest<HTMLElement>('.dv-tab') ?? null;
        s.strip = strip;
        swipe = s;
      }
      const src = dragSource(e.target);
      if (src && src.el.closest('.dv-dockview')) {
        // The component never sees this press; it gets one of its own once the drag begins.
        e.stopImmediatePropagation();
        if (src.tab) e.preventDefault();
        beginPress(e, src);
      }
    }
  };

  const onPointerMove = (e: PointerEvent) => {
    if (replaying || !e.isTrusted) return;
    if (swipe && e.pointerId === swipe.pointerId) {
      if (!swipe.scrolling && swipe.tab?.classList.contains(ARMED_CLASS)) {
        swipe = null;
      } else {
        const offset = swipe.move(e.timeStamp, e.clientX, e.clientY);
        if (offset !== null) swipe.strip.scrollLeft = offset;
      }
    }
    if (press && e.pointerId === press.pointerId) press.p.move(e.clientX, e.clientY);
  };

  const onPointerUp = (e: PointerEvent) => {
    if (!e.isTrusted || !swipe || e.pointerId !== swipe.pointerId) return;
    const s = swipe;
    swipe = null;
    const v = s.release();
    if (v !== null) startGlide(s.strip, v);
  };

  const onPointerCancel = (e: PointerEvent) => {
    if (e.isTrusted && swipe && e.pointerId === swipe.pointerId) swipe = null;
  };

  const onContextMenu = (e: MouseEvent) => {
    const tab = e.target instanceof Element ? e.target.closest<HTMLElement>('.dv-tab') : null;
    if (!tab) return;
    e.preventDefault();
    longPressMark = true;
    tab.dispatchEvent(new CustomEvent(ARM_EVENT));
  };

  const onArmed = () => {
    if (!longPressMark) vibrate(ARM_VIBRATE_MS);
  };

  doc.addEventListener('pointerdown', onPointerDown, true);
  doc.addEventListener('pointermove', onPointerMove, true);
  doc.addEventListener('pointerup', onPointerUp, true);
  doc.addEventListener('pointercancel', onPointerCancel, true);
  doc.addEventListener('contextmenu', onContextMenu, true);
  doc.addEventListener(ARMED_EVENT, onArmed);
  return () => {
    doc.removeEventListener('pointerdown', onPointerDown, true);
    doc.removeEventListener('pointermove', onPointerMove, true);
    doc.removeEventListener('pointerup', onPointerUp, true);
    doc.removeEventListener('pointercancel', onPointerCancel, true);
    doc.removeEventListener('contextmenu', onContextMenu, true);
    doc.removeEventListener(ARMED_EVENT, onArmed);
    press?.p.end();
    swipe = null;
    stopGlide();
  };
}
