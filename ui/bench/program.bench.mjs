// The whole program as `make run` starts it (scripts/run.sh without a display, so under
// xvfb-run), replaying the demonstration recording at real time with one browser page on its
// web console: processor time per second of signal and resident memory of the program (the
// process alone and with its WebKit helper processes) and of the browser's page (its renderer);
// then, once the recording has ended and nothing plays, what the desktop window's page (its
// WebKit web process, and the WebAudio threads in it) and the browser's page with its audio
// service cost while they sit idle.
//
//   node ui/bench/program.bench.mjs [BUILD_DIR]     (from the repository root; BUILD_DIR: build/default)
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const source = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = resolve(process.argv[2] ?? join(source, 'build', 'default'));
const TICK = 100; // clock ticks per second of /proc/<pid>/stat on Linux
const PAGE = 4096;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => ok(p));
    });
  });
}

/** pid → { ppid, cpu (s), rss (bytes), cmd } of every process. */
function processes() {
  const out = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8').replace(/\0/g, ' ');
      out.set(Number(name), { ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / TICK, rss: Number(f[21]) * PAGE, cmd });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/** CPU seconds of a process's threads whose names start with `prefix`. */
function threadCpu(pid, prefix) {
  let cpu = 0;
  try {
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      try {
        if (!readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').startsWith(prefix)) continue;
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        cpu += (Number(f[11]) + Number(f[12])) / TICK;
      } catch {
        // the thread ended meanwhile
      }
    }
  } catch {
    // the process ended
  }
  return cpu;
}

function tree(all, root) {
  const pids = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, p] of all) if (!pids.has(pid) && pids.has(p.ppid)) pids.add(pid), (grew = true);
  }
  return [...pids].filter((pid) => all.has(pid));
}

function figures(root, browserPid) {
  const all = processes();
  const sum = (pids, key) => pids.reduce((n, pid) => n + all.get(pid)[key], 0);
  const program = tree(all, root);
  const renderers = tree(all, browserPid).filter((pid) => all.get(pid).cmd.includes('--type=renderer'));
  return {
    appCpu: all.get(root)?.cpu ?? 0,
    appRss: all.get(root)?.rss ?? 0,
    treeCpu: sum(program, 'cpu'),
    treeRss: sum(program, 'rss'),
    pageCpu: sum(renderers, 'cpu'),
    pageRss: sum(renderers, 'rss'),
  };
}

const tmp = mkdtempSync(join(tmpdir(), 'zyr-program-bench-'));
const run = join(tmp, 'run');
const port = await freePort();
const env = { ...process.env, HOME: join(tmp, 'home'), ZYR_RUN_DIR: run, ZYR_RUN_PORT: String(port) };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
const child = spawn('bash', [join(source, 'scripts', 'run.sh'), build], { cwd: source, env, stdio: ['ignore', 'pipe', 'inherit'] });
let base = '';
child.stdout.on('data', (d) => {
  const m = /web console: (http:\/\/127\.0\.0\.1:\d+\/)/.exec(d.toString());
  if (m) base = m[1];
});
const exited = new Promise((ok) => child.once('exit', ok));
for (let i = 0; i < 2400 && !base && child.exitCode === null; i++) await sleep(100);
if (!base) throw new Error('the program did not start');
const appPid = Number(readFileSync(join(run, 'zyr_app.pid'), 'utf8'));

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  // The marker finds the browser's own process (and so its page's renderer) among the others.
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--autoplay-policy=no-user-gesture-required', `--zyr-bench=${process.pid}`],
});
const browserPid = [...processes()].find(([, p]) => p.cmd.includes(`--zyr-bench=${process.pid}`) && !p.cmd.includes('--type='))?.[0];
if (!browserPid) throw new Error('the browser process was not found');
const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
await page.goto(base);
const radio = page.getByTestId('radio');
await radio.locator('[data-testid=radio-dot][data-state=running]').waitFor({ timeout: 60000 });
const radioId = await radio.getAttribute('data-radio');
const rpc = async (name, args) => {
  const r = await fetch(`${base}api/rpc/${name}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
  if (r.status !== 200) throw new Error(`${name}: ${r.status}`);
};
await rpc('cu8_control', { radioId, command: { type: 'pause' } });
await rpc('cu8_control', { radioId, command: { type: 'seek', samples: 0 } });
await rpc('cu8_control', { radioId, command: { type: 'speed', speed: 1 } });
await sleep(1000);
await rpc('cu8_control', { radioId, command: { type: 'resume' } });

// Over the recording's 24 s, leaving its first and last second out.
await sleep(1000);
const signalSeconds = 22;
const start = figures(appPid, browserPid);
const t0 = Date.now();
const peak = { appRss: start.appRss, treeRss: start.treeRss, pageRss: start.pageRss };
while (Date.now() - t0 < signalSeconds * 1000) {
  await sleep(500);
  const f = figures(appPid, browserPid);
  for (const k of Object.keys(peak)) peak[k] = Math.max(peak[k], f[k]);
}
const end = figures(appPid, browserPid);
const wall = (Date.now() - t0) / 1000;

const pct = (cpu) => `${((100 * cpu) / signalSeconds).toFixed(1)}% of one core`;
const mb = (b) => `${(b / 1048576).toFixed(0)} MB`;
console.log(`signal ${signalSeconds} s at real time (${wall.toFixed(1)} s wall), one browser page`);
console.log(`program (zyr_app):              CPU ${pct(end.appCpu - start.appCpu)} per signal second, resident peak ${mb(peak.appRss)}`);
console.log(`program with its WebKit helpers: CPU ${pct(end.treeCpu - start.treeCpu)} per signal second, resident peak ${mb(peak.treeRss)}`);
console.log(`browser page (renderer):         CPU ${pct(end.pageCpu - start.pageCpu)} per signal second, resident peak ${mb(peak.pageRss)}`);

// Silence: the recording has ended and nothing plays. Once the pages have noticed (their
// audio graphs stop a moment after the last sound), 10 s of idle cost.
await sleep(6000);
const idleSeconds = 10;
const idle = () => {
  const all = processes();
  const webkit = tree(all, appPid).filter((pid) => all.get(pid).cmd.includes('WebKitWebProcess'));
  const audioService = tree(all, browserPid).filter((pid) => all.get(pid).cmd.includes('audio.mojom.AudioService'));
  const renderers = tree(all, browserPid).filter((pid) => all.get(pid).cmd.includes('--type=renderer'));
  const sum = (pids) => pids.reduce((n, pid) => n + all.get(pid).cpu, 0);
  return {
    webkit: sum(webkit),
    webaudio: webkit.reduce((n, pid) => n + threadCpu(pid, 'webaudio'), 0),
    page: sum(renderers),
    audioService: sum(audioService),
  };
};
const i0 = idle();
await sleep(idleSeconds * 1000);
const i1 = idle();
const idlePct = (k) => `${((100 * (i1[k] - i0[k])) / idleSeconds).toFixed(1)}% of one core`;
console.log(`idle after the recording, ${idleSeconds} s:`);
console.log(`  desktop windows' pages (WebKit web processes): CPU ${idlePct('webkit')}, of it their WebAudio threads ${idlePct('webaudio')}`);
console.log(`  browser page (renderer):                       CPU ${idlePct('page')}; the browser's audio service ${idlePct('audioService')}`);

await browser.close();
child.kill('SIGTERM');
const code = await exited;
rmSync(tmp, { recursive: true, force: true });
if (code !== 0) {
  console.error(`the program ended with ${code}`);
  process.exit(1);
}
