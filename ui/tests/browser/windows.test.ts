// The two desktop windows as two pages with a fake shell bridge: a late settings window
// starts from the main window's state, and an apply in settings reaches main without
// coming back.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import type { Browser } from 'playwright-core';
import { desktop, launchBrowser, screenshot, startHost, type Host, waitFor } from './harness';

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

const radio = (label: string) => ({
  id: 'r1', label, device: { type: 'cu8', path: '/tmp/a.cu8' }, center_hz: 154000000, sample_rate: 2048000,
  gain: { type: 'none' }, ppm: 0, preset: null, monitored: [],
});

test('store_sync between the main and a late settings window', async () => {
  const backend = {
    config: {
      radios: [radio('一号')],
      output: { dir: '/tmp', write_frames: true, write_events: true, write_audio: true, iq_on_voice: false, day_boundary_hour: 3, tcp: { enabled: false, host: '127.0.0.1', port: 35263, frames: true, events: true } },
      display: { show_frames: true, waterfall_db: [-90, -30] },
    } as Record<string, unknown>,
  };
  let subscribeChannel: number | null = null;
  const d = await desktop(browser, host.base, (_label, cmd, args) => {
    switch (cmd) {
      case 'load_config_cmd': return backend.config;
      case 'get_presets': return { presets: [], skipped: [] };
      case 'states': return [{ radio_id: 'r1', state: { state: 'running' } }];
      case 'list_devices': return { devices: [], errors: [] };
      case 'subscribe': subscribeChannel = (args.onEvent as { __channel: number }).__channel; return null;
      case 'apply_config': backend.config = args.config as Record<string, unknown>; return null;
      default: return null;
    }
  });

  const main = await d.open('main');
  const row = main.locator('[data-testid=radio][data-radio=r1]');
  await row.getByText('一号').waitFor();
  await row.locator('[data-testid=radio-dot][data-state=running]').waitFor();
  await main.waitForFunction(() => true);
  assert.notEqual(subscribeChannel, null, 'the main window subscribed to engine events');
  // A status on the subscription channel changes the main window's statuses.
  await main.evaluate((id) => (window as unknown as { __fakeChannel(i: number, m: unknown): void }).__fakeChannel(id, {
    type: 'radio_status', radio_id: 'r1', state: { state: 'error', message: '開けない' }, queue_fill: 0, dropped: 0, overflow: 0,
  }), subscribeChannel!);
  await row.locator('[data-testid=radio-dot][data-state=error]').waitFor();

  const settings = await d.open('settings');
  const label = settings.getByRole('textbox', { name: 'ラベル', exact: true });
  await label.waitFor();
  assert.equal(await label.inputValue(), '一号', "the settings window shows the main window's configuration");
  const own = d.calls.filter((c) => c.label === 'settings').map((c) => c.cmd);
  for (const cmd of ['load_config_cmd', 'get_presets', 'states', 'subscribe']) assert.ok(!own.includes(cmd), `settings did not call ${cmd}`);
  assert.ok(own.includes('list_devices'));
  const request = d.emits.findIndex((e) => e.event === 'store_sync' && e.label === 'settings' && (e.payload as { request?: boolean }).request);
  assert.ok(request >= 0, 'the settings window asked for the state');
  const answered = d.emits.slice(request).find((e) => e.event === 'store_sync' && e.label === 'main' && (e.payload as { state?: { statuses?: unknown } }).state?.statuses);
  assert.equal((answered!.payload as { state: { statuses: Record<string, { state: { state: string } }> } }).state.statuses.r1.state.state, 'error');

  await label.fill('二号');
  await screenshot(settings, 'desktop-settings');
  const before = d.emits.length;
  await settings.getByRole('button', { name: '確定して開始 →' }).click();
  await row.getByText('二号').waitFor();
  assert.equal((backend.config.radios as { label: string }[])[0].label, '二号');
  assert.ok(d.calls.some((c) => c.label === 'settings' && c.cmd === 'close_settings'));
  await main.waitForTimeout(300);
  const syncs = d.emits.slice(before).filter((e) => e.event === 'store_sync');
  const fromSettings = syncs.filter((e) => e.label === 'settings');
  assert.ok(fromSettings.some((e) => 'config' in ((e.payload as { state?: object }).state ?? {})), 'settings sent its config');
  const echoed = syncs.filter((e) => e.label === 'main' && 'config' in ((e.payload as { state?: object }).state ?? {}));
  assert.deepEqual(echoed, [], 'the main window does not send the config back');
  await screenshot(main, 'desktop-main');
});

test('the log-rows choice of the settings window reaches the lists of the main window; the fold choice is kept as 1 or 0', async () => {
  const config = {
    radios: [radio('一号')],
    output: { dir: '/tmp', write_frames: true, write_events: true, write_audio: true, iq_on_voice: false, day_boundary_hour: 3, tcp: { enabled: false, host: '127.0.0.1', port: 35263, frames: true, events: true } },
    display: { show_frames: true, waterfall_db: [-90, -30] },
  };
  let subscribeChannel: number | null = null;
  const d = await desktop(browser, host.base, (_label, cmd, args) => {
    switch (cmd) {
      case 'load_config_cmd': return config;
      case 'get_presets': return { presets: [], skipped: [] };
      case 'states': return [];
      case 'list_devices': return { devices: [], errors: [] };
      case 'subscribe': subscribeChannel = (args.onEvent as { __channel: number }).__channel; return null;
      default: return null;
    }
  });
  // Only the window event may tell the main window of the change: its storage notices are
  // held back, as in a shell whose windows do not share them.
  await d.context.addInitScript(() => {
    window.addEventListener(
      'storage',
      (e) => {
        if ((window as unknown as { __ZYR_SHELL__?: { label: string } }).__ZYR_SHELL__?.label === 'main') e.stopImmediatePropagation();
      },
      true,
    );
  });
  const main = await d.open('main');
  await main.locator('[data-testid=radio][data-radio=r1]').waitFor();
  await main.waitForFunction(() => true);
  assert.notEqual(subscribeChannel, null);
  await main.evaluate((id) => (window as unknown as { __fakeChannel(i: number, m: unknown): void }).__fakeChannel(id, {
    type: 'event', radio_id: 'r1', channel_id: 'c1',
    rec: { ts: '2025-06-01T10:00:00.000+09:00', radio: 'r1', ch: 'c1', standard: 't102-s', kind: 'call_start', summary: '発信者12', detail: {} },
  }), subscribeChannel!);
  const row = main.getByTestId('calls-panel').getByTestId('log-row').first();
  await row.waitFor();
  const rowHeight = () => row.evaluate((el) => el.getBoundingClientRect().height);
  assert.equal(await rowHeight(), 20);

  // Chromium brings one page's storage write to another on its own time, and the main window
  // reads its storage when the event comes: here the event waits until the write is there, as
  // a shell's does when its windows pass no storage notices.
  d.beforeDeliver = async (event, page) => {
    if (event !== 'local_prefs_changed' || page !== main) return;
    await waitFor('the settings window\'s write in the main window', async () => (await page.evaluate(() => localStorage.getItem('zyr.log.rows'))) === 'two', 30000);
  };
  const settings = await d.open('settings');
  await settings.getByRole('radio', { name: '2 行', exact: true }).check();
  assert.ok(d.emits.some((e) => e.label === 'settings' && e.event === 'local_prefs_changed'));
  await waitFor('two lines per row in the main window', async () => (await rowHeight()) === 40, 30000);

  await main.getByRole('button', { name: 'ツールバーを畳む' }).click();
  await main.locator('[data-testid=toolbar][data-folded=true]').waitFor();
  assert.equal(await main.evaluate(() => localStorage.getItem('zyr.toolbar.collapsed')), '1');
  await main.getByRole('button', { name: 'ツールバーを広げる' }).click();
  assert.equal(await main.evaluate(() => localStorage.getItem('zyr.toolbar.collapsed')), '0');
  await d.context.close();
});

test('the update banner sits between the toolbar and the docking area of the desktop main window, and not on a mobile shell', async () => {
  const answer = (_label: string, cmd: string) => {
    switch (cmd) {
      case 'load_config_cmd': return { radios: [radio('一号')], output: { dir: '/tmp', write_frames: true, write_events: true, write_audio: true, iq_on_voice: false, day_boundary_hour: 3, tcp: { enabled: false, host: '127.0.0.1', port: 35263, frames: true, events: true } }, display: { show_frames: true, waterfall_db: [-90, -30] } };
      case 'get_presets': return { presets: [], skipped: [] };
      case 'states': return [];
      default: return null;
    }
  };
  const offer = { from: 'settings', state: { update: { kind: 'available', version: '2.0.0', notes: '', prerelease: false } } };
  const deliver = (page: import('playwright-core').Page) =>
    page.evaluate((m) => (window as unknown as { __fakeDeliver(e: string, p: unknown): void }).__fakeDeliver('store_sync', m), offer);

  const desk = await desktop(browser, host.base, answer);
  const main = await desk.open('main');
  await main.locator('[data-testid=radio][data-radio=r1]').waitFor();
  await deliver(main);
  const banner = main.getByTestId('update-banner');
  await banner.getByText('新しいバージョン 2.0.0 があります').waitFor();
  const box = async (id: string) => (await main.getByTestId(id).boundingBox())!;
  const [toolbar, shown, dock] = [await box('toolbar'), await box('update-banner'), await box('dock')];
  assert.ok(shown.y >= toolbar.y + toolbar.height - 1, 'below the toolbar');
  assert.ok(dock.y >= shown.y + shown.height - 1, 'above the docking area');
  await desk.context.close();

  const phone = await desktop(browser, host.base, answer, {
    userAgent: 'Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36',
  });
  const mobile = await phone.open('main');
  await mobile.locator('[data-testid=radio][data-radio=r1]').waitFor();
  // The offer comes with a new label in one message: once the label shows, so would the banner.
  await mobile.evaluate(
    (m) => (window as unknown as { __fakeDeliver(e: string, p: unknown): void }).__fakeDeliver('store_sync', m),
    { from: 'settings', state: { ...offer.state, config: { ...(answer('main', 'load_config_cmd') as object), radios: [radio('二号')] } } },
  );
  await mobile.locator('[data-testid=radio][data-radio=r1]').getByText('二号').waitFor();
  assert.equal(await mobile.getByTestId('update-banner').count(), 0);
  await phone.context.close();
});
