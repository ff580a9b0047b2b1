// Waterfall benchmark: builds the benchmark page, opens it in Debian's headless
// chromium at 1400 × 900 and reports the page's frame rate while eight waterfalls take
// spectrum lines at the engine's line rate (one line per 262144-sample block), and at
// faster rates for headroom.
//
//   node bench/waterfall.bench.mjs [seconds per run]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const root = dirname(dirname(fileURLToPath(import.meta.url)));
const seconds = Number(process.argv[2] ?? 10);
const out = mkdtempSync(join(tmpdir(), 'zyr-wf-bench-'));
try {
  await build({
    root,
    base: './',
    logLevel: 'warn',
    build: { outDir: out, emptyOutDir: true, rollupOptions: { input: join(root, 'bench', 'waterfall.html') } },
  });
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--allow-file-access-from-files'],
  });
  const runs = [
    { name: '8 radios at 2.048 Msps (7.8 lines/s each)', radios: 8, rate: 2048000 / 262144 },
    { name: '8 radios at 2.4 Msps (9.2 lines/s each)', radios: 8, rate: 2400000 / 262144 },
    { name: '8 radios at 10 Msps (38 lines/s each)', radios: 8, rate: 10e6 / 262144 },
    { name: 'idle page (0 lines)', radios: 8, rate: 0.001 },
  ];
  console.log(`${seconds} s per run, 1400 × 900, headless chromium`);
  for (const r of runs) {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const url = `${pathToFileURL(join(out, 'bench', 'waterfall.html')).href}?radios=${r.radios}&rate=${r.rate}`;
    await page.goto(url);
    await page.waitForTimeout(2000);
    await page.evaluate(() => {
      const s = window.__bench;
      s.frames = 0;
      s.lines = 0;
      s.lineMs = 0;
      s.worstFrameMs = 0;
      s.start = performance.now();
    });
    await page.waitForTimeout(seconds * 1000);
    const s = await page.evaluate(() => ({ ...window.__bench, now: performance.now() }));
    const span = (s.now - s.start) / 1000;
    const fps = s.frames / span;
    const perLine = s.lines > 0 ? s.lineMs / s.lines : 0;
    console.log(
      `${r.name.padEnd(44)} ${fps.toFixed(1).padStart(5)} fps  ${(s.lines / span).toFixed(1).padStart(6)} lines/s  ` +
        `${perLine.toFixed(3)} ms per line  worst frame gap ${s.worstFrameMs.toFixed(0)} ms`,
    );
    await page.close();
  }
  await browser.close();
} finally {
  rmSync(out, { recursive: true, force: true });
}
