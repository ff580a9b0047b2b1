// The front end's modules as a graph: no two of them import each other, directly or round
// about, so that every one of them can be loaded (and tested) without the others half-made.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, normalize } from 'node:path';
import { test } from 'node:test';

const FOLDERS = ['core', 'panels', 'settings'];

function sources(): Map<string, string> {
  const out = new Map<string, string>();
  for (const folder of FOLDERS) {
    for (const name of readdirSync(folder)) if (/\.tsx?$/.test(name)) out.set(join(folder, name), readFileSync(join(folder, name), 'utf8'));
  }
  return out;
}

/** The modules a source loads at run time (type-only imports load nothing). */
function importsOf(file: string, text: string, known: Map<string, string>): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(/^(import|export)\s+([^;]*?)\s+from\s+'(\.[^']+)'/gms)) {
    if (/^type\s/.test(m[2])) continue;
    const base = normalize(join(dirname(file), m[3]));
    const hit = [base, `${base}.ts`, `${base}.tsx`].find((p) => known.has(p));
    if (hit) out.push(hit);
  }
  return out;
}

test('no module imports itself round about', () => {
  const files = sources();
  assert.ok(files.size > 20, 'the sources were found');
  const graph = new Map([...files].map(([f, text]) => [f, importsOf(f, text, files)]));
  const cycles: string[] = [];
  const state = new Map<string, 'open' | 'done'>();
  const walk = (f: string, path: string[]) => {
    state.set(f, 'open');
    for (const d of graph.get(f) ?? []) {
      if (state.get(d) === 'open') cycles.push([...path.slice(path.indexOf(d)), d].join(' → '));
      else if (!state.has(d)) walk(d, [...path, d]);
    }
    state.set(f, 'done');
  };
  for (const f of [...graph.keys()].sort()) if (!state.has(f)) walk(f, [f]);
  assert.deepEqual(cycles, []);
});
