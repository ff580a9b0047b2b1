// A stand-in for the docking area with the same handle: groups of tabs placed within,
// beside or below others, heights and constraints per group, JSON round trips, and a
// change notification. Records every added panel for the layout tests.
import type { AddPanel, Dock, DockGroup, DockPanel } from '../../panels/layout';

export class FakeGroup implements DockGroup {
  panels: { id: string }[] = [];
  activePanel: { id: string } | undefined;
  constraints: { minimumHeight?: number; maximumHeight?: number } = {};
  readonly api: DockGroup['api'];
  /** Where the group was placed: "first", or a direction and the reference. */
  place: string;
  constructor(
    readonly id: string,
    place: string,
    public height: number,
    private readonly dock: FakeDock,
  ) {
    this.place = place;
    const g = () => this;
    this.api = {
      get height() {
        return g().height;
      },
      setConstraints: (c) => {
        this.constraints = { ...this.constraints, ...c };
        this.dock.changed();
      },
      setSize: (s) => {
        if (s.height !== undefined) this.height = s.height;
        this.dock.changed();
      },
    };
  }
}

export class FakeDock implements Dock {
  groups: FakeGroup[] = [];
  added: AddPanel[] = [];
  titles = new Map<string, string>();
  private seq = 0;
  private listeners = new Set<() => void>();
  changes = 0;
  failRestore = false;

  constructor(
    public width = 1400,
    public height = 900,
  ) {}

  changed(): void {
    this.changes++;
    for (const l of [...this.listeners]) l();
  }

  getPanel(id: string): DockPanel | undefined {
    const group = this.groups.find((g) => g.panels.some((p) => p.id === id));
    if (!group) return undefined;
    return {
      id,
      group,
      api: {
        setActive: () => {
          group.activePanel = { id };
          this.changed();
        },
        close: () => {
          group.panels = group.panels.filter((p) => p.id !== id);
          if (group.activePanel?.id === id) group.activePanel = group.panels[0];
          if (group.panels.length === 0) this.groups = this.groups.filter((g) => g !== group);
          this.changed();
        },
      },
    };
  }

  /** The ids of each group's panels, in group order. */
  layout(): string[][] {
    return this.groups.map((g) => g.panels.map((p) => p.id));
  }

  groupOf(id: string): FakeGroup {
    const g = this.groups.find((x) => x.panels.some((p) => p.id === id));
    if (!g) throw new Error(`${id} is not open`);
    return g;
  }

  addPanel(o: AddPanel): unknown {
    if (this.getPanel(o.id)) throw new Error(`panel ${o.id} exists`);
    this.added.push(o);
    this.titles.set(o.id, o.title);
    const pos = o.position;
    let group: FakeGroup | undefined;
    if (pos && pos.direction === 'within') {
      group = 'referencePanel' in pos ? this.groupOf(pos.referencePanel) : this.groups.find((g) => g.id === (pos as { referenceGroup: string }).referenceGroup);
    } else if (!pos && this.groups.length > 0) {
      group = this.groups[this.groups.length - 1];
    }
    if (!group) {
      const ref = pos && 'referencePanel' in pos ? ` ${pos.referencePanel}` : '';
      group = new FakeGroup(String(++this.seq), pos ? `${pos.direction}${ref}` : 'first', o.initialHeight ?? 0, this);
      this.groups.push(group);
    }
    group.panels.push({ id: o.id });
    if (!o.inactive || !group.activePanel) group.activePanel = { id: o.id };
    this.changed();
    return undefined;
  }

  clear(): void {
    this.groups = [];
    this.changed();
  }

  toJSON(): object {
    const panels: Record<string, unknown> = {};
    for (const g of this.groups) for (const p of g.panels) panels[p.id] = { id: p.id, title: this.titles.get(p.id) };
    return {
      grid: { width: this.width, height: this.height },
      panels,
      groups: this.groups.map((g) => ({ id: g.id, place: g.place, height: g.height, panels: g.panels.map((p) => p.id), active: g.activePanel?.id })),
    };
  }

  fromJSON(data: never): void {
    const d = data as { groups?: { id: string; place: string; height: number; panels: string[]; active?: string }[] };
    if (this.failRestore || !Array.isArray(d.groups)) throw new Error('bad layout');
    this.groups = d.groups.map((x) => {
      const g = new FakeGroup(x.id, x.place, x.height, this);
      g.panels = x.panels.map((id) => ({ id }));
      g.activePanel = x.active ? { id: x.active } : undefined;
      return g;
    });
    this.seq = Math.max(0, ...this.groups.map((g) => Number(g.id) || 0));
    this.changed();
  }

  onDidLayoutChange(cb: () => void): { dispose(): void } {
    this.listeners.add(cb);
    return { dispose: () => this.listeners.delete(cb) };
  }
}

export class MemoryStorage {
  map = new Map<string, string>();
  refuse = false;
  getItem(k: string): string | null {
    if (this.refuse) throw new Error('refused');
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string): void {
    if (this.refuse) throw new Error('refused');
    this.map.set(k, v);
  }
  removeItem(k: string): void {
    if (this.refuse) throw new Error('refused');
    this.map.delete(k);
  }
}
