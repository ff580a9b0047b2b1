// The page as a browser of the web console gets it: rendering, the served bytes, the
// live stream into the store and the audio, the banner and the reload after a new
// server version.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import type { Browser, Page } from 'playwright-core';
import { audioProbe, distDir, distFiles, launchBrowser, screenshot, startHost, type Host } from './harness';

let browser: Browser;
let host: Host;

before(async () => {
  browser = await launchBrowser();
  host = await startHost();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

describe('served front end', () => {
  test('every file of the build is served byte for byte, and the page loads the same bytes', async () => {
    const files = distFiles();
    assert.ok(files.includes('index.html'));
    for (const f of files) {
      const res = await fetch(`${host.base}/${f}`);
      assert.equal(res.status, 200, f);
      const body = Buffer.from(await res.arrayBuffer());
      assert.ok(body.equals(readFileSync(join(distDir, f))), `${f} differs from the build output`);
    }
    const page = await browser.newPage();
    // Each body is read by the test itself, so none is still being read when the page closes.
    const bodies: Promise<[string, Buffer]>[] = [];
    page.on('response', (r) => {
      const path = new URL(r.url()).pathname;
      if (path.startsWith('/assets/')) bodies.push(r.body().then((b) => [path.slice(1), b]));
    });
    await page.goto(`${host.base}/settings/radios`);
    await page.getByTestId('toolbar').waitFor();
    const loaded = new Map(await Promise.all(bodies));
    assert.ok(loaded.size >= 2, 'script and style sheet were loaded');
    for (const [f, body] of loaded) assert.ok(body.equals(readFileSync(join(distDir, f))), f);
    await page.close();
  });

  test('the page renders in Japanese with the configuration, states and live events of the server', async () => {
    const page = await browser.newPage();
    await page.addInitScript(audioProbe);
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(`${host.base}/`);
    assert.equal(await page.title(), 'Meridane Receiver');
    assert.equal(await page.locator('html').getAttribute('lang'), 'ja');
    const radio = page.locator('[data-testid=radio][data-radio=r1]');
    await radio.getByText('試験局').waitFor();
    // The JSON status and frame from /api/events reach the store.
    await radio.locator('[data-testid=radio-dot][data-state=reconnecting]').waitFor();
    await radio.getByText('再接続中: 試験').waitFor();
    await page.getByTestId('frames-panel').getByTestId('row-count').getByText('1 行').waitFor();
    // The binary audio frame reaches Web Audio: one buffer of 800 samples at 8000 Hz.
    await page.waitForFunction(() => (window as unknown as { __audio: { buffers: unknown[] } }).__audio.buffers.length > 0);
    const audio = await page.evaluate(() => {
      const a = (window as unknown as { __audio: { rates: (number | null)[]; buffers: AudioBuffer[]; contexts: AudioContext[] } }).__audio;
      const b = a.buffers[0];
      return { rates: a.rates, length: b.length, rate: b.sampleRate, head: Array.from(b.getChannelData(0).slice(0, 3)), state: a.contexts[0].state, ctxRate: a.contexts[0].sampleRate };
    });
    assert.deepEqual(audio.rates, [8000]);
    assert.equal(audio.ctxRate, 8000);
    assert.equal(audio.length, 800);
    assert.equal(audio.rate, 8000);
    const expected = [0, 1, 2].map((i) => Math.round(8000 * Math.sin((2 * Math.PI * 1000 * i) / 8000)) / 32768);
    audio.head.forEach((v, i) => assert.ok(Math.abs(v - expected[i]) < 1e-6, `sample ${i}`));
    assert.equal(await page.getByRole('status').filter({ hasText: 'サーバーに接続できません' }).count(), 0, 'no connection banner while connected');
    await screenshot(page, 'browser-main');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('server restarts', () => {
  test('the banner shows while the server is away; a new version reloads the page, the same one does not', async () => {
    const own = await startHost({ version: '2.0.0' });
    let current: Host | null = own;
    try {
      const page = await browser.newPage();
      await page.goto(`${own.base}/`);
      await page.getByTestId('radio').getByText('試験局').waitFor();
      await page.evaluate(() => ((window as unknown as { __marker: number }).__marker = 1));
      const banner = page.getByRole('status').filter({ hasText: 'サーバーに接続できません' });
      const marker = () => page.evaluate(() => (window as unknown as { __marker?: number }).__marker ?? null);

      await own.stop();
      current = null;
      await banner.getByText('サーバーに接続できません。つなぎ直しています…').waitFor();
      await screenshot(page, 'browser-disconnected');

      // Same version: the page stays and reloads its data.
      current = await startHost({ version: '2.0.0', port: own.port });
      await banner.waitFor({ state: 'detached', timeout: 30000 });
      await page.waitForTimeout(500);
      assert.equal(await marker(), 1);

      // Another version: the first reconnect reloads the page.
      await current.stop();
      await banner.waitFor();
      current = await startHost({ version: '2.1.0', port: own.port });
      await page.waitForFunction(() => (window as unknown as { __marker?: number }).__marker === undefined, null, { timeout: 30000 });
      await page.getByTestId('radio').getByText('試験局').waitFor();
      await page.close();
    } finally {
      await current?.stop();
    }
  });
});

describe('failures in the panels', () => {
  test('the past-log viewer and the statistics show a failed listing by its message alone', async () => {
    const page = await browser.newPage();
    await page.route('**/api/rpc/list_output_files', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'broken' }));
    await page.goto(`${host.base}/`);
    await page.getByTestId('radio').getByText('試験局').waitFor();
    const open = async (title: string) => {
      await page.getByRole('button', { name: '欄 ▾' }).click();
      await page.getByRole('menuitemcheckbox', { name: title }).click();
    };
    await open('過去ログ');
    await page.getByTestId('history-panel').getByText('一覧を読めませんでした: サーバーがエラーを返しました（500）', { exact: true }).waitFor();
    await open('統計');
    await page.getByTestId('stats-panel').getByText('読めませんでした: サーバーがエラーを返しました（500）', { exact: true }).waitFor();
    assert.equal(await page.getByText(/Error:/).count(), 0);
    await page.close();
  });
});

describe('the tests’ own browser', () => {
  // A handler still at work when its test closes the page must not fail the file afterwards
  // (on a loaded machine a response can take that long to come).
  type Install = (page: Page, wait: () => Promise<void>, finished: () => void) => Promise<unknown>;
  const cases: [string, Install][] = [
    [
      'a route handler that reads the response it fetched',
      (page, wait, finished) =>
        page.route('**/api/rpc/states', async (route) => {
          try {
            const res = await route.fetch();
            await wait();
            await route.fulfill({ response: res, json: await res.json() });
          } finally {
            finished();
          }
        }),
    ],
    [
      'a WebSocket handler that asks the page',
      (page, wait, finished) =>
        page.routeWebSocket('**/api/events', async () => {
          try {
            await wait();
            await page.evaluate(() => document.title);
          } finally {
            finished();
          }
        }),
    ],
  ];

  for (const [what, install] of cases) {
    test(`${what} ends quietly when the page closes before it is done`, async () => {
      const page = await browser.newPage();
      let reached!: () => void;
      let open!: () => void;
      let finished!: () => void;
      const atGate = new Promise<void>((r) => (reached = r));
      const gate = new Promise<void>((r) => (open = r));
      const ended = new Promise<void>((r) => (finished = r));
      await install(page, () => (reached(), gate), finished);
      await page.goto(`${host.base}/`);
      await atGate;
      await page.close();
      open();
      await ended;
      // Whatever the handler's failure set off has run by the next turn.
      await new Promise((r) => setImmediate(r));
    });
  }
});
