// The panels over the output folder and the tuning dialog, against the real engine's output
// of a generated recording: the past-log viewer, the call history played through the real
// tuning_preview, the statistics charts, the tuning dialog's bypass hold, live audio reaching
// the page's audio graph, and a 200,000-row past-log column.
import assert from 'node:assert/strict';
import { copyFileSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import type { Browser, BrowserContext, Locator, Page, Request } from 'playwright-core';
import { audioProbe, launchBrowser, screenshot, startScenarioHost, type ScenarioHost, waitFor } from './harness';

let browser: Browser;
let host: ScenarioHost;
let replayDay = '';

interface Sent {
  name: string;
  body: unknown;
}

type Entry = { name: string; kind: string; business_day: string; replay: boolean; size: number };
const listFiles = async () => (await host.rpc('list_output_files')) as Entry[];

const pad = (n: number) => String(n).padStart(2, '0');
const localDay = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

before(async () => {
  [browser, host] = await Promise.all([launchBrowser(), startScenarioHost()]);
  // The whole recording once through the engine, so its frames, events, calls and
  // statistics are written to the replay folder.
  await host.rpc('cu8_control', { radioId: 'r1', command: { type: 'seek', samples: 0 } });
  await host.rpc('cu8_control', { radioId: 'r1', command: { type: 'speed', speed: 2 } });
  await host.rpc('cu8_control', { radioId: 'r1', command: { type: 'resume' } });
  // Until the replay has reached its end, however long the engine takes on this machine.
  const watch = await browser.newPage();
  await watch.goto(`${host.base}/`);
  await watch.getByTestId('radio').getByRole('button', { name: '先頭から再生' }).waitFor({ timeout: 180000 });
  await watch.close();
  assert.ok((await listFiles()).some((f) => f.kind === 'wav' && f.replay), 'recorded calls');
  await host.rpc('stop_all');
  await waitFor('the statistics file', async () => (await listFiles()).some((f) => f.kind === 'stats'), 30000);
  const files = await listFiles();
  replayDay = files.find((f) => f.replay && f.kind === 'events')!.business_day;
  // A live day beside the replayed one: the engine's own files of that day, copied out of the
  // replay folder; and today's statistics file, so the charts of "今日" have the engine's lines.
  for (const f of files.filter((x) => x.replay && (x.kind === 'events' || x.kind === 'frames' || x.kind === 'wav'))) {
    copyFileSync(join(host.outDir, f.name), join(host.outDir, f.name.replace(/^replay\//, '')));
  }
  const stats = files.find((f) => f.kind === 'stats')!;
  // Today's business day as the page reckons it: before the configured boundary hour it is
  // the day before.
  const boundary = ((await host.rpc('load_config_cmd')) as { output: { day_boundary_hour: number } }).output
    .day_boundary_hour;
  const now = new Date();
  const today = localDay(now.getHours() < boundary ? new Date(now.getTime() - 86400000) : now);
  copyFileSync(join(host.outDir, stats.name), join(host.outDir, stats.name.replace(/^replay\//, '').replace(stats.business_day, today)));
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

async function openMain(opts: { probe?: boolean; viewport?: { width: number; height: number }; toolbarOnly?: boolean } = {}) {
  const context: BrowserContext = await browser.newContext({ viewport: opts.viewport ?? { width: 1400, height: 900 } });
  const page: Page = await context.newPage();
  if (opts.probe) await page.addInitScript(audioProbe);
  const sent: Sent[] = [];
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r: Request) => {
    const url = new URL(r.url());
    if (r.method() === 'POST' && url.pathname.startsWith('/api/rpc/')) {
      sent.push({ name: url.pathname.slice('/api/rpc/'.length), body: JSON.parse(r.postData() ?? 'null') });
    }
  });
  await page.goto(`${host.base}/`);
  await page.getByTestId('toolbar').waitFor();
  if (!opts.toolbarOnly) await page.getByTestId('channel-row').first().waitFor();
  return { page, context, sent, errors };
}

async function openPanel(page: Page, title: string): Promise<void> {
  await page.getByRole('button', { name: '欄 ▾' }).click();
  await page.getByRole('menuitemcheckbox', { name: title }).click();
}

const previews = (sent: Sent[]) => sent.filter((s) => s.name === 'tuning_preview').map((s) => (s.body as { req: Record<string, unknown> }).req);

const scheduled = (page: Page) =>
  page.evaluate(() => (window as unknown as { __audio: { buffers: AudioBuffer[] } }).__audio.buffers.map((b) => ({ length: b.length, rate: b.sampleRate, peak: Math.max(...Array.from(b.getChannelData(0)).map(Math.abs)) })));

describe('panels over the output folder', () => {
  test('the past-log viewer lists the live day before the replayed one and loads both columns', async () => {
    const { page, context, errors } = await openMain();
    await openPanel(page, '過去ログ');
    const panel = page.getByTestId('history-panel');
    const day = panel.getByLabel('営業日');
    await day.waitFor();
    assert.deepEqual(await day.locator('option').allTextContents(), [replayDay, `${replayDay}（再生）`]);
    await panel.getByRole('button', { name: '読み込む' }).click();
    const events = panel.getByTestId('history-events');
    await waitFor('event rows', async () => (await events.getByTestId('log-row').count()) > 0, 30000);
    await waitFor('frame rows', async () => (await panel.getByTestId('history-frames').getByTestId('log-row').count()) > 0, 30000);
    assert.match((await events.getByTestId('log-row').first().textContent()) ?? '', /^\d\d:\d\d:\d\d /);
    await events.getByTestId('log-row').first().click();
    await page.getByTestId('detail-panel').waitFor();
    await screenshot(page, 'history-viewer');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the statistics charts are drawn from the engine’s per-minute lines', async () => {
    const { page, context, errors } = await openMain();
    await openPanel(page, '統計');
    const panel = page.getByTestId('stats-panel');
    for (const id of ['chart-rate', 'chart-frames', 'chart-events']) {
      await panel.getByTestId(id).locator('canvas').waitFor({ timeout: 30000 });
    }
    const legend = await panel.getByTestId('chart-rate').locator('.u-legend').textContent();
    assert.match(legend ?? '', /時刻/);
    assert.match((await panel.getByTestId('chart-frames').locator('.u-legend').textContent()) ?? '', /枠数/);
    // Drawn pixels in the bar chart: some canvas pixel is the bar colour.
    const painted = await panel.getByTestId('chart-frames').locator('canvas').evaluate((c: HTMLCanvasElement) => {
      const d = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - 0x39) < 8 && Math.abs(d[i + 1] - 0x87) < 8 && Math.abs(d[i + 2] - 0xe5) < 8) n++;
      return n;
    });
    assert.ok(painted > 20, `bars drawn (${painted} px)`);
    await panel.getByRole('button', { name: '7 日' }).click();
    await panel.getByTestId('chart-rate').locator('canvas').waitFor();
    await screenshot(page, 'stats-charts');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a recorded call plays from the call history through the real tuning_preview into the page’s audio', async () => {
    const { page, context, sent, errors } = await openMain({ probe: true });
    await openPanel(page, '通話の履歴');
    const panel = page.getByTestId('calls-history-panel');
    await panel.getByTestId('call-row').first().waitFor({ timeout: 30000 });
    await panel.getByRole('button', { name: '再生' }).first().click();
    await panel.getByRole('progressbar', { name: '再生の進み' }).waitFor();
    await waitFor('processed audio scheduled', async () => (await scheduled(page)).some((b) => b.rate === 8000 && b.length > 0 && b.peak > 0), 30000);
    const reqs = previews(sent);
    assert.equal(reqs[0].reset, true);
    assert.equal((reqs[0].pcm as number[]).length, 800);
    assert.match(String(reqs[0].session), /^call-/);
    await screenshot(page, 'calls-history');
    await panel.getByRole('button', { name: '停止' }).click();
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('tuning dialog', () => {
  test('a recorded call plays while a setting changes; the compare button holds bypass', async () => {
    const { page, context, sent, errors } = await openMain({ probe: true });
    await page.getByRole('button', { name: '🎚 音質調整' }).click();
    const dialog = page.getByRole('dialog', { name: '音質調整' });
    await dialog.waitFor();
    await waitFor('a call chosen', async () => (await dialog.getByLabel('通話').locator('option').count()) > 0, 30000);
    assert.match((await dialog.getByLabel('通話').locator('option').first().textContent()) ?? '', /^\d\d:\d\d:\d\d　.+　発信者 .+　\d+:\d\d$/);
    await dialog.getByRole('switch', { name: '繰り返し' }).click();
    await dialog.getByRole('button', { name: '▶ 再生' }).click();
    await dialog.getByRole('button', { name: '⏸ 一時停止' }).waitFor();
    await waitFor('meters', async () => ((await dialog.getByTestId('meter-入力').textContent()) ?? '').endsWith('dB'), 30000);

    const gain = dialog.getByLabel('固定ゲイン');
    await gain.focus();
    for (let i = 0; i < 6; i++) await gain.press('ArrowRight');
    // Six steps in quick succession: the last value is written (at most one write at a time).
    await waitFor('the setting written', () =>
      sent.some((s) => s.name === 'set_voice_tuning' && (s.body as { params: { fixed_gain_db: number } }).params.fixed_gain_db === 6),
    10000);
    let stored = { fixed_gain_db: 0 };
    await waitFor('the back end to hold it', async () => {
      stored = (await host.rpc('get_voice_tuning')) as { fixed_gain_db: number };
      return stored.fixed_gain_db === 6;
    }, 30000);
    const before = previews(sent).length;
    await waitFor('previews continue after the change', () => previews(sent).length > before + 3, 30000);

    const compare = dialog.getByRole('button', { name: '原音と比べる' });
    const box = (await compare.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    const held = previews(sent).length;
    await waitFor('bypassed pieces', () => previews(sent).slice(held).some((r) => r.bypass === true), 30000);
    await screenshot(page, 'tuning-dialog');
    await page.mouse.up();
    const released = previews(sent).length;
    await waitFor('processed pieces again', () => previews(sent).slice(released + 1).some((r) => r.bypass === false), 30000);
    assert.equal(await compare.getAttribute('aria-pressed'), 'false');
    assert.ok((await scheduled(page)).some((b) => b.rate === 8000 && b.peak > 0));

    // Space toggles play, also with the focus on the compare button (no click of it).
    await page.keyboard.press(' ');
    await dialog.getByRole('button', { name: '▶ 再生' }).waitFor();
    await page.keyboard.press(' ');
    await dialog.getByRole('button', { name: '⏸ 一時停止' }).waitFor();
    assert.equal(await compare.getAttribute('aria-pressed'), 'false');

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await host.rpc('set_voice_tuning', { params: { ...stored, fixed_gain_db: 0 } });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('tuning dialog across the toolbar’s fold', () => {
  const marked = (dialog: Locator) => dialog.evaluate((el) => (el as unknown as { __zyrFirst?: true }).__zyrFirst === true);
  const mark = (dialog: Locator) => dialog.evaluate((el) => void ((el as unknown as { __zyrFirst?: true }).__zyrFirst = true));
  const focusedText = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent ?? null);
  const loads = (sent: Sent[]) => sent.filter((s) => s.name === 'get_voice_tuning').length;

  test('a call playing at 1000 px goes on at 600 px and back: the same dialog, call, state and settings', async () => {
    const { page, context, sent, errors } = await openMain({ viewport: { width: 1000, height: 800 } });
    const folded = (on: boolean) => page.locator(`[data-testid=toolbar][data-folded=${on}]`).waitFor();
    await folded(false);
    const before = loads(sent);
    await page.getByRole('button', { name: '🎚 音質調整' }).click();
    const dialog = page.getByRole('dialog', { name: '音質調整' });
    await dialog.waitFor();
    // The replayed day and a call that is not its newest: a dialog made anew would show the
    // first day and its newest call instead.
    const day = dialog.getByLabel('営業日');
    const replayedDay = day.locator('option', { hasText: '（再生）' });
    await waitFor('the replayed day listed after the live one', async () => (await day.locator('option').count()) >= 2 && (await replayedDay.count()) === 1, 30000);
    assert.notEqual(await day.inputValue(), await replayedDay.getAttribute('value'), 'a new dialog starts on the live day');
    const replayed = (await replayedDay.getAttribute('value'))!;
    await day.selectOption(replayed);
    const call = dialog.getByLabel('通話');
    const values = () => call.locator('option').evaluateAll((os) => os.map((o) => (o as HTMLOptionElement).value));
    await waitFor('the calls of the replayed day', async () => {
      const v = await values();
      return v.length >= 2 && v.every((n) => n.startsWith('replay/'));
    }, 30000);
    const picked = (await values())[1];
    await call.selectOption(picked);
    await dialog.getByRole('switch', { name: '繰り返し' }).click();
    await dialog.getByRole('button', { name: '▶ 再生' }).click();
    await dialog.getByRole('button', { name: '⏸ 一時停止' }).waitFor();
    await waitFor('the settings loaded', () => dialog.getByLabel('固定ゲイン').isEnabled(), 30000);
    assert.equal(loads(sent), before + 1);
    await mark(dialog);

    for (const [width, fold] of [
      [600, true],
      [1000, false],
    ] as const) {
      await page.setViewportSize({ width, height: 800 });
      await folded(fold);
      assert.equal(await marked(dialog), true, `the dialog made anew at ${width} px`);
      const n = previews(sent).length;
      await waitFor(`playback going on at ${width} px`, () => previews(sent).length > n + 3, 30000);
      assert.equal(await dialog.getByRole('button', { name: '⏸ 一時停止' }).count(), 1, `still playing at ${width} px`);
      assert.equal(await day.inputValue(), replayed);
      assert.equal(await call.inputValue(), picked);
      assert.equal(loads(sent), before + 1, `the settings read once at ${width} px`);
      assert.equal(await dialog.evaluate((el) => el.contains(document.activeElement)), true, `the focus kept in the dialog at ${width} px`);
      await screenshot(page, `tuning-dialog-${width}`);
    }

    // The button that opened it was drawn anew on the way: the focus goes back to the new one.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await waitFor('the focus back on the tuning button', async () => (await focusedText(page)) === '🎚 音質調整', 30000);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the fold chosen in another window keeps the dialog; closed while folded, the focus goes to the fold button', async () => {
    const { page, context, sent, errors } = await openMain({ viewport: { width: 1000, height: 800 } });
    const other = await context.newPage();
    await other.goto(`${host.base}/`);
    await other.getByTestId('toolbar').waitFor();
    const before = loads(sent);
    await page.getByRole('button', { name: '🎚 音質調整' }).click();
    const dialog = page.getByRole('dialog', { name: '音質調整' });
    await waitFor('the settings loaded', () => dialog.getByLabel('固定ゲイン').isEnabled(), 30000);
    await waitFor('a call chosen', async () => (await dialog.getByLabel('通話').locator('option').count()) > 0, 30000);
    await dialog.getByRole('button', { name: '▶ 再生' }).click();
    await dialog.getByRole('button', { name: '⏸ 一時停止' }).waitFor();
    await mark(dialog);

    await other.getByRole('button', { name: 'ツールバーを畳む' }).click();
    await page.locator('[data-testid=toolbar][data-folded=true]').waitFor();
    assert.equal(await marked(dialog), true, 'the dialog made anew');
    assert.equal(await dialog.getByRole('button', { name: '⏸ 一時停止' }).count(), 1);
    assert.equal(loads(sent), before + 1);

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await waitFor('the focus on the fold button', async () => (await focusedText(page)) === 'ツールバーを広げる', 30000);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('live audio and long lists', () => {
  test('live audio of the replay reaches the page’s audio graph and shows a sounding chip', async () => {
    const { page, context, errors } = await openMain({ probe: true });
    await host.rpc('apply_config', { config: await host.rpc('load_config_cmd') });
    await host.rpc('cu8_control', { radioId: 'r1', command: { type: 'seek', samples: 0 } });
    await host.rpc('cu8_control', { radioId: 'r1', command: { type: 'speed', speed: 1 } });
    await host.rpc('cu8_control', { radioId: 'r1', command: { type: 'resume' } });
    await page.getByRole('button', { name: '■ 停止' }).waitFor({ timeout: 30000 });
    await waitFor('live voice buffers', async () => (await scheduled(page)).filter((b) => b.rate === 8000 && b.peak > 0).length >= 3, 60000);
    await page.getByTestId('sounding-chip').first().waitFor({ timeout: 30000 });
    await screenshot(page, 'toolbar-live');
    await page.getByRole('button', { name: '■ 停止' }).click();
    await page.getByRole('button', { name: '▶ 開始' }).waitFor({ timeout: 30000 });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the toolbar folds by itself at 600 px without the per-channel button; folded by choice at 700 px it has it', async () => {
    for (const [width, auto] of [
      [600, true],
      [700, false],
    ] as const) {
      const { page, context } = await openMain({ viewport: { width, height: 800 }, toolbarOnly: true });
      const bar = page.getByTestId('toolbar');
      assert.equal(await bar.getAttribute('data-folded'), String(auto));
      if (!auto) {
        await bar.getByRole('button', { name: 'ツールバーを畳む' }).click();
        await page.locator('[data-testid=toolbar][data-folded=true]').waitFor();
        assert.equal(await page.evaluate(() => localStorage.getItem('zyr.toolbar.collapsed')), '1');
      }
      assert.equal(await bar.getByRole('button', { name: '波ごと ▾' }).count(), width >= 640 ? 1 : 0);
      await bar.getByRole('button', { name: 'ツールバーを広げる' }).waitFor();
      if (!auto) await screenshot(page, 'toolbar-folded-700');
      await context.close();
    }
  });

  test('200,000 rows in a past-log column keep only a few dozen rows in the page', async () => {
    // A day of 200,000 event lines, each the engine's own first event line with its own time.
    const files = await listFiles();
    const src = files.find((f) => f.kind === 'events' && !f.replay)!;
    const first = JSON.parse(readFileSync(join(host.outDir, src.name), 'utf8').split('\n')[0]);
    const base = Date.parse('2024-01-10T00:00:00Z');
    const lines: string[] = [];
    for (let i = 0; i < 200000; i++) lines.push(JSON.stringify({ ...first, ts: new Date(base + i * 1000).toISOString() }));
    const name = src.name.replace(src.business_day, '2024-01-10');
    writeFileSync(join(host.outDir, name), lines.join('\n') + '\n');

    const { page, context, errors } = await openMain();
    await openPanel(page, '過去ログ');
    const panel = page.getByTestId('history-panel');
    await panel.getByLabel('営業日').selectOption('2024-01-10');
    await panel.getByRole('button', { name: '読み込む' }).click();
    const events = panel.getByTestId('history-events');
    await events.getByTestId('row-count').getByText('200,000 行').waitFor({ timeout: 60000 });
    const inPage = await events.getByTestId('log-row').count();
    assert.ok(inPage > 10 && inPage < 100, `${inPage} rows in the page`);
    await events.getByTestId('log-scroll').evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    await waitFor('rows of the middle', async () => Number(await events.getByTestId('log-row').first().getAttribute('data-index')) > 1000, 30000);
    assert.ok((await events.getByTestId('log-row').count()) < 100);
    await screenshot(page, 'history-200k');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
