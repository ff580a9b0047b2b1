import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  applyDefaultLayout,
  createLayoutStore,
  DOCK_MESSAGES,
  formFactor,
  LayoutController,
  loadSavedLayout,
  openPanel,
  panelMenuOrder,
  RESTORE_FAILED,
  type FormFactor,
} from '../../panels/layout';
import { FakeDock, MemoryStorage } from './fake-dock';

const saved = (grid: { width: number; height: number }, extra: Record<string, unknown> = {}) =>
  JSON.stringify({ v: 2, dock: { grid, panels: { radios: {} }, groups: [{ id: '1', place: 'first', height: 0, panels: ['radios'] }] }, collapsed: [], ...extra });

function controller(opts: { form?: FormFactor | null; width?: number; storage?: MemoryStorage } = {}) {
  const store = createLayoutStore();
  store.getState().setForm(opts.form ?? null);
  const logs: string[] = [];
  const storage = opts.storage ?? new MemoryStorage();
  const c = new LayoutController({ storage, store, windowWidth: () => opts.width ?? 1400, log: (t) => logs.push(t) });
  return { c, store, logs, storage };
}

describe('form factors', () => {
  test('landscape before phone before tablet before wide', () => {
    const cases: [number, number, FormFactor][] = [
      [800, 400, 'landscape'],
      [600, 900, 'phone'],
      [480, 480, 'phone'],
      [1000, 800, 'tablet'],
      [1200, 800, 'wide'],
      [1100, 499, 'landscape'],
    ];
    for (const [w, h, f] of cases) assert.equal(formFactor(w, h), f, `${w}×${h}`);
  });

  test('the panel menu lists the log panels of the display settings', () => {
    assert.deepEqual(panelMenuOrder({ show_frames: true }), ['radios', 'channels', 'calls', 'frames', 'detail', 'history', 'stats', 'calls-history']);
    assert.deepEqual(panelMenuOrder({ show_frames: false }), ['radios', 'channels', 'calls', 'detail', 'history', 'stats', 'calls-history']);
  });
});

describe('saved layouts', () => {
  test('the v1 key is removed on every load, whatever is found', () => {
    for (const form of [null, 'phone'] as const) {
      const s = new MemoryStorage();
      s.setItem('zyr.layout.v1', '{"old":1}');
      assert.equal(loadSavedLayout(form, s), null);
      assert.equal(s.getItem('zyr.layout.v1'), null);
    }
  });

  test('a layout saved before form factors moves to the form its grid size gives, and only there', () => {
    const s = new MemoryStorage();
    s.setItem('zyr.layout', saved({ width: 1200, height: 800 }));
    assert.equal(loadSavedLayout('phone', s), null);
    assert.notEqual(s.getItem('zyr.layout'), null, 'left in place for another form');
    const wide = loadSavedLayout('wide', s);
    assert.ok(wide);
    assert.equal(s.getItem('zyr.layout'), null);
    assert.equal(s.getItem('zyr.layout.wide'), saved({ width: 1200, height: 800 }));
    // A fine pointer reads the plain key and never moves anything.
    s.setItem('zyr.layout', saved({ width: 600, height: 900 }));
    assert.ok(loadSavedLayout(null, s));
    assert.notEqual(s.getItem('zyr.layout'), null);
  });

  test('anything but a version 2 object with panels is no layout; collapsed keeps its strings', () => {
    const bad = [
      'not json',
      '[]',
      JSON.stringify({ v: 1, dock: { panels: { a: {} } } }),
      JSON.stringify({ v: 2 }),
      JSON.stringify({ v: 2, dock: { panels: {} } }),
      JSON.stringify({ v: 2, dock: { panels: [] } }),
    ];
    for (const text of bad) {
      const s = new MemoryStorage();
      s.setItem('zyr.layout', text);
      assert.equal(loadSavedLayout(null, s), null, text);
    }
    const s = new MemoryStorage();
    s.setItem('zyr.layout', saved({ width: 1, height: 1 }, { collapsed: ['3', 4, null, '5'] }));
    assert.deepEqual(loadSavedLayout(null, s)?.collapsed, ['3', '5']);
    s.setItem('zyr.layout', saved({ width: 1, height: 1 }, { collapsed: 'x' }));
    assert.deepEqual(loadSavedLayout(null, s)?.collapsed, []);
    s.refuse = true;
    assert.equal(loadSavedLayout(null, s), null);
  });
});

describe('default layout', () => {
  test('wide, one radio, 900 px: the log row gets 302 px, detail 220; five radios cap the top at 60 %', () => {
    const dock = new FakeDock(1400, 900);
    applyDefaultLayout(dock, 1400, 1, { show_frames: true }, 'wide');
    assert.deepEqual(dock.layout(), [['radios'], ['channels'], ['calls'], ['frames'], ['detail']]);
    assert.deepEqual(
      dock.groups.map((g) => [g.place, g.height]),
      [
        ['first', 0],
        ['right radios', 0],
        ['below', 302],
        ['right calls', 0],
        ['below', 220],
      ],
    );
    const five = new FakeDock(1400, 900);
    applyDefaultLayout(five, 1400, 5, { show_frames: true }, 'wide');
    assert.equal(five.groupOf('calls').height, Math.max(220, Math.round(900 * 0.4) - 220));
    const none = new FakeDock(1400, 0);
    applyDefaultLayout(none, 1400, 1, { show_frames: true }, null);
    assert.ok(none.added.every((a) => a.initialHeight === undefined), 'no heights without an area height');
  });

  test('each form arranges the panels its own way', () => {
    const arrange = (form: FormFactor | null, width: number, show_frames = true) => {
      const dock = new FakeDock(width, 700);
      applyDefaultLayout(dock, width, 1, { show_frames }, form);
      return { layout: dock.layout(), dock };
    };
    assert.deepEqual(arrange('phone', 400).layout, [['radios'], ['calls', 'frames', 'channels'], ['detail']]);
    assert.deepEqual(arrange(null, 500).layout, [['radios'], ['calls', 'frames', 'channels'], ['detail']], 'narrow fine pointer');
    assert.deepEqual(arrange(null, 900).layout, [['radios'], ['channels'], ['calls'], ['frames'], ['detail']]);
    assert.equal(arrange(null, 900).dock.groupOf('channels').place, 'below');
    assert.deepEqual(arrange('tablet', 1000).layout, [['radios', 'channels'], ['calls'], ['frames'], ['detail']]);
    const land = arrange('landscape', 800);
    assert.deepEqual(land.layout, [['calls', 'frames', 'channels'], ['detail', 'radios']]);
    assert.equal(land.dock.added.find((a) => a.id === 'detail')?.initialWidth, 320);
    assert.equal(land.dock.groupOf('calls').activePanel?.id, 'calls', 'panels placed within stay behind');
    assert.deepEqual(arrange('phone', 400, false).layout, [['radios'], ['calls', 'channels'], ['detail']]);
  });
});

describe('opening panels', () => {
  test('detail goes below the area, others join the log group, an open panel is only activated', () => {
    const dock = new FakeDock(1400, 900);
    applyDefaultLayout(dock, 1400, 1, { show_frames: true }, null);
    dock.getPanel('detail')!.api.close();
    openPanel(dock, 'detail', false);
    const detail = dock.added[dock.added.length - 1];
    assert.deepEqual([detail.id, detail.position, detail.inactive, detail.initialHeight], ['detail', { direction: 'below' }, true, 220]);
    openPanel(dock, 'history');
    assert.deepEqual(dock.groupOf('history').panels.map((p) => p.id), ['calls', 'history']);
    openPanel(dock, 'nothing');
    openPanel(null, 'stats');
    assert.equal(dock.getPanel('nothing'), undefined);
    const before = dock.added.length;
    dock.groupOf('calls').activePanel = { id: 'history' };
    openPanel(dock, 'calls');
    assert.equal(dock.added.length, before);
    assert.equal(dock.groupOf('calls').activePanel?.id, 'calls');
  });
});

describe('collapsing groups', () => {
  test('collapse remembers the height; expand gives it back, or 200 px after a restart', () => {
    const { c, store } = controller();
    const dock = new FakeDock(1400, 900);
    applyDefaultLayout(dock, 1400, 1, { show_frames: true }, null);
    const g = dock.groupOf('calls');
    c.setGroupCollapsed(g, true);
    assert.equal(g.height, 35);
    assert.deepEqual(g.constraints, { minimumHeight: 35, maximumHeight: 35 });
    assert.deepEqual(store.getState().collapsed, [g.id]);
    c.setGroupCollapsed(g, false);
    assert.equal(g.height, 302);
    assert.deepEqual(g.constraints, { minimumHeight: 100, maximumHeight: Number.POSITIVE_INFINITY });
    assert.deepEqual(store.getState().collapsed, []);
    c.setGroupCollapsed(g, true);
    const fresh = controller().c;
    fresh.setGroupCollapsed(g, false);
    assert.equal(g.height, 200);
  });
});

describe('restoring and reconciling', () => {
  test('a saved layout comes back with its collapsed groups, and every change is saved again', () => {
    const storage = new MemoryStorage();
    const first = controller({ storage });
    const dock = new FakeDock(1400, 900);
    first.c.restoreLayout(dock, null, 1, { show_frames: true });
    assert.ok(storage.getItem('zyr.layout'), 'saved at once');
    first.c.setGroupCollapsed(dock.groupOf('frames'), true);
    const id = dock.groupOf('frames').id;
    assert.deepEqual(JSON.parse(storage.getItem('zyr.layout')!).collapsed, [id]);
    first.c.dispose();

    // The area may lay a restored group out taller than its saved 35 px before it is collapsed.
    const text = JSON.parse(storage.getItem('zyr.layout')!);
    text.dock.groups.find((g: { id: string }) => g.id === id).height = 100;
    storage.setItem('zyr.layout', JSON.stringify(text));
    const again = controller({ storage });
    const dock2 = new FakeDock(1400, 900);
    again.c.restoreLayout(dock2, null, 1, { show_frames: true });
    assert.deepEqual(dock2.layout(), dock.layout());
    assert.deepEqual(again.store.getState().collapsed, [id]);
    assert.equal(dock2.groupOf('frames').height, 35);
    again.c.setGroupCollapsed(dock2.groupOf('frames'), false);
    assert.equal(dock2.groupOf('frames').height, 200, 'remembered heights do not survive a restart');
    dock2.getPanel('detail')!.api.close();
    assert.equal(JSON.parse(storage.getItem('zyr.layout')!).dock.panels.detail, undefined);
  });

  test('a layout the area rejects is reported and replaced by the default', () => {
    const storage = new MemoryStorage();
    storage.setItem('zyr.layout.tablet', saved({ width: 1000, height: 800 }, { collapsed: ['1'] }));
    const { c, logs, store } = controller({ storage });
    const dock = new FakeDock(1000, 800);
    dock.failRestore = true;
    c.restoreLayout(dock, 'tablet', 1, { show_frames: true });
    assert.deepEqual(logs, [RESTORE_FAILED]);
    assert.deepEqual(dock.layout(), [['radios', 'channels'], ['calls'], ['frames'], ['detail']]);
    assert.deepEqual(store.getState().collapsed, []);
    assert.equal(store.getState().form, 'tablet');
  });

  test('show_frames off closes frames; on again puts it right of calls, or as a tab on phones', () => {
    for (const [form, place] of [
      [null, 'right calls'],
      ['phone', 'within'],
      ['landscape', 'within'],
    ] as const) {
      const { c, store } = controller({ form });
      const dock = new FakeDock(form === null ? 1400 : 700, 900);
      applyDefaultLayout(dock, dock.width, 1, { show_frames: true }, form);
      store.getState().setForm(form);
      c.reconcileLogPanels(dock, ['calls', 'frames'], ['calls']);
      assert.equal(dock.getPanel('frames'), undefined);
      c.reconcileLogPanels(dock, ['calls'], ['calls', 'frames']);
      const last = dock.added[dock.added.length - 1];
      assert.equal(last.id, 'frames');
      if (place === 'within') assert.deepEqual(last.position, { referencePanel: 'calls', direction: 'within' }, String(form));
      else assert.equal(dock.groupOf('frames').place, place);
    }
  });

  test('a restored layout keeps a closed frames panel closed, and drops frames when show_frames is off', () => {
    const storage = new MemoryStorage();
    const a = controller({ storage });
    const dock = new FakeDock(1400, 900);
    a.c.restoreLayout(dock, null, 1, { show_frames: true });
    dock.getPanel('frames')!.api.close();
    a.c.dispose();

    const b = controller({ storage });
    const dock2 = new FakeDock(1400, 900);
    b.c.restoreLayout(dock2, null, 1, { show_frames: true });
    assert.equal(dock2.getPanel('frames'), undefined);
    b.c.dispose();

    const s2 = new MemoryStorage();
    const d = controller({ storage: s2 });
    const dock3 = new FakeDock(1400, 900);
    d.c.restoreLayout(dock3, null, 1, { show_frames: true });
    d.c.dispose();
    const e = controller({ storage: s2 });
    const dock4 = new FakeDock(1400, 900);
    e.c.restoreLayout(dock4, null, 1, { show_frames: false });
    assert.equal(dock4.getPanel('frames'), undefined);
    assert.ok(dock4.getPanel('calls'));
  });

  test('reset forgets the saved layout of the form, expands what was collapsed and rebuilds the default', () => {
    const storage = new MemoryStorage();
    const { c, store } = controller({ storage });
    const dock = new FakeDock(1400, 900);
    c.restoreLayout(dock, 'wide', 1, { show_frames: true });
    dock.getPanel('channels')!.api.close();
    const calls = dock.groupOf('calls');
    c.setGroupCollapsed(calls, true);
    c.resetLayout(dock, 1400, 1, { show_frames: true });
    assert.equal(calls.height, 302, 'expanded before the rebuild');
    assert.deepEqual(dock.layout(), [['radios'], ['channels'], ['calls'], ['frames'], ['detail']]);
    assert.deepEqual(store.getState().collapsed, []);
    assert.deepEqual(Object.keys(JSON.parse(storage.getItem('zyr.layout.wide')!).dock.panels).sort(), [
      'calls',
      'channels',
      'detail',
      'frames',
      'radios',
    ]);
  });
});

describe('what the docking area says', () => {
  test('every announcement and keyboard-move narration is Japanese (key names aside)', () => {
    const sides = ['center', 'left', 'right', 'top', 'bottom'] as const;
    const m = DOCK_MESSAGES;
    const texts = [
      ...[m.panelOpened, m.panelClosed, m.groupMaximized, m.groupRestored, m.groupFloated, m.groupDocked, m.groupPoppedOut, m.closeTab, m.moveFloated].map((f) => f('詳細')),
      m.closeTabPlain(),
      m.movePickTarget('詳細', '通話', 1, 3),
      ...sides.map((p) => m.movePickEdge(p, '通話')),
      ...sides.map((p) => m.moveCommitted('詳細', '通話', p)),
      m.moveCancelled(),
      m.moveNotAllowed(),
    ];
    for (const text of texts) {
      assert.match(text, /[ぁ-んァ-ヶ一-龠]/, text);
      assert.doesNotMatch(text.replace(/\b(Enter|Esc)\b/g, ''), /[A-Za-z]/, text);
    }
    assert.ok(texts.includes('詳細を開きました') && texts.includes('詳細を閉じました'));
    assert.ok(texts.includes('詳細を通話の左に分けました'));
  });
});
