// The page side of the desktop shell: typed access to the script interface that the
// shell injects into its windows before any page script runs. A page runs inside the
// desktop program exactly when `window.__ZYR_SHELL__` exists; in a browser it does not.
//
// Contract with the shell (platform/shell):
// - invoke(cmd, args): runs the named command. Resolves with its JSON answer, or an
//   ArrayBuffer for a command that answers raw bytes (read_wav). Rejects with the
//   command's failure value exactly as the command gave it (a string, an issue list or
//   an object); an unknown command rejects with "command {name} not found". Every call
//   is answered once; a call the shell drops unanswered rejects with the fixed text
//   "応答のないまま処理が終わりました", so no promise hangs. Answers of a page that
//   reloaded meanwhile are dropped with it.
// - channel(onmessage): a per-call channel. Put it into invoke's args (it serialises
//   itself); the command's messages reach onmessage in order, each one JSON value. Once
//   the page reloads, the window closes or close() releases the channel, the command's
//   sends fail (a desktop event subscription then ends). The shell sends no faster than
//   the page handles the messages.
// - listen(event, handler): window events; handler gets the payload. Resolves with the
//   function that stops listening.
// - emit(event, payload): delivers a window event to every window, the sender included.
// - label: the window's label ("main", "settings").
// - ask/message: native question and message dialogs of the calling window; ask resolves
//   true only for OK. The page's alert and confirm use them too (confirm then answers a
//   promise).
// - Pages run under a strict content security policy (no inline or evaluated script) and
//   only on the program's own origin; links with target "_blank" (or a Ctrl or Shift click)
//   to web, mail or telephone addresses open in the system's handler.
// - relaunch/exit: restart or end the program.
// - onFileDrag(handler): a drag of files over the window, step by step: enter, over and
//   leave as the pointer moves, drop with the paths once let go; x and y in the window's
//   physical pixels.

export type DialogKind = 'info' | 'warning' | 'error';

export interface AskOptions {
  title?: string;
  kind?: DialogKind;
  okLabel?: string;
  cancelLabel?: string;
}

export interface MessageOptions {
  title?: string;
  kind?: DialogKind;
}

export interface ShellChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  toJSON(): unknown;
  // Releases the channel (the desktop shell's channels have it).
  close?(): void;
}

export interface FileDragEvent {
  kind: 'enter' | 'over' | 'leave' | 'drop';
  x: number;
  y: number;
  /** The drop's only. */
  paths?: string[];
}

export interface ZyrShell {
  readonly label: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  channel(onmessage: (message: unknown) => void): ShellChannel;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
  ask(message: string, options?: AskOptions): Promise<boolean>;
  message(message: string, options?: MessageOptions): Promise<void>;
  relaunch(): Promise<void>;
  exit(code?: number): Promise<void>;
  onFileDrag(handler: (event: FileDragEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __ZYR_SHELL__?: ZyrShell;
  }
}

function shell(): ZyrShell {
  const s = typeof window === 'undefined' ? undefined : window.__ZYR_SHELL__;
  if (!s) throw new Error('desktop shell is not present');
  return s;
}

export function isDesktop(): boolean {
  return typeof window !== 'undefined' && window.__ZYR_SHELL__ !== undefined;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return shell().invoke(cmd, args) as Promise<T>;
}

export function channel<T = unknown>(onmessage: (message: T) => void): ShellChannel<T> {
  return shell().channel(onmessage as (message: unknown) => void) as ShellChannel<T>;
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return shell().listen(event, handler as (payload: unknown) => void);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return shell().emit(event, payload);
}

export function windowLabel(): string {
  return shell().label;
}

export function ask(message: string, options?: AskOptions): Promise<boolean> {
  return shell().ask(message, options);
}

export function message(text: string, options?: MessageOptions): Promise<void> {
  return shell().message(text, options);
}

export function relaunch(): Promise<void> {
  return shell().relaunch();
}

export function exit(code = 0): Promise<void> {
  return shell().exit(code);
}

export function onFileDrag(handler: (event: FileDragEvent) => void): Promise<() => void> {
  return shell().onFileDrag(handler);
}
