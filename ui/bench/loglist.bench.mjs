// Log list benchmark: 200000 rows scrolled by 60 and by 400 px every frame in headless chromium;
// reports the frame rate, the worst gap between frames, the frames whose rows did not cover the
// list and the most rows in the page.
//
//   node bench/loglist.bench.mjs [seconds]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const root = dirname(dirname(fileURLToPath(import.meta.url)));
const seconds = Number(process.argv[2] ?? 8);
const out = mkdtempSync(join(tmpdir(), 'zyr-log-bench-'));
try {
  await build({ root, base: './', logLevel: 'warn', build: { outDir: out, emptyOutDir: true, rollupOptions: { input: join(root, 'bench', 'loglist.html') } } });
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu', '--allow-file-access-from-files'] });
  for (const step of [60, 400]) {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await page.goto(`${pathToFileURL(join(out, 'bench', 'loglist.html')).href}?rows=200000&step=${step}`);
    await page.locator('[data-testid=log-row]').first().waitFor();
    await page.waitForTimeout(1000);
    await page.evaluate(() => (window.__bench.start = performance.now()));
    await page.waitForTimeout(seconds * 1000);
    const s = await page.evaluate(() => ({ ...window.__bench, now: performance.now() }));
    const span = (s.now - s.start) / 1000;
    console.log(
      `200000 rows, ${String(step).padStart(3)} px a frame: ${(s.frames / span).toFixed(1)} fps, worst frame gap ${s.worstFrameMs.toFixed(0)} ms, ${s.blankFrames} blank frames, at most ${s.maxRows} rows in the page`,
    );
    await page.close();
  }
  await browser.close();
} finally {
  rmSync(out, { recursive: true, force: true });
}
