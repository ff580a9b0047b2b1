// The main view against a generated recording replayed through the real engine: the
// waterfall, the radios panel and its replay controls, the channel table, the live lists,
// the detail panel, the panel menu, and the touch layout, collapse and tab gestures.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import type { Browser, BrowserContext, CDPSession, Locator, Page, Request } from 'playwright-core';
import { launchBrowser, screenshot, startScenarioHost, type ScenarioHost, waitFor, waterfallProbe } from './harness';

let browser: Browser;
let host: ScenarioHost;


before(async () => {
  [browser, host] = await Promise.all([launchBrowser(), startScenarioHost()]);
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

/** Plays the recording from its start at normal speed. */
async function playFromStart(): Promise<void> {
  await host.rpc('cu8_control', { radioId: 'r1', command: { type: 'pause' } });
  await host.rpc('cu8_control', { radioId: 'r1', command: { type: 'speed', speed: 1 } });
  await host.rpc('cu8_control', { radioId: 'r1', command: { type: 'seek', samples: 0 } });
  await host.rpc('cu8_control', { radioId: 'r1', command: { type: 'resume' } });
}

interface Sent {
  name: string;
  body: unknown;
}

async function openMain(viewport = { width: 1400, height: 900 }): Promise<{ page: Page; context: BrowserContext; sent: Sent[]; errors: string[] }> {
  const context = await browser.newContext({ viewport });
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
  await page.goto(`${host.base}/`);
  await page.getByTestId('radio').getByText('試験局').waitFor();
  await page.getByTestId('channel-row').first().waitFor();
  return { page, context, sent, errors };
}

const sentOf = (sent: Sent[], name: string) => sent.filter((s) => s.name === name).map((s) => s.body);

interface FocusSeen {
  name: string;
  /** The contrast of the focus indicator with what lies behind it; null without an indicator. */
  ratio: number | null;
  /** Reached before in this round: Tab has gone all the way round. */
  again: boolean;
}

/** In the page: the focused element's focus indicator (its outline, else a box-shadow ring,
 * else an outline or ring of a pseudo-element laid over it) and its contrast, as WCAG reckons
 * it, with the background behind: the element's own for an indicator drawn inside it, else
 * its ancestors', translucent layers composed. */
const focusProbe = (): FocusSeen | null => {
  const el = document.activeElement as (HTMLElement & { __zyrSeen?: true }) | null;
  if (!el || el === document.body) return null;
  const again = el.__zyrSeen === true;
  el.__zyrSeen = true;
  const label = el.getAttribute('aria-label') ?? (el as HTMLInputElement).labels?.[0]?.textContent ?? el.textContent ?? '';
  const name = label.trim().slice(0, 30) || `${el.tagName} ${el.className}`;
  // Any computed colour (rgb, lab, oklch …) as sRGB bytes and alpha, through a canvas.
  const ctx = document.createElement('canvas').getContext('2d', { willReadFrequently: true })!;
  const rgba = (css: string): number[] => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = css;
    ctx.fillRect(0, 0, 1, 1);
    const d = ctx.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2], d[3] / 255];
  };
  const over = (top: number[], below: number[]) => below.map((v, i) => (i < 3 ? v * (1 - top[3]) + top[i] * top[3] : 1));
  const ringOf = (s: CSSStyleDeclaration, inside: boolean): { colour: number[]; inset: boolean } | null => {
    if (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0 && rgba(s.outlineColor)[3] > 0) {
      return { colour: rgba(s.outlineColor), inset: inside || parseFloat(s.outlineOffset) < 0 };
    }
    for (const shadow of s.boxShadow.split(/,(?![^(]*\))/)) {
      const m = /^\s*(.*\))\s+(-?[\d.]+)px\s+(-?[\d.]+)px\s+([\d.]+)px\s+(-?[\d.]+)px(\s+inset)?\s*$/.exec(shadow);
      if (m && Number(m[5]) > 0 && rgba(m[1])[3] > 0) return { colour: rgba(m[1]), inset: inside || m[6] !== undefined };
    }
    return null;
  };
  const pseudo = (which: string) => {
    const s = getComputedStyle(el, which);
    return s.content === 'none' ? null : ringOf(s, true);
  };
  const ring = ringOf(getComputedStyle(el), false) ?? pseudo('::after') ?? pseudo('::before');
  if (!ring) return { name, ratio: null, again };
  const layers: number[][] = [];
  for (let e: Element | null = ring.inset ? el : el.parentElement; e; e = e.parentElement) {
    const c = rgba(getComputedStyle(e).backgroundColor);
    if (c[3] === 0) continue;
    layers.unshift(c);
    if (c[3] === 1) break;
  }
  const background = layers.reduce((below, top) => over(top, below), [255, 255, 255, 1]);
  const luminance = (c: number[]) => {
    const [r, g, b] = c.slice(0, 3).map((v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [a, b] = [luminance(over(ring.colour, background)), luminance(background)];
  return { name, ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05), again };
};

/** Presses Tab until the focus has gone round (or left the page); every control reached must
 * show its focus at 3:1 or more. Returns the names of the controls reached. */
async function tabRound(page: Page, where: string): Promise<string[]> {
  const reached: string[] = [];
  const faint: string[] = [];
  for (let i = 0; i < 300; i++) {
    await page.keyboard.press('Tab');
    const seen = await page.evaluate(focusProbe);
    if (seen === null ? reached.length > 0 : seen.again) break;
    if (seen === null) continue;
    reached.push(seen.name);
    if (seen.ratio === null || seen.ratio < 3) faint.push(`${seen.name}: ${seen.ratio === null ? 'no indicator' : seen.ratio.toFixed(2)}`);
  }
  assert.deepEqual(faint, [], `focus indicators below 3:1 in ${where}`);
  return reached;
}

describe('live view of a replay', () => {
  test('the waterfall shows bumps at the channels of the recording', async () => {
    const { page, context, errors } = await openMain();
    await playFromStart();
    // Every recorded channel is a carrier or carries calls within the first seconds.
    await waitFor('a settled colour range', async () => (await page.getByTestId('wf-range').textContent())?.includes('−90') === false);
    // As many lines as the engine sends on this machine: the bumps show once enough have come.
    const bumps = async () => {
      const probe = await page.evaluate(waterfallProbe);
      const byId = Object.fromEntries(probe.markers.map((m) => [m.id, m.level]));
      return ['t61-ctl', 'dcr-1', 'dcr-2'].map((id) => ({ id, level: byId[id], floor: probe.median }));
    };
    const bumped = (b: { level: number | undefined; floor: number }) => b.level !== undefined && b.level > b.floor * 1.5 + 30;
    await waitFor('bumps at the channels', async () => (await bumps()).every(bumped)).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await bumps())}`);
    });
    await screenshot(page, 'waterfall-live');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the radios panel shows the replay and its controls send the exact cu8_control bodies', async () => {
    await playFromStart();
    const { page, context, sent } = await openMain();
    const radio = page.getByTestId('radio');
    await radio.locator('[data-testid=radio-dot][data-state=running]').waitFor();
    assert.match((await radio.getByTestId('radio-tuning').textContent()) ?? '', /^cu8 scenario\.cu8 · 351\.0 MHz · 2\.048 Msps · — · ppm 0$/);
    await radio.getByText('NEXCO').first().waitFor();
    const position = radio.getByTestId('replay-position');
    const advanced = () =>
      waitFor('the position to advance', async () => {
        const m = /^0:(\d\d) \/ 0:24$/.exec((await position.textContent()) ?? '');
        return m !== null && Number(m[1]) >= 2;
      });
    await advanced();
    await waitFor('the reception rate', async () => /受信率 \d+%/.test((await radio.getByTestId('radio-figures').textContent()) ?? ''));
    assert.match((await radio.getByTestId('replay-clock').textContent()) ?? '', /^2025-06-01 \d\d:\d\d:\d\d$/);

    // The buttons on a replay that plays near its start, however long the page took so far, and
    // the speed and the position changed while it is paused: nothing depends on how fast the
    // position moves.
    const replay = (command: Record<string, unknown>) => host.rpc('cu8_control', { radioId: 'r1', command });
    await replay({ type: 'pause' });
    await replay({ type: 'seek', samples: 0 });
    await waitFor('the replay back at its start', async () => (await position.textContent())?.startsWith('0:00 /') === true);
    await replay({ type: 'resume' });
    await advanced();
    await radio.getByRole('button', { name: '一時停止' }).click();
    await radio.getByRole('button', { name: '再生', exact: true }).waitFor();
    await radio.getByLabel('再生の速さ').selectOption('2');
    const slider = radio.getByLabel('再生位置');
    await slider.focus();
    await slider.press('Home');
    await waitFor('the seek to show', async () => (await position.textContent())?.startsWith('0:00 /') === true);
    await radio.getByRole('button', { name: '再生', exact: true }).click();
    await radio.getByRole('button', { name: '一時停止' }).waitFor();
    assert.deepEqual(sentOf(sent, 'cu8_control'), [
      { radioId: 'r1', command: { type: 'pause' } },
      { radioId: 'r1', command: { type: 'speed', speed: 2 } },
      { radioId: 'r1', command: { type: 'seek', samples: 0 } },
      { radioId: 'r1', command: { type: 'resume' } },
    ]);
    await radio.getByLabel('再生の速さ').selectOption('1');
    assert.deepEqual(sentOf(sent, 'cu8_control').at(-1), { radioId: 'r1', command: { type: 'speed', speed: 1 } });
    await context.close();
  });

  test('the channel table lights up with activity; a click starts and stops monitoring', async () => {
    const { page, context, sent } = await openMain();
    await playFromStart();
    const row = (id: string) => page.locator(`[data-testid=channel-row][data-channel="${id}"]`);
    await waitFor('activity on dcr-1', async () => (await row('dcr-1').getAttribute('data-active')) === 'true');
    assert.equal(await row('t61-tr2').getAttribute('data-monitored'), 'false');
    assert.equal(await row('t61-tr2').locator('td').nth(4).textContent(), '—');
    await waitFor('frames counted on t61-tr1', async () => Number((await row('t61-tr1').getByTestId('frames').textContent())?.replace(/,/g, '')) > 0);
    assert.equal(await row('t61-ctl').locator('td').nth(9).textContent(), '', 'no call count on a control channel');

    await row('t61-tr2').click();
    await waitFor('t61-tr2 monitored', async () => (await row('t61-tr2').getAttribute('data-monitored')) === 'true');
    assert.deepEqual(sentOf(sent, 'apply_patch'), [{ radioId: 'r1', monitored: ['t61-ctl', 't61-tr1', 'dcr-1', 'dcr-2', 't61-tr2'], gain: null }]);
    assert.equal(await row('t61-tr2').locator('td').nth(4).textContent(), '試験局');
    // Its calls come again from the start of the recording, however far the replay had got.
    await playFromStart();
    await waitFor('frames from the newly monitored channel', async () => Number((await row('t61-tr2').getByTestId('frames').textContent())?.replace(/,/g, '')) > 0, 60000);

    await row('t61-tr2').click();
    await waitFor('t61-tr2 no longer monitored', async () => (await row('t61-tr2').getAttribute('data-monitored')) === 'false');
    assert.deepEqual(sentOf(sent, 'apply_patch').at(-1), { radioId: 'r1', monitored: ['t61-ctl', 't61-tr1', 'dcr-1', 'dcr-2'], gain: null });

    // A waterfall marker switches monitoring too.
    await page.locator('[data-testid=wf-marker][data-channel="dcr-2"]').click();
    await waitFor('dcr-2 unmonitored from its marker', async () => (await row('dcr-2').getAttribute('data-monitored')) === 'false');
    assert.deepEqual(sentOf(sent, 'apply_patch').at(-1), { radioId: 'r1', monitored: ['t61-ctl', 't61-tr1', 'dcr-1'], gain: null });
    await page.getByRole('button', { name: '全体' }).click();
    await page.locator('[data-testid=wf-marker][data-channel="dcr-2"]').click();
    await waitFor('dcr-2 monitored again', async () => (await row('dcr-2').getAttribute('data-monitored')) === 'true');
    await context.close();
  });

  test('calls and frames appear as the recording plays, and the detail panel shows the selected call', async () => {
    // The page first: the recording's 24 s are left for the checks, not spent on loading it.
    const { page, context, errors } = await openMain();
    await playFromStart();
    const calls = page.getByTestId('calls-panel');
    const frames = page.getByTestId('frames-panel');
    const count = async (panel: typeof calls) => Number((await panel.getByTestId('row-count').textContent())?.replace(/[^0-9]/g, ''));
    await waitFor('frames', async () => (await count(frames)) > 20);
    await waitFor('the unit name of 移動12', async () => (await calls.getByText('移動12').count()) > 0);
    await calls.getByText(/宛先200/).first().waitFor({ timeout: 40000 });
    const before = await count(frames);
    await waitFor('more frames as the replay goes on', async () => (await count(frames)) > before);
    assert.match((await frames.getByTestId('log-row').first().textContent()) ?? '', /^\d\d:\d\d:\d\d (NEXCO|簡易無線) /);

    // Rows move down as new ones arrive; the display pause holds the list still under the pointer.
    await page.getByRole('checkbox', { name: '表示を一時停止' }).check();
    await calls.getByTestId('log-row').filter({ hasText: '宛先200' }).first().click();
    const detail = page.getByTestId('detail-panel');
    await detail.waitFor();
    assert.match((await detail.getByTestId('detail-head').textContent()) ?? '', /^簡易無線 1ch \d\d:\d\d:\d\d\.\d{3} call_start — /);
    await detail.getByText('発信者').waitFor();
    await detail.getByText('宛先', { exact: true }).waitFor();
    assert.equal(await calls.locator('[data-testid=log-row][aria-selected=true]').count(), 1);
    // Escape with the kind filter open closes the filter only; the next one clears the selection.
    await calls.getByRole('button', { name: /種別/ }).click();
    await page.locator('[aria-haspopup][aria-expanded=true]').waitFor();
    await page.keyboard.press('Escape');
    await waitFor('the filter closed', async () => (await page.locator('[aria-haspopup][aria-expanded=true]').count()) === 0, 30000);
    assert.equal(await detail.getByTestId('detail-head').count(), 1, 'the selection stays');
    await page.keyboard.press('Escape');
    await page.getByText('通話の行を選ぶと、ここに詳細が出ます').waitFor();
    await page.getByRole('checkbox', { name: '表示を一時停止' }).uncheck();
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the channel table and the calls list work from the keyboard alone', async () => {
    await playFromStart();
    const { page, context, sent } = await openMain();
    const calls = page.getByTestId('calls-panel');
    await calls.getByTestId('log-row').nth(3).waitFor({ timeout: 40000 });
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        return {
          channel: el?.closest<HTMLElement>('[data-testid=channel-row]')?.dataset.channel ?? null,
          inCalls: !!el?.closest('[data-testid=calls-panel] [role=grid]'),
          row: el?.closest<HTMLElement>('[data-testid=log-row]')?.dataset.index ?? null,
          label: el?.getAttribute('aria-label') ?? null,
        };
      });
    const tabUntil = async (what: string, reached: () => Promise<boolean>) => {
      for (let i = 0; i < 150; i++) {
        if (await reached()) return;
        await page.keyboard.press('Tab');
      }
      assert.fail(`Tab never reached ${what}`);
    };

    // One Tab stop for the whole table; the arrows move, Space and Enter switch monitoring.
    await tabUntil('the channel table', async () => (await focused()).channel !== null);
    assert.equal((await focused()).channel, 't61-ctl');
    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowDown');
    assert.equal((await focused()).channel, 't61-tr2');
    const row = page.locator('[data-testid=channel-row][data-channel="t61-tr2"]');
    await page.keyboard.press('Space');
    await waitFor('t61-tr2 monitored', async () => (await row.getAttribute('data-monitored')) === 'true');
    assert.equal(await row.getAttribute('aria-selected'), 'true');
    await page.keyboard.press('Enter');
    await waitFor('t61-tr2 no longer monitored', async () => (await row.getAttribute('data-monitored')) === 'false');
    assert.deepEqual(sentOf(sent, 'apply_patch').map((b) => (b as { monitored: string[] }).monitored.includes('t61-tr2')), [true, false]);
    await page.keyboard.press('End');
    assert.equal((await focused()).channel, 'dcr-3');
    await page.keyboard.press('Home');
    assert.equal((await focused()).channel, 't61-ctl');

    // The lists hold still while the display is paused.
    await page.getByRole('checkbox', { name: '表示を一時停止' }).focus();
    await page.keyboard.press('Space');
    await tabUntil('the calls list', async () => (await focused()).inCalls);
    assert.equal((await focused()).row, '0');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal((await focused()).row, '2');
    await page.keyboard.press('Enter');
    const picked = calls.locator('[data-testid=log-row][data-index="2"]');
    await waitFor('the row selected', async () => (await picked.getAttribute('aria-selected')) === 'true');
    await page.getByTestId('detail-head').waitFor();
    // To the row's delete button and back; the button removes that row alone.
    const count = async () => Number((await calls.getByTestId('row-count').textContent())?.replace(/[^0-9]/g, ''));
    const before = await count();
    const third = await calls.locator('[data-testid=log-row][data-index="3"]').textContent();
    await page.keyboard.press('ArrowRight');
    assert.equal((await focused()).label, 'この行を削除');
    await page.keyboard.press('Enter');
    await waitFor('one row fewer', async () => (await count()) === before - 1);
    assert.deepEqual(await focused(), { channel: null, inCalls: true, row: '2', label: 'この行を削除' });
    assert.equal(await calls.locator('[data-testid=log-row][data-index="2"]').textContent(), third, 'the next row moved up under the keyboard');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('Control+Home');
    assert.equal((await focused()).row, '0');
    await page.getByRole('checkbox', { name: '表示を一時停止' }).uncheck();
    await context.close();
  });

  test('the group labels of the waterfall never overlap, at any zoom', async () => {
    const { page, context } = await openMain();
    const row = (id: string) => page.locator(`[data-testid=channel-row][data-channel="${id}"]`);
    // Every channel monitored: the groups at 351.39 and 351.61 MHz both get labels.
    const added: string[] = [];
    for (const id of ['t61-tr2', 'dcr-3']) {
      if ((await row(id).getAttribute('data-monitored')) === 'true') continue;
      await row(id).click();
      await waitFor(`${id} monitored`, async () => (await row(id).getAttribute('data-monitored')) === 'true');
      added.push(id);
    }
    try {
      await page.getByRole('button', { name: '全体' }).click();
      const labels = () =>
        page.evaluate(() =>
          [...document.querySelectorAll('[data-testid=wf-group-label]')]
            .map((e) => ({ text: e.textContent ?? '', left: e.getBoundingClientRect().left, right: e.getBoundingClientRect().right }))
            .sort((a, b) => a.left - b.left),
        );
      const overlapping = (ls: { text: string; left: number; right: number }[]) =>
        ls.flatMap((l, i) => (i > 0 && l.left < ls[i - 1].right ? [`${ls[i - 1].text} / ${l.text}`] : []));
      await waitFor('labels of the whole window', async () => (await labels()).length >= 4);
      assert.deepEqual(overlapping(await labels()), [], 'the whole window');
      const box = (await page.getByTestId('wf-box').boundingBox())!;
      await page.mouse.move(box.x + box.width * 0.72, box.y + box.height / 2);
      const view = page.getByTestId('wf-view');
      for (let step = 0; step < 6; step++) {
        const before = await view.textContent();
        await page.mouse.wheel(0, -120);
        await waitFor('the zoom', async () => (await view.textContent()) !== before);
        assert.deepEqual(overlapping(await labels()), [], `zoomed to ${await view.textContent()}`);
      }
      await screenshot(page, 'waterfall-labels');
    } finally {
      for (const id of added) {
        await row(id).click();
        await waitFor(`${id} back`, async () => (await row(id).getAttribute('data-monitored')) === 'false');
      }
      await context.close();
    }
  });

  test('clicking the active tab collapses its group; it stays collapsed after a reload and then expands to 200 px', async () => {
    const { page, context } = await openMain();
    const height = () =>
      page.evaluate(() => document.querySelector('[data-testid=tab][data-panel="detail"]')!.closest('.dv-groupview')!.getBoundingClientRect().height);
    assert.ok(Math.abs((await height()) - 220) < 2, 'detail starts at 220 px');
    await page.locator('[data-testid=tab][data-panel="detail"]').click();
    await waitFor('detail collapsed', async () => Math.round(await height()) === 35, 30000);
    await page.reload();
    await page.locator('[data-testid=tab][data-panel="detail"]').waitFor();
    await waitFor('detail still collapsed', async () => Math.round(await height()) === 35, 30000);
    await page.locator('[data-testid=tab][data-panel="detail"]').click();
    await waitFor('detail expanded to 200 px', async () => Math.abs((await height()) - 200) < 2, 30000);
    await context.close();
  });

  test('the panel menu closes and reopens panels and puts the default layout back', async () => {
    const { page, context } = await openMain();
    const tab = (id: string) => page.locator(`[data-testid=tab][data-panel="${id}"]`);
    await tab('detail').waitFor();
    const menu = page.getByRole('button', { name: '欄 ▾' });
    await menu.click();
    const item = (name: string) => page.getByRole('menuitemcheckbox', { name });
    assert.equal(await item('詳細').getAttribute('aria-checked'), 'true');
    assert.equal(await item('詳細').textContent(), '✓詳細');
    assert.equal(await item('過去ログ').getAttribute('aria-checked'), 'false');
    assert.deepEqual(await page.getByRole('menuitemcheckbox').allTextContents(), [
      '✓受信',
      '✓チャンネル一覧',
      '✓通話',
      '✓生フレーム',
      '✓詳細',
      '過去ログ',
      '統計',
      '通話の履歴',
    ]);
    const announced = () => page.locator('.dv-live-region').first().textContent();
    await item('詳細').click();
    await tab('detail').waitFor({ state: 'detached' });
    await waitFor('the closing announced', async () => (await announced()) === '詳細を閉じました');
    await menu.click();
    await item('過去ログ').click();
    await tab('history').waitFor();
    await waitFor('the opening announced', async () => (await announced()) === '過去ログを開きました');
    await menu.click();
    await item('詳細').click();
    await tab('detail').waitFor();
    await menu.click();
    await page.getByRole('menuitem', { name: '初期の配置に戻す' }).click();
    await tab('history').waitFor({ state: 'detached' });
    await tab('detail').waitFor();
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('zyr.layout') ?? 'null'));
    assert.deepEqual(Object.keys(saved.dock.panels).sort(), ['calls', 'channels', 'detail', 'frames', 'radios']);
    await context.close();
  });
});

/** An output folder as long as a real install's: the recording chip takes its whole width. */
const LONG_FOLDER = '/tmp/zyr-program-mMZnKt/run/captures/a-folder-name-longer-than-the-chip';

/** The page sees the configuration with that folder (the host writes where it did). */
const showLongFolder = (page: Page) =>
  page.route('**/api/rpc/load_config_cmd', async (route) => {
    const res = await route.fetch();
    const config = await res.json();
    await route.fulfill({ response: res, json: { ...config, output: { ...config.output, dir: LONG_FOLDER } } });
  });

/** In the page: each sounding chip's text as it is drawn, with its text in the page. A character
 * that a clipping box around it cuts away is left out; a box that ends its text with an ellipsis
 * shows "…" in place of what it cut. */
const drawnChips = () => {
  const ctx = document.createElement('canvas').getContext('2d')!;
  return [...document.querySelectorAll<HTMLElement>('[data-testid=sounding-chip]')].map((chip) => {
    let drawn = '';
    const walk = document.createTreeWalker(chip, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const clips: Element[] = [];
      for (let e = n.parentElement; e; e = e.parentElement) {
        if (getComputedStyle(e).overflowX !== 'visible') clips.push(e);
        if (e === chip) break;
      }
      // Where each box stops drawing this text: its inner edge, and before the ellipsis when it
      // draws one (its text runs over).
      const ends = clips.map((e) => {
        const s = getComputedStyle(e);
        const b = e.getBoundingClientRect();
        if (s.textOverflow !== 'ellipsis' || e.scrollWidth <= e.clientWidth) return { end: b.right - parseFloat(s.borderRightWidth), ellipsis: false };
        ctx.font = s.font;
        return { end: b.right - parseFloat(s.borderRightWidth) - parseFloat(s.paddingRight) - ctx.measureText('…').width, ellipsis: true };
      });
      const text = n.textContent ?? '';
      let ellipsis = false;
      for (let i = 0; i < text.length; i++) {
        const range = document.createRange();
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        const right = range.getBoundingClientRect().right;
        const cutBy = ends.find((c) => right > c.end + 0.5);
        if (cutBy) ellipsis ||= cutBy.ellipsis;
        else drawn += text[i];
      }
      if (ellipsis) drawn += '…';
    }
    return { text: chip.textContent ?? '', drawn };
  });
};

/** At 1280 px with a long output folder and the second traffic channel monitored, so that two
 * calls of the recording overlap ("NEXCO 通話1" and "NEXCO 通話2"); the channel goes back after. */
async function withTwoCalls(run: (page: Page) => Promise<void>): Promise<void> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await showLongFolder(page);
  await page.goto(`${host.base}/`);
  const row = page.locator('[data-testid=channel-row][data-channel="t61-tr2"]');
  await row.waitFor();
  await row.click();
  await waitFor('t61-tr2 monitored', async () => (await row.getAttribute('data-monitored')) === 'true');
  try {
    await run(page);
  } finally {
    await row.click();
    await waitFor('t61-tr2 back', async () => (await row.getAttribute('data-monitored')) === 'false');
    await context.close();
  }
}

describe('toolbar', () => {
  test('at 1280 px the toolbar keeps its height while calls start and end through the whole recording', async () => {
    await withTwoCalls(async (page) => {
      await page.evaluate(() => {
        const w = window as unknown as { __heights: number[] };
        w.__heights = [];
        setInterval(() => w.__heights.push(document.querySelector('[data-testid=toolbar]')!.getBoundingClientRect().height), 100);
      });
      await playFromStart();
      const radio = page.getByTestId('radio');
      await radio.getByRole('button', { name: '一時停止' }).waitFor();
      await waitFor('two calls sounding at once', async () => (await page.getByTestId('sounding-chip').count()) >= 2, 60000);
      await screenshot(page, 'toolbar-1280-two-calls');
      // However long the engine takes on this machine: until the replay has reached its end.
      await radio.getByRole('button', { name: '先頭から再生' }).waitFor({ timeout: 180000 });
      const heights = await page.evaluate(() => (window as unknown as { __heights: number[] }).__heights);
      assert.deepEqual([...new Set(heights)], [heights[0]], 'one height all through');
    });
  });

  test('at 1280 px two sounding chips whose names share their start are told apart as drawn', async () => {
    await withTwoCalls(async (page) => {
      await playFromStart();
      // Taken in the same moment as the chips are counted: one of them may go quiet soon after.
      let chips: { text: string; drawn: string }[] = [];
      await waitFor('two calls sounding at once', async () => (chips = await page.evaluate(drawnChips)).length >= 2, 60000);
      await screenshot(page, 'toolbar-1280-two-chips');
      assert.equal(new Set(chips.map((c) => c.drawn)).size, chips.length, `the chips read differently: ${JSON.stringify(chips)}`);
      for (const c of chips) {
        const last = c.text.split(' ← ')[0].split(' ').at(-1)!;
        assert.ok(c.drawn.includes(last), `${c.text} keeps the end of its name: ${JSON.stringify(chips)}`);
      }
    });
  });

  test('the master mute button is named by its title and keeps its emoji', async () => {
    const { page, context } = await openMain({ width: 1280, height: 800 });
    const bar = page.getByTestId('toolbar');
    const mute = bar.getByRole('button', { name: 'ミュート', exact: true });
    assert.equal(await mute.textContent(), '🔊');
    await mute.focus();
    await page.keyboard.press('Enter');
    const muted = bar.getByRole('button', { name: 'ミュート中（クリックで解除）', exact: true });
    await muted.waitFor();
    assert.equal(await muted.textContent(), '🔇');
    await page.keyboard.press('Enter');
    await mute.waitFor();
    await context.close();
  });

  test('a recording folder longer than its chip is cut to fit; the label 記録 and its state stay whole on one line', async () => {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    await showLongFolder(page);
    const dir = LONG_FOLDER;
    await page.goto(`${host.base}/`);
    const chip = page.getByTestId('toolbar').getByTitle(dir);
    await chip.waitFor();
    const laid = await chip.evaluate((el) => {
      // Each text of the chip with the tops of the lines it takes.
      const texts: Record<string, number[]> = {};
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(n);
        texts[(n.textContent ?? '').trim()] = [...new Set([...range.getClientRects()].map((r) => Math.round(r.top)))];
      }
      return { texts, overflow: el.scrollWidth - el.clientWidth };
    });
    assert.equal(laid.texts['記録']?.length, 1, `記録 on one line: ${JSON.stringify(laid.texts)}`);
    const state = laid.texts['ON'] ?? laid.texts['OFF'];
    assert.equal(state?.length, 1, JSON.stringify(laid.texts));
    assert.ok(Math.abs(laid.texts['記録'][0] - state[0]) <= 3, `記録 and its state side by side: ${JSON.stringify(laid.texts)}`);
    assert.equal(laid.texts[dir]?.length, 1, `the folder on one line: ${JSON.stringify(laid.texts)}`);
    assert.ok(laid.overflow <= 0, `nothing sticks out of the chip: ${laid.overflow} px`);
    await screenshot(page, 'toolbar-long-folder');
    await context.close();
  });
});

/** In the page: the focused control's name (its label, else its text) and whether it sits in a
 * popover (drawn in the layer at the end of the page). */
const focusedControl = () => {
  const el = document.activeElement as HTMLElement | null;
  const name = el?.getAttribute('aria-label') ?? (el as HTMLInputElement | null)?.labels?.[0]?.textContent ?? el?.textContent ?? '';
  return { name: name.trim(), inPopover: !!el?.closest('body > [role=dialog]') };
};

describe('the default layout at 1280 × 800', () => {
  test('with the demonstration’s radio name the radios panel shows all its lines while the replay plays, is paused and has ended, and every column of the channel table shows whole', async () => {
    // The demonstration names its radio after its preset, a longer name than the scenario's own.
    const presets = (await host.rpc('get_presets')) as { presets: { id: string; label: string }[] };
    const label = presets.presets.find((p) => p.id === 'demo')!.label;
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.route('**/api/rpc/load_config_cmd', async (route) => {
      const res = await route.fetch();
      const config = await res.json();
      config.radios[0].label = label;
      await route.fulfill({ response: res, json: config });
    });
    await page.goto(`${host.base}/`);
    const radio = page.getByTestId('radio');
    await radio.getByText(label).waitFor();
    const fit = () =>
      page.evaluate(() => {
        const panel = document.querySelector<HTMLElement>('[data-testid=radios-panel]')!;
        const table = document.querySelector<HTMLElement>('[data-testid=channels-panel] table')!;
        const scroller = table.parentElement!;
        const edge = scroller.getBoundingClientRect().right;
        const width = (el: Element | null) => (el ? Math.round(el.getBoundingClientRect().width * 10) / 10 : null);
        return {
          radiosOver: panel.scrollHeight - panel.clientHeight,
          tableOver: scroller.scrollWidth - scroller.clientWidth,
          headsCut: [...table.querySelectorAll('th')].filter((th) => th.getBoundingClientRect().right > edge + 0.5).map((th) => th.textContent),
          replay: width(document.querySelector('[data-testid=replay]')),
          button: width(document.querySelector('[data-testid=replay] button')),
        };
      });
    const seen: Record<string, Awaited<ReturnType<typeof fit>>> = {};
    const faults: string[] = [];
    const check = async (state: string) => {
      const f = (seen[state] = await fit());
      if (f.radiosOver > 0) faults.push(`${state}: the radios panel's content is ${f.radiosOver} px taller than the panel`);
      if (f.tableOver > 0 || f.headsCut.length > 0) faults.push(`${state}: the channel table sticks out by ${f.tableOver} px, cut headers ${JSON.stringify(f.headsCut)}`);
    };
    const replay = (command: Record<string, unknown>) => host.rpc('cu8_control', { radioId: 'r1', command });

    await playFromStart();
    await radio.getByRole('button', { name: '一時停止' }).waitFor();
    // Calls counted: the table's figures have grown.
    await waitFor('calls counted', async () => Number(await page.locator('[data-testid=channel-row][data-channel="dcr-1"] td').nth(9).textContent()) > 0);
    await check('playing');
    await screenshot(page, 'main-1280x800-playing');
    await replay({ type: 'pause' });
    await radio.getByRole('button', { name: '再生', exact: true }).waitFor();
    await check('paused');
    await replay({ type: 'speed', speed: 0 });
    await replay({ type: 'resume' });
    await radio.getByRole('button', { name: '先頭から再生' }).waitFor({ timeout: 120000 });
    await check('ended');
    await screenshot(page, 'main-1280x800-ended');
    await replay({ type: 'speed', speed: 1 });
    const widths = Object.entries(seen).map(([state, f]) => [state, f.replay, f.button]);
    if (new Set(widths.map((w) => w[1])).size > 1) faults.push(`the replay line changes its width: ${JSON.stringify(widths)}`);
    if (new Set(widths.map((w) => w[2])).size > 1) faults.push(`the replay button changes its width: ${JSON.stringify(widths)}`);
    assert.deepEqual(faults, []);
    await context.close();
  });
});

describe('keyboard focus', () => {
  // Each popover button, with the first two controls of its popover.
  const popovers: { what: string; button: (page: Page) => Locator; first: string; second: string }[] = [
    { what: '波ごと ▾', button: (page) => page.getByRole('button', { name: '波ごと ▾' }), first: 'NEXCO 通話1 をミュート', second: 'NEXCO 通話1 の音量' },
    { what: '欄 ▾', button: (page) => page.getByRole('button', { name: '欄 ▾' }), first: '✓受信', second: '✓チャンネル一覧' },
    { what: 'the calls list’s kinds', button: (page) => page.getByTestId('calls-panel').getByRole('button', { name: /種別/ }), first: 'call_start', second: 'call_end' },
  ];
  for (const { what, button, first, second } of popovers) {
    test(`${what}: opened from the keyboard, its popover takes the focus; Tab goes through it and on past its button; Escape gives the focus back`, async () => {
      const { page, context } = await openMain({ width: 1280, height: 800 });
      const opener = button(page);
      const focused = () => page.evaluate(focusedControl);
      const open = async () => {
        await opener.focus();
        await page.keyboard.press('Enter');
        await waitFor(`${what} open`, async () => (await opener.getAttribute('aria-expanded')) === 'true', 30000);
      };
      const closed = () => waitFor(`${what} closed`, async () => (await opener.getAttribute('aria-expanded')) === 'false', 30000);
      // What Tab reaches after the button while the popover is closed.
      await opener.focus();
      await page.keyboard.press('Tab');
      const after = (await focused()).name;

      await open();
      await waitFor(`the focus in the popover of ${what}`, async () => (await focused()).inPopover, 30000).catch(async (e) => {
        throw new Error(`${e.message}; the focus is on ${JSON.stringify(await focused())}`);
      });
      assert.deepEqual(await focused(), { name: first, inPopover: true });
      await page.keyboard.press('Tab');
      assert.deepEqual(await focused(), { name: second, inPopover: true });
      await page.keyboard.press('Escape');
      await closed();
      assert.deepEqual(await focused(), { name: await opener.textContent().then((t) => t?.trim()), inPopover: false }, 'Escape gives the focus back');

      // Shift+Tab from the first control goes back to the button; Tab past the last one goes on
      // to what follows the button. Either way the popover closes.
      await open();
      await waitFor('the focus in the popover', async () => (await focused()).inPopover, 30000);
      await page.keyboard.press('Shift+Tab');
      await closed();
      assert.equal((await focused()).name, (await opener.textContent())?.trim());
      await open();
      await waitFor('the focus in the popover', async () => (await focused()).inPopover, 30000);
      for (let i = 0; i < 60 && (await focused()).inPopover; i++) await page.keyboard.press('Tab');
      await closed();
      assert.deepEqual(await focused(), { name: after, inPopover: false });
      await context.close();
    });
  }

  test('a choice in the panel menu closes it and gives the focus back to "欄 ▾"', async () => {
    const { page, context } = await openMain({ width: 1280, height: 800 });
    const menu = page.getByRole('button', { name: '欄 ▾' });
    const focused = () => page.evaluate(focusedControl);
    const choose = async (item: string) => {
      await menu.focus();
      await page.keyboard.press('Enter');
      await waitFor('the menu open', async () => (await focused()).inPopover, 30000);
      // The arrows move through the items too.
      for (let i = 0; i < 20 && (await focused()).name.replace('✓', '') !== item; i++) await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await waitFor('the menu closed', async () => (await menu.getAttribute('aria-expanded')) === 'false', 30000);
      assert.deepEqual(await focused(), { name: '欄 ▾', inPopover: false }, `after choosing ${item}`);
    };
    await choose('統計');
    await page.locator('[data-testid=tab][data-panel="stats"]').waitFor();
    await choose('統計');
    await page.locator('[data-testid=tab][data-panel="stats"]').waitFor({ state: 'detached' });
    await context.close();
  });

  test('every control that Tab reaches in the main view, the tuning dialog and the settings screen shows its focus at 3:1 or more', async () => {
    const { page, context } = await openMain({ width: 1280, height: 800 });
    const main = await tabRound(page, 'the main view');
    for (const name of ['⚙ 設定', '音量', '受信', 'チャンネル一覧', '通話']) assert.ok(main.includes(name), `${name} reached: ${JSON.stringify(main)}`);
    await screenshot(page, 'focus-main');

    await page.getByRole('button', { name: '🎚 音質調整' }).focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: '音質調整' });
    await waitFor('the tuning settings loaded', () => dialog.getByLabel('固定ゲイン').isEnabled(), 30000);
    const tuning = await tabRound(page, 'the tuning dialog');
    assert.ok(tuning.includes('固定ゲイン') && tuning.includes('閉じる'), JSON.stringify(tuning));
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: '⚙ 設定' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: '設定', exact: true }).waitFor();
    const settings = await tabRound(page, 'the settings screen');
    assert.ok(settings.includes('＋ 無線機を追加') && settings.includes('キャンセル'), JSON.stringify(settings));
    await context.close();
  });
});

describe('touch devices', () => {
  // The page's clock is a fake one, running at the real pace until a gesture stops it: the
  // hold times of a gesture then pass only as the test says, however slowly the steps arrive.
  async function touchPage(width: number, height: number): Promise<{ page: Page; context: BrowserContext; cdp: CDPSession }> {
    const context = await browser.newContext({ viewport: { width, height }, hasTouch: true, isMobile: true, deviceScaleFactor: 1 });
    await context.clock.install();
    const page = await context.newPage();
    await page.goto(`${host.base}/`);
    await page.locator('[data-testid=tab][data-panel="calls"]').waitFor();
    await page.waitForFunction(() => Object.keys(localStorage).some((k) => k.startsWith('zyr.layout')));
    const cdp = await context.newCDPSession(page);
    return { page, context, cdp };
  }

  const touch = (cdp: CDPSession, type: 'touchStart' | 'touchMove' | 'touchEnd', x: number, y: number) =>
    cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y, id: 1 }] });

  /** Stops the page's clock (a little ahead of where it is, so never in its past); from then on
   * its timers run only by `page.clock.runFor`. */
  const holdClock = async (page: Page) => page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);

  const groupHeight = (page: Page, id: string) =>
    page.evaluate((panel) => document.querySelector(`[data-testid=tab][data-panel="${panel}"]`)!.closest('.dv-groupview')!.getBoundingClientRect().height, id);

  const tabsOf = (page: Page, id: string) =>
    page.evaluate(
      (panel) =>
        [...document.querySelector(`[data-testid=tab][data-panel="${panel}"]`)!.closest('.dv-groupview')!.querySelectorAll<HTMLElement>('[data-testid=tab]')].map(
          (t) => t.dataset.panel,
        ),
      id,
    );

  test('800 × 400 gets the landscape form: the log panels and channels beside detail and radios', async () => {
    const { page, context } = await touchPage(800, 400);
    assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('zyr.layout'))), ['zyr.layout.landscape']);
    assert.deepEqual(await tabsOf(page, 'calls'), ['calls', 'frames', 'channels']);
    assert.deepEqual(await tabsOf(page, 'detail'), ['detail', 'radios']);
    const width = await page.evaluate(() => document.querySelector('[data-testid=tab][data-panel="detail"]')!.closest('.dv-groupview')!.getBoundingClientRect().width);
    assert.ok(Math.abs(width - 0.4 * 800) < 12, `detail takes 40 % of the width (${width})`);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.dv-tabs-and-actions-container')!).height), '40px', 'touch-sized tab bar');
    await playFromStart();
    await page.getByTestId('calls-panel').getByTestId('log-row').first().waitFor({ timeout: 40000 });
    await page.waitForTimeout(1500);
    await screenshot(page, 'main-landscape-800x400');
    await context.close();
  });

  test('a tap on the active tab collapses its group to 35 px and a second tap brings it back', async () => {
    const { page, context, cdp } = await touchPage(390, 844);
    assert.deepEqual(await tabsOf(page, 'calls'), ['calls', 'frames', 'channels']);
    const before = await groupHeight(page, 'calls');
    // A tap, however long its two halves take to arrive, is shorter than the hold that arms.
    const tapOn = async (id: string) => {
      const box = (await page.locator(`[data-testid=tab][data-panel="${id}"]`).boundingBox())!;
      await holdClock(page);
      await touch(cdp, 'touchStart', box.x + 20, box.y + box.height / 2);
      await touch(cdp, 'touchEnd', box.x + 20, box.y + box.height / 2);
      await page.clock.resume();
    };
    await tapOn('calls');
    await waitFor('the collapsed group', async () => Math.round(await groupHeight(page, 'calls')) === 35, 30000);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('zyr.layout.phone')!).collapsed);
    assert.equal(stored.length, 1);
    await tapOn('calls');
    await waitFor('the group back at its height', async () => Math.abs((await groupHeight(page, 'calls')) - before) < 2, 30000);
    // A tap on another tab only brings it to the front.
    await tapOn('frames');
    await page.getByTestId('frames-panel').waitFor();
    assert.ok(Math.abs((await groupHeight(page, 'calls')) - before) < 2);
    // The divider under the group takes a finger from 15 px above it.
    const edge = await page.evaluate(() => document.querySelector('[data-testid=tab][data-panel="calls"]')!.closest('.dv-groupview')!.getBoundingClientRect().bottom);
    await touch(cdp, 'touchStart', 200, edge - 15);
    for (let i = 1; i <= 5; i++) await touch(cdp, 'touchMove', 200, edge - 15 + i * 10);
    await touch(cdp, 'touchEnd', 200, edge + 35);
    await waitFor('the divider moved down', async () => Math.abs((await groupHeight(page, 'calls')) - (before + 50)) < 3, 30000);
    await context.close();
  });

  test('a held tab arms (ring, vibration) and drags to another group; a quick move never arms', async () => {
    const { page, context, cdp } = await touchPage(800, 400);
    await page.evaluate(() => {
      const w = window as unknown as { __vibrations: number[] };
      w.__vibrations = [];
      Object.defineProperty(navigator, 'vibrate', { value: (ms: number) => (w.__vibrations.push(ms), true), configurable: true });
    });
    const tab = page.locator('[data-testid=tab][data-panel="frames"]');
    const b = (await tab.boundingBox())!;
    const x = b.x + 20;
    const y = b.y + b.height / 2;
    const armed = () => page.evaluate(() => !!document.querySelector('.dv-tab.zyr-drag-armed'));

    // A quick move: 10 px before any of the page's time has passed.
    await holdClock(page);
    await touch(cdp, 'touchStart', x, y);
    await touch(cdp, 'touchMove', x + 4, y);
    await touch(cdp, 'touchMove', x + 10, y);
    await page.clock.runFor(700);
    assert.equal(await armed(), false, 'a quick move does not arm');
    await touch(cdp, 'touchEnd', x + 10, y);

    // Held still: armed after 500 ms, with a ring and a 30 ms vibration.
    await touch(cdp, 'touchStart', x, y);
    await page.clock.runFor(300);
    assert.equal(await armed(), false);
    await page.clock.runFor(250);
    assert.equal(await armed(), true);
    await page.clock.resume();
    assert.deepEqual(await page.evaluate(() => (window as unknown as { __vibrations: number[] }).__vibrations), [30]);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.dv-tab.zyr-drag-armed')!).boxShadow.includes('inset')), true);
    // Drag it onto the content of the group of detail and radios.
    const target = (await page.getByTestId('detail-panel').or(page.getByText('通話の行を選ぶと、ここに詳細が出ます')).first().boundingBox())!;
    const steps = 8;
    for (let i = 1; i <= steps; i++) {
      await touch(cdp, 'touchMove', x + ((target.x + target.width / 2 - x) * i) / steps, y + ((target.y + target.height / 2 - y) * i) / steps);
      await page.waitForTimeout(30);
    }
    await touch(cdp, 'touchEnd', target.x + target.width / 2, target.y + target.height / 2);
    await waitFor('frames in the other group', async () => {
      const names = await page.evaluate(() =>
        [...document.querySelector('[data-testid=tab][data-panel="detail"]')!.closest('.dv-groupview')!.querySelectorAll<HTMLElement>('[data-testid=tab]')].map((t) => t.dataset.panel),
      );
      return names.includes('frames');
    }, 30000);
    assert.equal(await armed(), false, 'lifting ends the armed state');
    await context.close();
  });
});

describe('screenshots', () => {
  test('the main view on a desktop and on a phone', async () => {
    await playFromStart();
    const desk = await openMain();
    const calls = desk.page.getByTestId('calls-panel');
    await calls.getByText(/宛先200/).first().waitFor({ timeout: 40000 });
    await desk.page.getByRole('checkbox', { name: '表示を一時停止' }).check();
    await calls.getByTestId('log-row').filter({ hasText: '宛先200' }).first().click();
    await desk.page.getByTestId('detail-head').waitFor();
    await screenshot(desk.page, 'main-desktop-1400x900');
    await desk.context.close();

    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
    const page = await context.newPage();
    await page.goto(`${host.base}/`);
    await page.locator('[data-testid=tab][data-panel="calls"]').waitFor();
    await page.waitForFunction(() => Object.keys(localStorage).some((k) => k.startsWith('zyr.layout')));
    assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('zyr.layout'))), ['zyr.layout.phone']);
    await screenshot(page, 'main-phone-390x844');
    await context.close();
  });
});
