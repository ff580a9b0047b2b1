// The two-press delete of the log lists: the first press arms it, a second press
// within 3 s deletes; it disarms by itself after that time.

export const DELETE_ARM_MS = 3000;

/** The two-press delete: the first press arms, a second within 3 s deletes. */
export class DeleteArming {
  armed = false;
  private timer: unknown = null;
  constructor(
    private readonly onChange: (armed: boolean) => void,
    private readonly setTimer: (fn: () => void, ms: number) => unknown = (fn, ms) => setTimeout(fn, ms),
    private readonly clearTimer: (id: unknown) => void = (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
  ) {}

  /** Returns true when this press should delete. */
  press(): boolean {
    if (this.armed) {
      this.disarm();
      return true;
    }
    this.armed = true;
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.disarm();
    }, DELETE_ARM_MS);
    this.onChange(true);
    return false;
  }

  disarm(): void {
    if (this.timer !== null) {
      this.clearTimer(this.timer);
      this.timer = null;
    }
    if (this.armed) {
      this.armed = false;
      this.onChange(false);
    }
  }
}
