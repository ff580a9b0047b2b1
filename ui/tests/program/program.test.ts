// The whole program, as `make run` starts it: scripts/run.sh with a temporary HOME and private
// folder, the real desktop program in a real window on the X display this test runs in (CTest
// starts it under xvfb-run), its web console opened by Debian's chromium. The window must show
// the main view, the page must see the radio, the waterfall, the recording's calls and play a
// recorded call; closing the window must end the program with code 0 and complete files; a
// second start with a login must refuse a page without the password and serve it with one,
// and SIGTERM must end it like closing the window.
import assert from 'node:assert/strict';
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import type { Browser, Page } from 'playwright-core';
import { audioProbe, launchBrowser, waitFor, waterfallProbe } from '../browser/harness';

const source = resolve(process.env.ZYR_SOURCE_DIR ?? join(process.cwd(), '..'));
const build = resolve(process.env.ZYR_BINARY_DIR ?? join(source, 'build', 'default'));
const shots = process.env.ZYR_PROGRAM_SCREENSHOTS ?? join(build, 'program-screens');
const xWindow = join(build, 'testing', 'gui', 'zyr-x-window');
const TITLE = 'Meridane Receiver';
const DATA = 'data/jp.meridane.receiver';

interface Truth {
  samples: number;
  sample_rate: number;
  channels: {
    id: string;
    name: string;
    standard: string;
    calls: { caller: number; destination: number; caller_name: string | null }[];
  }[];
}

interface Program {
  child: ChildProcess;
  base: string;
  out: string[];
  exited: Promise<number | null>;
}

let tmp = '';
let run = '';
let port = 0;
let browser: Browser;
const running: Program[] = [];

async function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const p = (s.address() as { port: number }).port;
      s.close(() => ok(p));
    });
  });
}

/** scripts/run.sh with the test's HOME, private folder and port, in the C locale. */
async function startProgram(): Promise<Program> {
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: join(tmp, 'home'),
    ZYR_RUN_DIR: run,
    ZYR_RUN_PORT: String(port),
    // The page is Japanese whatever the process's locale.
    LANG: 'C',
    LC_ALL: 'C',
    // Xvfb has no GPU (run.sh says the same when it starts the virtual display itself).
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
  };
  delete env.WAYLAND_DISPLAY;
  mkdirSync(env.HOME!, { recursive: true });
  const child = spawn('bash', [join(source, 'scripts', 'run.sh'), build], { cwd: source, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out: string[] = [];
  const exited = new Promise<number | null>((ok) => child.once('exit', (code) => ok(code)));
  let base = '';
  child.stdout!.on('data', (d: Buffer) => {
    for (const line of d.toString().split('\n')) {
      out.push(line);
      const m = /^web console: (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(line);
      if (m) base = m[1];
    }
  });
  child.stderr!.on('data', (d: Buffer) => out.push(...d.toString().split('\n')));
  running.push({ child, base, out, exited });
  await waitFor('the console address', () => base !== '' || child.exitCode !== null, 240000);
  assert.ok(base !== '', `run.sh printed the console address:\n${out.join('\n')}`);
  return { child, base, out, exited };
}

async function rpc(base: string, name: string, args: Record<string, unknown> = {}, auth?: string): Promise<unknown> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (auth) headers.Authorization = auth;
  const res = await fetch(`${base}api/rpc/${name}`, { method: 'POST', headers, body: JSON.stringify(args) });
  if (res.status !== 200) throw new Error(`${name}: ${res.status} ${await res.text()}`);
  return res.json();
}

/** The whole X display, through ImageMagick. */
function grabDisplay(name: string): string {
  mkdirSync(shots, { recursive: true });
  const path = join(shots, `${name}.png`);
  const r = spawnSync('import', ['-window', 'root', path], { encoding: 'utf8' });
  assert.equal(r.status, 0, `import: ${r.stderr}`);
  return path;
}

/** Colour count and the share of the commonest colour in a region of an image. */
function colourFigures(path: string, crop: string): { colours: number; commonest: number } {
  const r = spawnSync('convert', [path, '-crop', crop, '+repage', '-format', '%k %w %h\n', 'info:'], { encoding: 'utf8' });
  const [colours, w, h] = r.stdout.trim().split(' ').map(Number);
  const hist = spawnSync('convert', [path, '-crop', crop, '+repage', '-format', '%c', 'histogram:info:-'], { encoding: 'utf8', maxBuffer: 1 << 26 });
  let top = 0;
  for (const line of hist.stdout.split('\n')) {
    const n = Number(/^\s*(\d+):/.exec(line)?.[1] ?? 0);
    if (n > top) top = n;
  }
  return { colours, commonest: top / (w * h) };
}

function filesUnder(dir: string): string[] {
  const out: string[] = [];
  const walk = (d: string) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else out.push(p);
    }
  };
  if (existsSync(dir)) walk(dir);
  return out.sort();
}

/** Every output file is complete: each JSON Lines line parses, each WAV's sizes match the file. */
function checkOutputFiles(): { jsonl: number; wav: number } {
  let jsonl = 0;
  let wav = 0;
  for (const f of filesUnder(join(run, 'captures'))) {
    if (f.endsWith('.jsonl')) {
      const text = readFileSync(f, 'utf8');
      assert.ok(text === '' || text.endsWith('\n'), `${f} ends with a whole line`);
      for (const line of text.split('\n').filter((l) => l !== '')) {
        assert.doesNotThrow(() => JSON.parse(line), `${f}: ${line.slice(0, 80)}`);
      }
      jsonl++;
    } else if (f.endsWith('.wav')) {
      const b = readFileSync(f);
      assert.equal(b.toString('ascii', 0, 4), 'RIFF', f);
      assert.equal(b.readUInt32LE(4), b.length - 8, `${f}: RIFF size`);
      let at = 12;
      let data = -1;
      while (at + 8 <= b.length) {
        const id = b.toString('ascii', at, at + 4);
        const size = b.readUInt32LE(at + 4);
        if (id === 'data') {
          data = size;
          assert.equal(at + 8 + size, b.length, `${f}: data chunk runs to the end`);
          break;
        }
        at += 8 + size + (size % 2);
      }
      assert.ok(data > 0, `${f}: a data chunk with samples`);
      wav++;
    }
  }
  return { jsonl, wav };
}

before(async () => {
  assert.ok(process.env.DISPLAY, 'runs on an X display (xvfb-run)');
  tmp = mkdtempSync(join(tmpdir(), 'zyr-program-'));
  run = join(tmp, 'run');
  port = await freePort();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  // A program a failed test left running: ended like the others, so the run does not hang.
  for (const p of running) {
    if (p.child.exitCode === null) p.child.kill('SIGTERM');
    await p.exited;
  }
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

describe('the program as make run starts it', () => {
  test('window, console, radio, waterfall, calls and call player; closing the window ends it cleanly', async () => {
    const program = await startProgram();
    const { base } = program;
    const truth = JSON.parse(readFileSync(join(run, 'demo', 'demo.truth.json'), 'utf8')) as Truth;
    const seconds = truth.samples / truth.sample_rate;

    // The window: shown, and the main view in it (many colours, no one colour filling it).
    const shown = spawnSync(xWindow, ['wait', TITLE, '60'], { encoding: 'utf8' });
    assert.equal(shown.status, 0, shown.stderr);

    // The console on 127.0.0.1, and the radio started on it.
    const page: Page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
    await page.addInitScript(audioProbe);
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(base);
    assert.equal(await page.locator('html').getAttribute('lang'), 'ja');
    const radio = page.getByTestId('radio');
    await radio.locator('[data-testid=radio-dot][data-state=running]').waitFor({ timeout: 60000 });
    assert.match((await radio.getByTestId('radio-tuning').textContent()) ?? '', /^cu8 demo\.cu8 · 351\.0 MHz · 2\.048 Msps/);

    // From the recording's start at real time: the waterfall, then every call within its length.
    const radioId = (await radio.getAttribute('data-radio'))!;
    await rpc(base, 'cu8_control', { radioId, command: { type: 'pause' } });
    await rpc(base, 'cu8_control', { radioId, command: { type: 'speed', speed: 1 } });
    await rpc(base, 'cu8_control', { radioId, command: { type: 'seek', samples: 0 } });
    await rpc(base, 'cu8_control', { radioId, command: { type: 'resume' } });
    const started = Date.now();

    await page.waitForTimeout(7000);
    const probe = await page.evaluate(waterfallProbe);
    const level = Object.fromEntries(probe.markers.map((m) => [m.id, m.level]));
    for (const id of ['t61-ctl', 'dcr-1', 'dcr-2']) {
      assert.ok(level[id] !== undefined, `marker ${id} in view`);
      assert.ok(level[id] > probe.median * 1.5 + 30, `a bump at ${id}: ${level[id]} against the floor ${probe.median}`);
    }

    // The calls panel: every T102 call with its destination and its caller's name or number,
    // and every T61 call, before the recording (plus a little slack) has played out.
    const calls = page.getByTestId('calls-panel');
    const rows = async () => (await calls.getByTestId('log-row').allTextContents()).join('\n');
    const t102 = truth.channels.filter((c) => c.standard === 't102-s').flatMap((c) => c.calls.map((k) => ({ ...k, channel: c.name })));
    const t61 = truth.channels.filter((c) => c.standard === 't61-n' && c.calls.length > 0);
    const missing = async () => {
      const text = await rows();
      const lines = text.split('\n');
      const gone: string[] = [];
      for (const k of t102) {
        const who = k.caller_name ?? String(k.caller);
        if (!lines.some((l) => l.includes(k.channel) && l.includes(who) && l.includes(String(k.destination)))) {
          gone.push(`${k.channel} ${who} → ${k.destination}`);
        }
      }
      for (const c of t61) {
        const n = lines.filter((l) => l.includes(c.name) && /通話開始|call_start|開始/.test(l)).length;
        if (n < c.calls.length) gone.push(`${c.name}: ${n} of ${c.calls.length} calls`);
      }
      return gone;
    };
    let gone: string[] = [];
    const end = started + (seconds + 12) * 1000;
    while (Date.now() < end && (gone = await missing()).length > 0) await page.waitForTimeout(250);
    assert.deepEqual(gone, [], `calls missing from the calls panel:\n${(await rows()).slice(0, 3000)}`);
    const windowShot = grabDisplay('main-window');
    const figures = colourFigures(windowShot, '1400x900+0+0');
    assert.ok(figures.colours > 200 && figures.commonest < 0.9, `the main view is drawn: ${JSON.stringify(figures)}`);
    // The small copy the README shows.
    spawnSync('convert', [windowShot, '-resize', '66%', '-colors', '128', join(shots, 'main-window-small.png')]);

    // T61 calls have their WAV files once the replay has ended.
    const t61Calls = t61.reduce((n, c) => n + c.calls.length, 0);
    type Entry = { name: string; kind: string };
    await waitFor('the T61 calls’ WAV files', async () => {
      const files = (await rpc(base, 'list_output_files')) as Entry[];
      return files.filter((f) => f.kind === 'wav').length >= t61Calls;
    }, 30000);

    // A recorded call through the call player.
    await page.getByRole('button', { name: '欄 ▾' }).click();
    await page.getByRole('menuitemcheckbox', { name: '通話の履歴' }).click();
    const history = page.getByTestId('calls-history-panel');
    await history.getByTestId('call-row').first().waitFor({ timeout: 20000 });
    await history.getByRole('button', { name: '再生' }).first().click();
    await history.getByRole('progressbar', { name: '再生の進み' }).waitFor();
    await waitFor('the call’s audio scheduled', async () => {
      const buffers = await page.evaluate(() =>
        (window as unknown as { __audio: { buffers: AudioBuffer[] } }).__audio.buffers.map((b) => ({ rate: b.sampleRate, peak: Math.max(...Array.from(b.getChannelData(0)).map(Math.abs)) })),
      );
      return buffers.some((b) => b.rate === 8000 && b.peak > 0);
    }, 20000);
    await history.getByRole('button', { name: '停止' }).click();
    assert.deepEqual(errors, []);
    await page.context().close();

    // Closing the window ends the program: code 0, every file complete.
    const closed = spawnSync(xWindow, ['close', TITLE], { encoding: 'utf8' });
    assert.equal(closed.status, 0, closed.stderr);
    const code = await Promise.race([program.exited, new Promise<string>((ok) => setTimeout(() => ok('still running'), 30000))]);
    assert.equal(code, 0, program.out.join('\n'));
    const counted = checkOutputFiles();
    assert.ok(counted.jsonl > 0 && counted.wav >= t61Calls, JSON.stringify(counted));
  });

  test('with a login set the console refuses a page without the password and serves it with one; SIGTERM ends it cleanly', async () => {
    // The login as the settings screen stores it: an Argon2id hash in PHC form.
    const salt = 'zyr-program-salt';
    const hash = spawnSync('argon2', [salt, '-id', '-t', '2', '-k', '19456', '-p', '1', '-l', '32', '-e'], { input: 'kanri-pass', encoding: 'utf8' });
    assert.equal(hash.status, 0, hash.stderr);
    const web = join(run, DATA, 'web.json');
    const settings = JSON.parse(readFileSync(web, 'utf8'));
    settings.auth = { user: 'kanri', password_hash: hash.stdout.trim() };
    writeFileSync(web, JSON.stringify(settings));

    const program = await startProgram();
    // Without the password: 401 with the challenge, and a page that gets nothing (headless
    // chromium, having no one to ask, gives the navigation up).
    const bare = await fetch(program.base);
    assert.equal(bare.status, 401);
    assert.match(bare.headers.get('www-authenticate') ?? '', /^Basic /);
    const wrong = await fetch(program.base, { headers: { Authorization: `Basic ${Buffer.from('kanri:wrong').toString('base64')}` } });
    assert.equal(wrong.status, 401);
    const refused = await (await browser.newContext()).newPage();
    const answer = await refused.goto(program.base).catch((e: Error) => e);
    if (answer instanceof Error) assert.match(answer.message, /ERR_INVALID_AUTH_CREDENTIALS/);
    else assert.equal(answer?.status(), 401);
    assert.equal(await refused.getByTestId('toolbar').count(), 0);
    await refused.context().close();

    const context = await browser.newContext({ httpCredentials: { username: 'kanri', password: 'kanri-pass' } });
    const served = await context.newPage();
    assert.equal((await served.goto(program.base))?.status(), 200);
    await served.getByTestId('toolbar').waitFor({ timeout: 30000 });
    await served.getByTestId('radio').waitFor({ timeout: 30000 });
    await context.close();

    program.child.kill('SIGTERM');
    const code = await Promise.race([program.exited, new Promise<string>((ok) => setTimeout(() => ok('still running'), 30000))]);
    assert.equal(code, 0, program.out.join('\n'));
    checkOutputFiles();
  });
});
