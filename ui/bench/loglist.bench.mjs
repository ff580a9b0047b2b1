// Log list benchmark: 200000 rows scrolled by 60 and by 400 px every frame in headless chromium;
// reports the frame rate, the worst gap between frames, the frames whose rows did not cover the
// list, the most rows in the page, and what each frame cost: the CPU time of all the browser's
// processes and the renderer's main-thread task time. On a machine loaded by other work the frame
// rate swings from run to run; the CPU time per frame much less.
//
//   node bench/loglist.bench.mjs [seconds]
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const root = dirname(dirname(fileURLToPath(import.meta.url)));
const seconds = Number(process.argv[2] ?? 8);
const out = mkdtempSync(join(tmpdir(), 'zyr-log-bench-'));
// Marks this run's browser, so that its processes (and their children) can be found in /proc.
const mark = `--zyr-log-bench=${process.pid}`;

/** CPU time (user and system, ms) of this run's browser and all its child processes. */
function browserCpuMs() {
  const procs = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      procs.push({ pid: Number(d), ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]), cmd: readFileSync(`/proc/${d}/cmdline`, 'utf8') });
    } catch {
      // gone meanwhile
    }
  }
  const ours = new Set(procs.filter((p) => p.cmd.includes(mark)).map((p) => p.pid));
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of procs)
      if (!ours.has(p.pid) && ours.has(p.ppid)) {
        ours.add(p.pid);
        grew = true;
      }
  }
  return procs.filter((p) => ours.has(p.pid)).reduce((sum, p) => sum + p.ticks, 0) * 10;
}
try {
  await build({ root, base: './', logLevel: 'warn', build: { outDir: out, emptyOutDir: true, rollupOptions: { input: join(root, 'bench', 'loglist.html') } } });
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu', '--allow-file-access-from-files', mark] });
  for (const step of [60, 400]) {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await page.goto(`${pathToFileURL(join(out, 'bench', 'loglist.html')).href}?rows=200000&step=${step}`);
    await page.locator('[data-testid=log-row]').first().waitFor();
    await page.waitForTimeout(1000);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    const task0 = await taskSeconds();
    const cpu0 = browserCpuMs();
    await page.evaluate(() => (window.__bench.start = performance.now()));
    await page.waitForTimeout(seconds * 1000);
    const s = await page.evaluate(() => ({ ...window.__bench, now: performance.now() }));
    const cpu = (browserCpuMs() - cpu0) / s.frames;
    const main = ((await taskSeconds()) - task0) * 1000 / s.frames;
    const span = (s.now - s.start) / 1000;
    console.log(
      `200000 rows, ${String(step).padStart(3)} px a frame: ${(s.frames / span).toFixed(1)} fps, worst frame gap ${s.worstFrameMs.toFixed(0)} ms, ${s.blankFrames} blank frames, at most ${s.maxRows} rows in the page; per frame ${cpu.toFixed(1)} ms CPU, ${main.toFixed(1)} ms main-thread tasks`,
    );
    await page.close();
  }
  await browser.close();
} finally {
  rmSync(out, { recursive: true, force: true });
}
