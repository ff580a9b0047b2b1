// The settings screen in a browser against the scenario host (a real application state
// with a replayed recording), and in desktop windows with a fake shell bridge: applies
// refused and accepted, presets created, renamed, exported, imported back and deleted,
// the TCP sink block, the web console section, the update banner and the licence list.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import type { Browser, BrowserContext, BrowserContextOptions, Locator, Page, Request } from 'playwright-core';
import { desktop, launchBrowser, screenshot, startHost, startScenarioHost, type Host, type ScenarioHost, waitFor } from './harness';

let browser: Browser;
let host: ScenarioHost;
let uiHost: Host;

before(async () => {
  [browser, host, uiHost] = await Promise.all([launchBrowser(), startScenarioHost(), startHost()]);
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await uiHost?.stop();
});

interface Sent {
  name: string;
  body: Record<string, unknown>;
}

async function openSettings(
  opts: { route?: (page: Page) => Promise<void>; viewport?: { width: number; height: number } } = {},
): Promise<{ page: Page; context: BrowserContext; sent: Sent[]; errors: string[] }> {
  const context = await browser.newContext({ viewport: opts.viewport ?? { width: 1280, height: 1000 }, acceptDownloads: true });
  const page = await context.newPage();
  const sent: Sent[] = [];
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r: Request) => {
    const url = new URL(r.url());
    if (r.method() === 'POST' && url.pathname.startsWith('/api/rpc/')) {
      sent.push({ name: url.pathname.slice('/api/rpc/'.length), body: JSON.parse(r.postData() ?? 'null') });
    }
  });
  if (opts.route) await opts.route(page);
  await page.goto(`${host.base}/`);
  return { page, context, sent, errors };
}

async function toSettings(page: Page): Promise<void> {
  await page.getByRole('button', { name: '⚙ 設定' }).click();
  await page.getByRole('heading', { name: '設定', exact: true }).waitFor();
}

const sentOf = (sent: Sent[], name: string) => sent.filter((s) => s.name === name).map((s) => s.body);

/** Scrolled down just far enough to see it, the button is at the bottom of the screen: is it
 * the element under the pointer at its centre? */
const underPointer = (button: Locator) =>
  button.evaluate((b) => {
    b.scrollIntoView({ block: 'end' });
    const r = b.getBoundingClientRect();
    return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === b;
  });

/** Both buttons of the footer can be pressed, however far down the screen is scrolled. */
async function footerFree(page: Page, what: string): Promise<void> {
  for (const button of [page.getByRole('button', { name: 'キャンセル' }), page.getByRole('button', { name: /^確定して/ })]) {
    const name = await button.textContent();
    await waitFor(`${name} under the pointer ${what}`, () => underPointer(button), 30000);
  }
}

/** A preset file that is not TOML, and what the server says of it: the longest toast a user meets. */
const BROKEN_TOML = 'id = "x"\nlabel = \n';
const TOML_REFUSAL = "TOML: TOML parse error at line 2, column 9\n  |\n2 | label = \n  |         ^\nError while parsing key-value pair: expected value, saw '\\n'\n";

describe('settings screen in a browser', () => {
  test('shows Japanese text, the server update section and no update banner', async () => {
    const { page, context, errors } = await openSettings();
    await toSettings(page);
    const card = page.getByTestId('radio-card');
    assert.equal(await card.getByRole('textbox', { name: 'ラベル', exact: true }).inputValue(), '試験局');
    await page.getByText('SoapySDR', { exact: false }).first().waitFor();
    await page.getByTestId('server-update').getByText('この環境では、web console から更新できません', { exact: false }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'キャンセル' }).count(), 1);
    // The automatic update check would have run after 5 s; a browser never shows a banner.
    await page.waitForTimeout(5500);
    assert.equal(await page.getByTestId('update-banner').count(), 0);
    await screenshot(page, 'settings-browser');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a refused apply keeps the edits and shows the issues under the radio', async () => {
    const { page, context, sent } = await openSettings();
    await toSettings(page);
    const card = page.getByTestId('radio-card');
    await card.getByRole('textbox', { name: 'ラベル', exact: true }).fill('試験局（改）');
    // Moving the centre far away puts every monitored channel outside the window.
    const centre = card.getByRole('textbox', { name: '中心周波数 [MHz]' });
    await centre.fill('100');
    await page.getByRole('button', { name: /確定して/ }).click();
    await card.getByTestId('radio-issues').waitFor();
    const issues = await card.getByTestId('radio-issues').locator('li').allTextContents();
    assert.ok(issues.length >= 1, 'issues of the radio');
    assert.equal(await card.getByRole('textbox', { name: 'ラベル', exact: true }).inputValue(), '試験局（改）');
    assert.equal(await centre.inputValue(), '100');
    const applies = sentOf(sent, 'apply_config');
    assert.equal(applies.length, 1);
    assert.equal((applies[0].config as { radios: { center_hz: number }[] }).radios[0].center_hz, 100000000);
    // Pressing again resends the same working copy.
    await page.getByRole('button', { name: /確定して/ }).click();
    await waitFor('a second apply', () => sentOf(sent, 'apply_config').length === 2);
    assert.deepEqual(sentOf(sent, 'apply_config')[1], applies[0]);
    await page.getByRole('heading', { name: '設定', exact: true }).waitFor();
    await screenshot(page, 'settings-refused');
    await context.close();
  });

  test('a toast leaves the apply button free to press, at 1300 and 800 px', async () => {
    for (const width of [1300, 800]) {
      const { page, context } = await openSettings({
        viewport: { width, height: 800 },
        route: async (p) => {
          // No radio runs, and the server refuses the configuration.
          await p.route('**/api/rpc/states', (route) => route.fulfill({ json: [] }));
          await p.routeWebSocket('**/api/events', () => {});
          await p.route('**/api/rpc/apply_config', (route) => route.fulfill({ status: 422, json: [{ code: 'x', message: '受け付けられません' }] }));
        },
      });
      await page.getByRole('button', { name: '▶ 開始' }).click();
      const toast = page.getByTestId('toast').filter({ hasText: '設定の反映に失敗: 受け付けられません' });
      await toast.waitFor();
      await toSettings(page);
      const apply = page.getByRole('button', { name: '確定して開始 →' });
      await waitFor(`the apply button under the pointer at ${width} px`, () => underPointer(apply), 30000);
      assert.ok(await toast.isVisible(), 'the toast still shows');
      await screenshot(page, `settings-toast-${width}`);
      await context.close();
    }
  });

  test('at 390 × 844 the tuning dialog and the settings screen scroll only downwards, and a refused import’s long toast leaves the footer free', async () => {
    const { page, context } = await openSettings({ viewport: { width: 390, height: 844 } });
    const widths = (el: Element) => ({ scroll: el.scrollWidth, client: el.clientWidth, right: el.getBoundingClientRect().right, viewport: window.innerWidth });
    const fits = (w: ReturnType<typeof widths>) => w.scroll <= w.client && w.right <= w.viewport;

    await page.getByRole('button', { name: 'ツールバーを広げる' }).click();
    await page.getByRole('button', { name: '🎚 音質調整' }).click();
    const dialog = page.getByRole('dialog', { name: '音質調整' });
    await waitFor('the tuning settings loaded', () => dialog.getByLabel('固定ゲイン').isEnabled(), 30000);
    for (const [what, box] of [['the dialog', dialog], ['the layer under it', dialog.locator('..')]] as const) {
      const w = await box.evaluate(widths);
      assert.ok(fits(w), `${what} fits the width: ${JSON.stringify(w)}`);
    }
    await screenshot(page, 'tuning-dialog-390');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    await toSettings(page);
    await page.getByTestId('radio-card').getByLabel('プリセットのファイル').setInputFiles({ name: 'broken.toml', mimeType: 'application/toml', buffer: Buffer.from(BROKEN_TOML) });
    const toast = page.getByTestId('toast').filter({ hasText: 'プリセットを読み込めませんでした: TOML:' });
    await toast.waitFor();
    const screen = await page.getByTestId('settings-screen').evaluate(widths);
    assert.ok(fits(screen), `the settings screen fits the width: ${JSON.stringify(screen)}`);
    await footerFree(page, 'with the long toast at 390 px');
    assert.ok(await toast.isVisible(), 'the toast still shows');
    await screenshot(page, 'settings-toast-390');
    await context.close();
  });

  test('the preset editor takes the focus, keeps it inside, closes on Escape and gives it back', async () => {
    const { page, context } = await openSettings();
    await toSettings(page);
    const opener = page.getByTestId('radio-card').first().getByRole('button', { name: '新規…' });
    await opener.focus();
    await page.keyboard.press('Enter');
    const editor = page.getByRole('dialog', { name: 'プリセットを作成' });
    await editor.waitFor();
    const inEditor = () => editor.evaluate((d) => d.contains(document.activeElement));
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '表示名');
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await inEditor(), `Tab ${i + 1} stays in the dialog`);
    }
    await page.keyboard.press('Escape');
    await editor.waitFor({ state: 'detached' });
    assert.equal(await opener.evaluate((b) => b === document.activeElement), true, 'the focus is back on the button');
    // Shift+Tab from the first field goes round to the last control.
    await page.keyboard.press('Enter');
    await editor.waitFor();
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '保存');
    await page.keyboard.press('Escape');
    await editor.waitFor({ state: 'detached' });
    await context.close();
  });

  // Leaving the screen from the keyboard: the main view comes back new, with the focus where it
  // was before, not at the top of the page. The apply is accepted by the page's own answer, so
  // the host's radio goes on as it was.
  for (const [how, name] of [
    ['"キャンセル"', 'キャンセル'],
    ['an accepted apply', /^確定して/],
  ] as const) {
    test(`leaving by ${how} gives the focus back to "⚙ 設定"`, async () => {
      const { page, context, sent } = await openSettings({
        route: async (p) => {
          await p.route('**/api/rpc/apply_config', (route) => route.fulfill({ json: null }));
        },
      });
      const focused = () => page.evaluate(() => (document.activeElement === document.body ? 'the page body' : (document.activeElement?.textContent?.trim() ?? null)));
      const open = page.getByRole('button', { name: '⚙ 設定' });
      await open.focus();
      await page.keyboard.press('Enter');
      await page.getByRole('heading', { name: '設定', exact: true }).waitFor();
      await page.getByRole('button', { name }).focus();
      await page.keyboard.press('Enter');
      await open.waitFor();
      await waitFor('the focus on "⚙ 設定"', async () => (await focused()) === '⚙ 設定', 30000).catch(async (e) => {
        throw new Error(`${e.message}; it is on ${JSON.stringify(await focused())}`);
      });
      // and Tab goes on along the bar from there
      await page.keyboard.press('Tab');
      assert.match((await focused()) ?? '', /^(▶ 開始|■ 停止)$/);
      assert.equal(sentOf(sent, 'apply_config').length, how === 'an accepted apply' ? 1 : 0);
      await context.close();
    });
  }

  test('a first start has apply disabled and no cancel', async () => {
    const { page, context } = await openSettings({
      route: async (p) => {
        await p.route('**/api/rpc/load_config_cmd', async (route) => {
          const res = await route.fetch();
          const config = await res.json();
          await route.fulfill({ response: res, json: { ...config, radios: [] } });
        });
        await p.route('**/api/rpc/states', (route) => route.fulfill({ json: [] }));
        // No live statuses either: the replay of the host would count as an active radio.
        await p.routeWebSocket('**/api/events', () => {});
      },
    });
    // The main page opens the settings by itself when the configuration has no radio.
    await page.getByRole('heading', { name: '設定', exact: true }).waitFor();
    await page.getByText('無線機がありません。「＋ 無線機を追加」から始めてください。').waitFor();
    assert.equal(await page.getByRole('button', { name: '確定して開始 →' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'キャンセル' }).count(), 0);
    await page.getByRole('button', { name: '＋ 無線機を追加' }).click();
    const card = page.getByTestId('radio-card');
    assert.equal(await card.getByRole('textbox', { name: 'ラベル', exact: true }).inputValue(), '受信1');
    assert.equal(await card.getByRole('combobox', { name: 'デバイス' }).inputValue(), '__cu8');
    assert.equal(await page.getByRole('button', { name: '確定して開始 →' }).isDisabled(), false);
    await context.close();
  });

  test('the TCP sink block stores its five fields over a configuration without them', async () => {
    const dir = ((await host.rpc('load_config_cmd')) as { output: { dir: string } }).output.dir;
    const { page, context, sent } = await openSettings({
      route: async (p) => {
        await p.route('**/api/rpc/load_config_cmd', async (route) => {
          const res = await route.fetch();
          const config = await res.json();
          delete config.output.tcp;
          await route.fulfill({ response: res, json: config });
        });
      },
    });
    await toSettings(page);
    const block = page.getByTestId('tcp-sink');
    assert.equal(await block.getByRole('textbox', { name: 'TCP の送り先ホスト' }).inputValue(), '127.0.0.1');
    assert.equal(await block.getByRole('textbox', { name: 'TCP の送り先ポート' }).inputValue(), '35263');
    await block.getByRole('checkbox', { name: 'TCP で送る' }).check();
    await block.getByRole('textbox', { name: 'TCP の送り先ポート' }).fill('35300');
    await block.getByRole('checkbox', { name: '通話' }).uncheck();
    // An estimate for the one radio at the scenario's rate.
    await page.getByText(/1 分あたり約 \d+ MB/).waitFor();
    // A folder that does not exist is reported under the field when it loses focus.
    await page.getByRole('textbox', { name: '保存先フォルダ' }).fill('/nonexistent-zyr-folder');
    await page.getByRole('textbox', { name: '保存先フォルダ' }).blur();
    await page.getByRole('alert').getByText('フォルダが見つかりません').waitFor();
    await page.getByRole('textbox', { name: '保存先フォルダ' }).fill(dir);
    await page.getByRole('button', { name: /確定して/ }).click();
    await waitFor('an apply', () => sentOf(sent, 'apply_config').length === 1);
    const tcp = (sentOf(sent, 'apply_config')[0].config as { output: { tcp: unknown } }).output.tcp;
    assert.deepEqual(tcp, { enabled: true, host: '127.0.0.1', port: 35300, frames: true, events: false });
    // The host accepted it: the screen closed and the main view is back.
    await page.getByRole('button', { name: '⚙ 設定' }).waitFor();
    const stored = (await host.rpc('load_config_cmd')) as { output: { tcp: unknown } };
    assert.deepEqual(stored.output.tcp, tcp);
    // Put the sink back off for the other tests.
    await host.rpc('apply_config', { config: { ...(stored as object), output: { ...stored.output, tcp: { ...(tcp as object), enabled: false } } } });
    await context.close();
  });

  test('a preset is created, renamed, exported, imported back and deleted with its guards', async () => {
    const { page, context, sent } = await openSettings();
    const dialogs: string[] = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.accept().catch(() => {});
    });
    await toSettings(page);
    const card = page.getByTestId('radio-card').first();

    // Create: a new preset with one channel, applied to this radio.
    await card.getByRole('button', { name: '新規…' }).click();
    const editor = page.getByRole('dialog', { name: 'プリセットを作成' });
    await editor.getByRole('textbox', { name: '表示名' }).fill('Test A');
    await editor.getByRole('button', { name: '＋ 波を追加' }).click();
    await editor.getByRole('textbox', { name: '名前' }).fill('北 1');
    await editor.getByRole('textbox', { name: '周波数', exact: true }).fill('351.1');
    await editor.getByRole('combobox', { name: '方式' }).selectOption('t61-n');
    await editor.getByRole('combobox', { name: '種別' }).selectOption('control');
    await editor.getByRole('textbox', { name: 'グループ' }).fill('北');
    await editor.getByRole('button', { name: '保存' }).click();
    await editor.waitFor({ state: 'detached' });
    const saved = sentOf(sent, 'save_preset')[0] as { id: null; body: { channels: { id: string; freq_hz: number }[] } };
    assert.equal(saved.id, null);
    assert.deepEqual(saved.body.channels.map((c) => [c.id, c.freq_hz]), [['t61c_351100000', 351100000]]);
    const choice = card.getByRole('combobox', { name: 'プリセット' });
    const id = await choice.inputValue();
    assert.match(id, /^user-/);
    await card.getByText('北 1 351.1').waitFor();
    assert.equal(await card.getByRole('checkbox', { name: '北 1 351.1' }).isChecked(), true);

    // Rename: the control channel becomes a traffic channel; the radio follows the new id.
    await card.getByRole('button', { name: '編集…' }).click();
    const edit = page.getByRole('dialog', { name: 'プリセットを編集' });
    await edit.getByRole('textbox', { name: '表示名' }).fill('Test B');
    await edit.getByRole('combobox', { name: '種別' }).selectOption('traffic');
    await edit.getByRole('button', { name: '保存' }).click();
    await edit.waitFor({ state: 'detached' });
    await card.getByRole('option', { name: 'Test B' }).waitFor({ state: 'attached' });
    assert.equal(await card.getByRole('checkbox', { name: '北 1 351.1' }).isChecked(), true);

    // Export: the browser downloads the preset's text.
    const download = page.waitForEvent('download');
    await card.getByRole('button', { name: '書き出す…' }).click();
    const file = await download;
    assert.equal(file.suggestedFilename(), `${id}.toml`);
    const text = readFileSync(await file.path(), 'utf8');
    assert.match(text, /Test B/);

    // Import it back: the id exists, the question is answered yes, and it is overwritten.
    await card.getByLabel('プリセットのファイル').setInputFiles({ name: `${id}.toml`, mimeType: 'application/toml', buffer: Buffer.from(text) });
    await waitFor('the overwrite', () => sentOf(sent, 'import_preset_text').length === 2);
    assert.deepEqual(dialogs, [`同じ ID の自分用プリセット（${id}）があります。上書きしますか？`]);
    assert.deepEqual(sentOf(sent, 'import_preset_text').map((b) => b.overwrite), [false, true]);
    assert.equal(await choice.inputValue(), id);

    // Delete guard: a second radio on the same preset keeps it.
    await page.getByRole('button', { name: '＋ 無線機を追加' }).click();
    const second = page.getByTestId('radio-card').nth(1);
    await second.getByRole('combobox', { name: 'プリセット' }).selectOption(id);
    await card.getByRole('button', { name: '削除', exact: true }).nth(1).click();
    await page.getByTestId('toast').getByText('無線機「受信2」が使っているので削除できません').waitFor();
    await second.getByRole('button', { name: '削除', exact: true }).first().click();
    await page.getByTestId('radio-card').nth(1).waitFor({ state: 'detached' });

    // Delete: asked, then the radio lets go of the preset.
    await card.getByRole('button', { name: '削除', exact: true }).nth(1).click();
    await waitFor('the delete', () => sentOf(sent, 'delete_preset').length === 1);
    assert.equal(dialogs.at(-1), '自分用プリセット「Test B」を削除しますか？');
    await waitFor('the radio detached', async () => (await choice.inputValue()) === '');
    await card.getByText('プリセットを選ぶと、監視する波が出ます').waitFor();
    const list = (await host.rpc('get_presets')) as { presets: { id: string }[] };
    assert.ok(!list.presets.some((p) => p.id === id));
    await screenshot(page, 'settings-presets');
    await context.close();
  });

  test('a change made elsewhere while editing is offered, and "読み直す" takes it', async () => {
    const original = (await host.rpc('load_config_cmd')) as { radios: { label: string }[] };
    const { page, context } = await openSettings();
    try {
      await toSettings(page);
      const label = page.getByTestId('radio-card').getByRole('textbox', { name: 'ラベル', exact: true });
      // An outside change equal to the committed configuration shows nothing.
      await label.fill('編集中');
      await host.rpc('save_config_cmd', { config: original });
      await page.waitForTimeout(1000);
      assert.equal(await page.getByText('ほかの画面で設定が変わりました').count(), 0);
      const changed = structuredClone(original);
      changed.radios[0].label = '外で変えた';
      await host.rpc('save_config_cmd', { config: changed });
      const banner = page.getByRole('alert').filter({ hasText: 'ほかの画面で設定が変わりました' });
      await banner.waitFor();
      assert.equal(await label.inputValue(), '編集中', 'the edits stay until the user rereads');
      await banner.getByRole('button', { name: '読み直す' }).click();
      await banner.waitFor({ state: 'detached' });
      assert.equal(await label.inputValue(), '外で変えた');
      // Clean again: a further outside change replaces the working copy silently.
      await host.rpc('save_config_cmd', { config: original });
      await waitFor('the clean screen to follow', async () => (await label.inputValue()) === '試験局');
      assert.equal(await page.getByText('ほかの画面で設定が変わりました').count(), 0);
    } finally {
      await host.rpc('save_config_cmd', { config: original });
      await context.close();
    }
  });

  test('an unplugged device shows as not connected', async () => {
    const original = await host.rpc('load_config_cmd');
    const config = structuredClone(original) as { radios: Record<string, unknown>[] };
    config.radios.push({
      id: 'r2', label: '二号', device: { type: 'rtl_sdr', serial: 'gone01' }, center_hz: 399243750, sample_rate: 1024000,
      gain: { type: 'rtl_sdr', gain: { mode: 'auto' }, bias_t: false, direct_sampling: false }, ppm: 0, preset: 'demo', monitored: [],
    });
    await host.rpc('save_config_cmd', { config });
    try {
      const { page, context } = await openSettings();
      await toSettings(page);
      const card = page.locator('[data-radio-id=r2]');
      await card.getByText('未接続', { exact: true }).waitFor();
      const device = card.getByRole('combobox', { name: 'デバイス' });
      assert.equal(await device.inputValue(), '__absent');
      assert.equal((await device.locator('option').first().textContent())?.trim(), 'rtlsdr:gone01（未接続）');
      assert.equal(await page.locator('[data-radio-id=r1]').getByText('接続中', { exact: true }).count(), 1);
      await context.close();
    } finally {
      await host.rpc('save_config_cmd', { config: original });
    }
  });
});

describe('settings window on the desktop', () => {
  const webStatus = (over: Record<string, unknown> = {}) => ({ enabled: false, port: 8080, hosts: ['127.0.0.1'], url: null, error: null, auth_user: null, ...over });

  const radio = (id: string, label: string) => ({
    id, label, device: { type: 'rtl_sdr', serial: id }, center_hz: 399243750, sample_rate: 1024000,
    gain: { type: 'rtl_sdr', gain: { mode: 'auto' }, bias_t: false, direct_sampling: false }, ppm: 0, preset: null, monitored: [],
  });

  /** The main and the settings window over these radios, no radio running; the shell answers
   * the other commands by `more`. The settings window takes its configuration from the main one. */
  async function settingsWindow(radios: ReturnType<typeof radio>[], more: (cmd: string) => unknown, options: BrowserContextOptions) {
    const config = {
      radios,
      output: { dir: '/tmp', write_frames: true, write_events: true, write_audio: true, iq_on_voice: false, day_boundary_hour: 3, tcp: { enabled: false, host: '127.0.0.1', port: 35263, frames: true, events: true } },
      display: { show_frames: true, waterfall_db: [-90, -30] },
    };
    const d = await desktop(browser, uiHost.base, (_l, cmd) => {
      switch (cmd) {
        case 'load_config_cmd': return config;
        case 'get_presets': return { presets: [], skipped: [] };
        case 'states': return [];
        case 'list_devices': return { devices: [], errors: [] };
        default: return more(cmd);
      }
    }, options);
    await d.open('main');
    return { d, page: await d.open('settings') };
  }

  test('the web console section', async () => {
    let release: (() => void) | null = null;
    let status = webStatus();
    const d = await desktop(browser, uiHost.base, (_label, cmd, args) => {
      switch (cmd) {
        case 'web_console':
          return status;
        case 'set_web_console':
          status = webStatus({ enabled: args.enabled, port: args.port, url: args.enabled ? `http://127.0.0.1:${args.port}/` : null });
          if (args.port === 8181 && !args.enabled) return new Promise((ok) => (release = () => ok(status)));
          return status;
        case 'list_devices':
          return { devices: [], errors: [] };
        case 'get_presets':
          return { presets: [], skipped: [] };
        default:
          return null;
      }
    });
    const page = await d.open('settings');
    const section = page.getByTestId('web-console');
    await section.waitFor();
    const notes = await section.getByTestId('web-notes').textContent();
    assert.match(notes!, /開けるのは、この PC の中からだけです/);
    assert.match(notes!, /HTTP は暗号化されません/);
    assert.match(notes!, /パスワードなどの保護はありません/);

    // Port 80 is refused in the page and nothing is sent.
    const port = section.getByRole('textbox', { name: 'ポート' });
    await port.fill('80');
    await section.getByRole('checkbox', { name: 'ブラウザからの操作を有効にする' }).click();
    await section.getByRole('alert').getByText('ポートは 1024〜65535 の範囲で指定してください').waitFor();
    assert.equal(d.calls.filter((c) => c.cmd === 'set_web_console').length, 0);
    assert.equal(await section.getByRole('checkbox').isChecked(), false);

    // A tick while a port change runs is shown at once and sent after it with the new port.
    await port.fill('8181');
    await port.press('Enter');
    await waitFor('the port change', () => d.calls.filter((c) => c.cmd === 'set_web_console').length === 1);
    await section.getByRole('checkbox', { name: 'ブラウザからの操作を有効にする' }).click();
    assert.equal(await section.getByRole('checkbox').isChecked(), true);
    assert.equal(d.calls.filter((c) => c.cmd === 'set_web_console').length, 1);
    release!();
    await waitFor('the pending toggle', () => d.calls.filter((c) => c.cmd === 'set_web_console').length === 2);
    const sets = d.calls.filter((c) => c.cmd === 'set_web_console').map((c) => [c.args.enabled, c.args.port]);
    assert.deepEqual(sets, [[false, 8181], [true, 8181]]);
    await section.getByText('http://127.0.0.1:8181/').waitFor();

    // The same hosts with other spacing send nothing; a colon in the user name is refused.
    const hosts = section.getByRole('combobox', { name: '待ち受けるホスト' });
    await hosts.fill('127.0.0.1 ,');
    await hosts.press('Enter');
    await section.getByRole('textbox', { name: 'ユーザー名' }).fill('a:b');
    await section.getByRole('button', { name: '認証を保存' }).click();
    await section.getByRole('alert').getByText('ユーザー名に : は使えません').waitFor();
    assert.equal(d.calls.filter((c) => c.cmd === 'set_web_console').length, 2);
    await screenshot(page, 'settings-desktop-web');
    await d.context.close();
  });

  test('a refused import’s long toast leaves the footer free at 390, 800 and 1300 px', async () => {
    for (const width of [390, 800, 1300]) {
      const { d, page } = await settingsWindow([radio('r1', '一号')], (cmd) => {
        if (cmd === 'pick_preset_file') return '/data/broken.toml';
        if (cmd === 'import_preset') throw new Error(TOML_REFUSAL);
        return null;
      }, { viewport: { width, height: 844 } });
      await page.getByTestId('radio-card').getByRole('button', { name: '読み込む…' }).click();
      const toast = page.getByTestId('toast').filter({ hasText: 'プリセットを読み込めませんでした: TOML:' });
      await toast.waitFor();
      await footerFree(page, `of the settings window at ${width} px`);
      assert.ok(await toast.isVisible(), 'the toast still shows');
      await screenshot(page, `settings-window-toast-${width}`);
      await d.context.close();
    }
  });

  function updateDesktop(opts: { prerelease: boolean }) {
    let install: { resolve: (v: unknown) => void; reject: (e: Error) => void } | null = null;
    return {
      get install() {
        return install;
      },
      answer: (_label: string, cmd: string, args: Record<string, unknown>): unknown => {
        switch (cmd) {
          case 'app_version':
            return '1.9.9';
          case 'updater_configured':
            return true;
          case 'update_settings':
            return { beta: opts.prerelease, current_prerelease: opts.prerelease, configured: true };
          case 'update_check':
            return args.mode === 'stable' ? { version: '1.9.0', notes: '', prerelease: false } : { version: '2.0.0', notes: '変更点', prerelease: false };
          case 'update_install':
            return new Promise((resolve, reject) => (install = { resolve, reject }));
          case 'list_devices':
            return { devices: [], errors: [] };
          default:
            return null;
        }
      },
    };
  }

  test('the update banner follows the install progress from the channel', async () => {
    const fake = updateDesktop({ prerelease: false });
    const d = await desktop(browser, uiHost.base, fake.answer);
    const page = await d.open('settings');
    await page.getByTestId('version-row').getByText('バージョン 1.9.9').waitFor();
    await page.getByRole('button', { name: '更新を確認' }).click();
    const banner = page.getByTestId('update-banner');
    await banner.getByText('新しいバージョン 2.0.0 があります').waitFor();
    await banner.getByRole('button', { name: '更新して再起動' }).click();
    await waitFor('the install call', () => fake.install !== null);
    const calls = d.calls.map((c) => c.cmd);
    assert.ok(calls.indexOf('stop_all') < calls.indexOf('update_install'), 'radios stop before the install');
    const installCall = d.calls.find((c) => c.cmd === 'update_install')!;
    assert.equal(installCall.args.mode, 'normal');
    const channel = (installCall.args.onEvent as { __channel: number }).__channel;
    const send = (m: unknown) => page.evaluate(([id, msg]) => (window as unknown as { __fakeChannel(i: number, m: unknown): void }).__fakeChannel(id as number, msg), [channel, m] as const);
    await banner.getByText('バージョン 2.0.0 をダウンロード中…').waitFor();
    assert.equal(await banner.getByTestId('update-progress').locator('.animate-pulse').count(), 1, 'no total yet: a pulsing bar');
    await send({ event: 'started', total: 1000 });
    await send({ event: 'progress', chunk: 250 });
    await banner.getByText('バージョン 2.0.0 をダウンロード中… 25%').waitFor();
    await screenshot(page, 'settings-update-progress');
    await send({ event: 'finished' });
    await banner.getByText('バージョン 2.0.0 を適用しています。まもなく再起動します…').waitFor();
    fake.install!.reject(new Error('署名が合いません'));
    await banner.getByText(/バージョン 2\.0\.0 への更新に失敗しました: .*署名が合いません/).waitFor();
    await banner.getByRole('button', { name: '閉じる' }).click();
    await banner.waitFor({ state: 'detached' });
    await d.context.close();
  });

  test('retry after a failed return to stable retries the return', async () => {
    const fake = updateDesktop({ prerelease: true });
    const d = await desktop(browser, uiHost.base, fake.answer);
    const page = await d.open('settings');
    const row = page.getByTestId('version-row');
    await row.getByText('ベータ', { exact: true }).waitFor();
    await row.getByRole('button', { name: '正式版に戻す' }).click();
    await row.getByText('正式版 1.9.0 に戻します。受信を止めて再起動します。設定が初期値に戻ることがあります。').waitFor();
    await row.getByRole('button', { name: '戻す', exact: true }).click();
    await waitFor('the install call', () => fake.install !== null);
    fake.install!.reject(new Error('つながりません'));
    const banner = page.getByTestId('update-banner');
    await banner.getByText(/正式版 1\.9\.0 へ戻せませんでした: .*つながりません/).waitFor();
    await banner.getByRole('button', { name: '再試行' }).click();
    await waitFor('the second install', () => d.calls.filter((c) => c.cmd === 'update_install').length === 2);
    assert.deepEqual(d.calls.filter((c) => c.cmd === 'update_install').map((c) => c.args.mode), ['stable', 'stable']);
    await banner.getByText('正式版 1.9.0 をダウンロード中…').waitFor();
    await d.context.close();
  });

  test('a file dropped on a radio card becomes its replay; a drag that leaves changes nothing', async () => {
    const settingsWith = async (radios: ReturnType<typeof radio>[]) => {
      // Physical pixels are twice the page's here: the shell's positions are halved.
      const { d, page } = await settingsWindow(radios, () => null, { deviceScaleFactor: 2 });
      await page.locator(`[data-radio-id=${radios[0].id}]`).waitFor();
      await page.waitForFunction(() => typeof (window as unknown as { __fakeDrag?: unknown }).__fakeDrag === 'function');
      const drag = (kind: string, at: { x: number; y: number }, paths?: string[]) =>
        page.evaluate((ev) => (window as unknown as { __fakeDrag(e: unknown): void }).__fakeDrag(ev), { kind, x: at.x * 2, y: at.y * 2, paths });
      const centreOf = async (id: string) => {
        const box = (await page.locator(`[data-radio-id=${id}]`).boundingBox())!;
        return { x: box.x + 20, y: box.y + 20 };
      };
      const cu8Of = (id: string) => page.locator(`[data-radio-id=${id}]`).getByRole('textbox', { name: 'cu8 ファイル' });
      const highlighted = (id: string) => page.evaluate((r) => document.querySelector(`[data-radio-id=${r}]`)!.className.includes('border-amber-400'), id);
      return { d, page, drag, centreOf, cu8Of, highlighted };
    };

    const two = await settingsWith([radio('a1', '一号'), radio('a2', '二号')]);
    const second = await two.centreOf('a2');
    await two.drag('enter', second);
    await two.drag('over', second);
    await two.page.waitForFunction(() => document.querySelector('[data-radio-id=a2]')!.className.includes('border-amber-400'));
    await two.drag('leave', { x: 0, y: 0 });
    await two.page.waitForFunction(() => !document.querySelector('[data-radio-id=a2]')!.className.includes('border-amber-400'));
    assert.equal(await two.cu8Of('a2').count(), 0, 'a drag that left dropped nothing');
    await two.drag('enter', second);
    await two.drag('leave', { x: 0, y: 0 });
    await two.drag('drop', second, ['/data/rec 1.cu8', '/data/other.cu8']);
    assert.equal(await two.cu8Of('a2').inputValue(), '/data/rec 1.cu8');
    assert.equal(await two.highlighted('a2'), false);
    assert.equal(await two.cu8Of('a1').count(), 0);
    assert.equal(await two.page.locator('[data-radio-id=a2]').getByRole('combobox', { name: 'デバイス' }).inputValue(), '__cu8');
    // Outside every card with two radios, a drop goes nowhere.
    await two.drag('drop', { x: 2, y: 2 }, ['/data/x.cu8']);
    assert.equal(await two.cu8Of('a1').count(), 0);
    assert.equal(await two.cu8Of('a2').inputValue(), '/data/rec 1.cu8');
    assert.equal(await two.page.getByRole('button', { name: 'キャンセル' }).count(), 1);
    await two.d.context.close();

    // With one radio, a drop outside its card goes to it.
    const one = await settingsWith([radio('b1', '一号')]);
    await one.drag('enter', { x: 2, y: 2 });
    await one.drag('drop', { x: 2, y: 2 }, ['/data/only.cu8']);
    assert.equal(await one.cu8Of('b1').inputValue(), '/data/only.cu8');
    await one.d.context.close();
  });

  test('the licence list is loaded only when its dialog opens', async () => {
    const d = await desktop(browser, uiHost.base, (_l, cmd) => (cmd === 'list_devices' ? { devices: [], errors: [] } : null));
    const requested: string[] = [];
    d.context.on('request', (r) => requested.push(new URL(r.url()).pathname));
    const page = await d.open('settings');
    await page.getByTestId('version-row').waitFor();
    await page.waitForTimeout(500);
    assert.ok(!requested.some((p) => p.includes('licences')), 'not loaded with the page');
    const opener = page.getByRole('button', { name: 'オープンソースライセンス' });
    await opener.click();
    const dialog = page.getByRole('dialog', { name: 'オープンソースライセンス' });
    await dialog.getByText('このアプリは次のソフトウェアを含みます。', { exact: false }).waitFor();
    assert.equal(await dialog.evaluate((d) => d === document.activeElement), true, 'the dialog takes the focus');
    assert.ok(requested.some((p) => /\/assets\/licences-.*\.js$/.test(p)), 'loaded on opening');
    await dialog.getByText(/依存しているソフトウェア（\d+）/).waitFor();
    assert.equal(await dialog.locator('pre').count(), 0, 'no texts on the page while rows are closed');
    await dialog.locator('summary', { hasText: 'react-dom' }).click();
    await dialog.locator('pre').first().waitFor();
    await screenshot(page, 'settings-licences');
    for (let i = 0; i < 5; i++) await page.keyboard.press('Shift+Tab');
    assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true, 'Shift+Tab stays in the dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await opener.evaluate((b) => b === document.activeElement), true, 'the focus is back on its button');
    await d.context.close();
  });
});
