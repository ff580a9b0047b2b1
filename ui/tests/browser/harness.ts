// Shared pieces of the browser tests: the test host on a free loopback port, Debian's
// chromium through playwright-core, and a fake desktop shell bridge of the real shape
// whose commands and window events are answered by the test.
import assert from 'node:assert/strict';
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium, type Browser, type BrowserContext, type BrowserContextOptions, type Page } from 'playwright-core';

export const uiRoot = resolve(process.cwd());
export const distDir = process.env.ZYR_UI_DIST ?? join(uiRoot, 'dist');
export const hostBinary =
  process.env.ZYR_UI_HOST ?? resolve(uiRoot, '..', 'build', 'default', 'testing', 'ui-host', 'zyr-ui-host');
export const scenarioHostBinary =
  process.env.ZYR_SCENARIO_HOST ?? resolve(uiRoot, '..', 'build', 'default', 'testing', 'scenario-host', 'zyr-scenario-host');
export const presetsDir = process.env.ZYR_PRESETS ?? resolve(uiRoot, '..', 'presets');
export const screenshotDir = process.env.ZYR_UI_SCREENSHOTS ?? join(uiRoot, 'node_modules', '.cache', 'zyr-tests', 'screens');

export interface Host {
  port: number;
  base: string;
  stop(): Promise<void>;
}

/** Starts the test host (on `port`, or a free one) and waits until it listens. */
export async function startHost(opts: { version?: string; port?: number } = {}): Promise<Host> {
  const args = ['--port', String(opts.port ?? 0), '--version', opts.version ?? '1.0.0'];
  const child: ChildProcess = spawn(hostBinary, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise<number>((ok, fail) => {
    const lines = createInterface({ input: child.stdout! });
    const timer = setTimeout(() => fail(new Error('the test host did not start')), 20000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      const m = /^port (\d+)$/.exec(line);
      if (m) ok(Number(m[1]));
      else fail(new Error(`unexpected host output: ${line}`));
    });
    child.once('exit', (code) => fail(new Error(`the test host exited (${code})`)));
  });
  return {
    port,
    base: `http://127.0.0.1:${port}`,
    stop: () =>
      new Promise<void>((ok) => {
        if (child.exitCode !== null) return ok();
        child.once('exit', () => ok());
        child.kill('SIGTERM');
      }),
  };
}

function waitForPort(child: ChildProcess, what: string, ms: number): Promise<number> {
  return new Promise<number>((ok, fail) => {
    const lines = createInterface({ input: child.stdout! });
    const timer = setTimeout(() => fail(new Error(`${what} did not start`)), ms);
    lines.once('line', (line) => {
      clearTimeout(timer);
      const m = /^port (\d+)$/.exec(line);
      if (m) ok(Number(m[1]));
      else fail(new Error(`unexpected output of ${what}: ${line}`));
    });
    child.once('exit', (code) => fail(new Error(`${what} exited (${code})`)));
  });
}

export interface ScenarioHost extends Host {
  /** Calls a remote method the way the page does; rejects on a status other than 200. */
  rpc(name: string, args?: Record<string, unknown>): Promise<unknown>;
  /** The output folder the engine writes. */
  outDir: string;
}

/**
 * Starts the scenario host: a generated recording replayed through the real engine with the
 * standard preset "demo", paused at its start, in a temporary work folder of its own.
 */
export async function startScenarioHost(): Promise<ScenarioHost> {
  const work = mkdtempSync(join(tmpdir(), 'zyr-ui-scenario-'));
  const child: ChildProcess = spawn(scenarioHostBinary, ['--port', '0', '--presets', presetsDir, '--work', work], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let port: number;
  try {
    port = await waitForPort(child, 'the scenario host', 180000);
  } catch (e) {
    child.kill('SIGKILL');
    rmSync(work, { recursive: true, force: true });
    throw e;
  }
  const base = `http://127.0.0.1:${port}`;
  return {
    port,
    base,
    outDir: join(work, 'out'),
    async rpc(name, args = {}) {
      const res = await fetch(`${base}/api/rpc/${name}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      if (res.status !== 200) throw new Error(`${name}: ${res.status} ${await res.text()}`);
      return res.json();
    },
    stop: () =>
      new Promise<void>((ok) => {
        const done = () => {
          rmSync(work, { recursive: true, force: true });
          ok();
        };
        if (child.exitCode !== null) return done();
        child.once('exit', done);
        child.kill('SIGTERM');
      }),
  };
}

/**
 * A page or context closed while one of its route handlers still runs (a `route.fetch()` whose
 * response the close disposes, a `fulfill` into a closed page) would reject that handler after
 * its test has ended, and the test runner would count the file as failed. So closing drops the
 * routes first, with their handlers' late errors ignored, and a WebSocket handler's error once
 * its page or context is closing is dropped too.
 */
function endRoutesWithClose(context: BrowserContext): void {
  const closing = new Set<Page | BrowserContext>();
  const endRoutes = async (targets: (Page | BrowserContext)[]) => {
    for (const t of targets) closing.add(t);
    await Promise.all(targets.map((t) => t.unrouteAll({ behavior: 'ignoreErrors' }).catch(() => {})));
  };
  const quietWebSockets = (target: Page | BrowserContext) => {
    const routeWebSocket = target.routeWebSocket.bind(target) as BrowserContext['routeWebSocket'];
    target.routeWebSocket = ((url, handler) =>
      routeWebSocket(url, async (ws) => {
        try {
          await handler(ws);
        } catch (e) {
          if (!closing.has(target) && !closing.has(context)) throw e;
        }
      })) as BrowserContext['routeWebSocket'];
  };
  quietWebSockets(context);
  context.on('page', (page) => {
    quietWebSockets(page);
    const closePage = page.close.bind(page);
    page.close = async (options) => {
      await endRoutes([page]);
      await closePage(options);
    };
  });
  const close = context.close.bind(context);
  context.close = async (options) => {
    await endRoutes([context, ...context.pages()]);
    await close(options);
  };
}

/** Debian's chromium; every page and context made from it ends its routes when it closes. */
export async function launchBrowser(): Promise<Browser> {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // Pages here get no user gesture; let the audio context run anyway.
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  // `newPage` makes its own context through `newContext`, so both go through here.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    endRoutesWithClose(context);
    return context;
  };
  // Contexts a test left open close the same way.
  const closeBrowser = browser.close.bind(browser);
  browser.close = async (options) => {
    await Promise.all(browser.contexts().map((c) => c.close().catch(() => {})));
    await closeBrowser(options);
  };
  return browser;
}

export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(screenshotDir, { recursive: true });
  const path = join(screenshotDir, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

/** Every file of the front-end build, by its path relative to dist. */
export function distFiles(): string[] {
  const out: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else out.push(relative(distDir, p).split('\\').join('/'));
    }
  };
  walk(distDir);
  return out.sort();
}

/** Polls `check` until it holds; fails the test with `what` after `ms`. */
export async function waitFor(what: string, check: () => Promise<boolean> | boolean, ms = 60000): Promise<void> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.fail(`timed out waiting for ${what}`);
}

/** In the page: the waterfall's brightness under each channel marker and across the whole width
 * (median), over its newest rows. */
export const waterfallProbe = () => {
  const canvas = document.querySelector<HTMLCanvasElement>('[data-testid=wf-canvas]')!;
  const box = canvas.getBoundingClientRect();
  const ctx = canvas.getContext('2d')!;
  const scale = canvas.width / box.width;
  const column = (clientX: number) => {
    const x = Math.round((clientX - box.left) * scale);
    const img = ctx.getImageData(Math.max(0, x - 1), 0, 3, Math.round(30 * scale)).data;
    let sum = 0;
    for (let i = 0; i < img.length; i += 4) sum += img[i] + img[i + 1] + img[i + 2];
    return sum / (img.length / 4);
  };
  const markers = [...document.querySelectorAll<HTMLElement>('[data-testid=wf-marker]')].map((m) => {
    const r = m.getBoundingClientRect();
    return { id: m.dataset.channel!, level: column(r.left + r.width / 2) };
  });
  const levels: number[] = [];
  for (let x = box.left + 2; x < box.right - 2; x += 3) levels.push(column(x));
  levels.sort((a, b) => a - b);
  return { markers, median: levels[Math.floor(levels.length / 2)] };
};

/** Records what the page gives to Web Audio: the requested rates and every buffer. */
export const audioProbe = () => {
  const w = window as unknown as { AudioContext: typeof AudioContext; __audio: unknown };
  const Orig = w.AudioContext;
  const probe = { rates: [] as (number | null)[], buffers: [] as AudioBuffer[], contexts: [] as AudioContext[] };
  w.__audio = probe;
  w.AudioContext = class extends Orig {
    constructor(o?: AudioContextOptions) {
      super(o);
      probe.rates.push(o?.sampleRate ?? null);
      probe.contexts.push(this);
    }
    createBuffer(channels: number, length: number, rate: number): AudioBuffer {
      const b = super.createBuffer(channels, length, rate);
      probe.buffers.push(b);
      return b;
    }
  };
};

/** The fake shell bridge, installed before any page script with the window's label. */
export const fakeShellScript = (label: string) => {
  const w = window as unknown as Record<string, unknown> & {
    __fakeInvoke(cmd: string, args: unknown): Promise<unknown>;
    __fakeEmit(event: string, payload: unknown): Promise<void>;
  };
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const channels = new Map<number, { onmessage: (m: unknown) => void }>();
  let seq = 0;
  w.__fakeDeliver = (event: string, payload: unknown) => {
    for (const h of [...(listeners.get(event) ?? [])]) h(payload);
  };
  w.__fakeChannel = (id: number, message: unknown) => channels.get(id)?.onmessage(message);
  w.__ZYR_SHELL__ = {
    label,
    invoke: (cmd: string, args?: Record<string, unknown>) => w.__fakeInvoke(cmd, JSON.parse(JSON.stringify(args ?? {}))),
    channel(onmessage: (m: unknown) => void) {
      const id = ++seq;
      const ch = { id, onmessage, toJSON: () => ({ __channel: id }) };
      channels.set(id, ch);
      return ch;
    },
    async listen(event: string, handler: (p: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
    emit: (event: string, payload?: unknown) => w.__fakeEmit(event, payload ?? null),
    ask: async () => true,
    message: async () => {},
    relaunch: async () => {},
    exit: async () => {},
    onFileDrag: async (handler: (event: unknown) => void) => {
      w.__fakeDrag = handler;
      return () => {
        if (w.__fakeDrag === handler) w.__fakeDrag = null;
      };
    },
  };
};

export interface Desktop {
  context: BrowserContext;
  /** Every command, with the label of the window that invoked it. */
  calls: { label: string; cmd: string; args: Record<string, unknown> }[];
  emits: { label: string; event: string; payload: unknown }[];
  /** Awaited before a window event reaches `page`. */
  beforeDeliver?: (event: string, page: Page) => Promise<void>;
  open(label: string): Promise<Page>;
}

/**
 * Windows of the desktop program as pages of one browser context: commands are
 * answered by `answer`, window events reach every window (the sender too).
 */
export async function desktop(
  browser: Browser,
  base: string,
  answer: (label: string, cmd: string, args: Record<string, unknown>) => unknown,
  options: BrowserContextOptions = {},
): Promise<Desktop> {
  const context = await browser.newContext(options);
  const labels = new Map<Page, string>();
  const d: Desktop = {
    context,
    calls: [],
    emits: [],
    async open(label) {
      const page = await context.newPage();
      labels.set(page, label);
      await page.addInitScript(fakeShellScript, label);
      await page.goto(`${base}/`);
      return page;
    },
  };
  await context.exposeBinding('__fakeInvoke', ({ page }, cmd: string, args: Record<string, unknown>) => {
    const label = labels.get(page) ?? '?';
    d.calls.push({ label, cmd, args });
    return answer(label, cmd, args) ?? null;
  });
  await context.exposeBinding('__fakeEmit', async ({ page }, event: string, payload: unknown) => {
    d.emits.push({ label: labels.get(page) ?? '?', event, payload });
    const deliver = async (p: Page) => {
      await d.beforeDeliver?.(event, p);
      await p.evaluate(([e, pl]) => (window as unknown as { __fakeDeliver(e: unknown, p: unknown): void }).__fakeDeliver(e, pl), [event, payload] as const);
    };
    await Promise.all(context.pages().map((p) => deliver(p).catch(() => {})));
  });
  return d;
}
