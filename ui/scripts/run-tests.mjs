// Compiles the TypeScript tests of one kind (unit, browser or the whole program) with esbuild and runs
// them with node's own test runner, whose summary the build reads.
import { build } from 'esbuild';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const kind = process.argv[2];
if (kind !== 'unit' && kind !== 'browser' && kind !== 'program') {
  console.error('usage: run-tests.mjs unit|browser|program [name filter]');
  process.exit(2);
}
const filter = process.argv[3];
const root = dirname(dirname(fileURLToPath(import.meta.url)));
const srcDir = join(root, 'tests', kind);
const outDir = process.env.ZYR_UI_TEST_OUT ?? join(root, 'node_modules', '.cache', 'zyr-tests', kind);

const entries = readdirSync(srcDir)
  .filter((f) => f.endsWith('.test.ts') && (!filter || f.includes(filter)))
  .sort()
  .map((f) => join(srcDir, f));
if (entries.length === 0) {
  console.error(`no ${kind} tests found`);
  process.exit(1);
}

rmSync(outDir, { recursive: true, force: true });
mkdirSync(outDir, { recursive: true });
await build({
  entryPoints: entries,
  outdir: outDir,
  outExtension: { '.js': '.mjs' },
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node20',
  sourcemap: 'inline',
  // playwright-core stays a real package import: it finds its own files at run time.
  external: ['playwright-core'],
  jsx: 'automatic',
  banner: { js: "import { createRequire as __zyrCreateRequire } from 'node:module'; const require = __zyrCreateRequire(import.meta.url);" },
  logLevel: 'warning',
});

const files = readdirSync(outDir).filter((f) => f.endsWith('.mjs')).sort().map((f) => join(outDir, f));
const args = ['--test', '--test-concurrency=1', ...files];
const r = spawnSync(process.execPath, args, { stdio: 'inherit', cwd: root, env: { ...process.env, NODE_PATH: join(root, 'node_modules') } });
process.exit(r.status ?? 1);
