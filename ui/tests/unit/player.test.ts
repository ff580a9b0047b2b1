import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  AUDIO_FAILED,
  businessDays,
  CallPlayer,
  parseWav,
  RESUME_DROP,
  sortCalls,
  type OutputFile,
  type PreviewReply,
  type PreviewRequest,
} from '../../panels/call-player';

/** A WAV of these samples; `dataSize` overrides the data chunk's size field, `extra` goes before it. */
function wav(samples: number[], opts: { dataSize?: number; extra?: Uint8Array } = {}): Uint8Array {
  const extra = opts.extra ?? new Uint8Array(0);
  const fmt = new Uint8Array(24);
  const fv = new DataView(fmt.buffer);
  fmt.set([0x66, 0x6d, 0x74, 0x20]);
  fv.setUint32(4, 16, true);
  fv.setUint16(8, 1, true);
  fv.setUint16(10, 1, true);
  fv.setUint32(12, 8000, true);
  fv.setUint32(16, 16000, true);
  fv.setUint16(20, 2, true);
  fv.setUint16(22, 16, true);
  const total = 12 + fmt.length + extra.length + 8 + samples.length * 2;
  const out = new Uint8Array(total);
  const v = new DataView(out.buffer);
  out.set([0x52, 0x49, 0x46, 0x46], 0);
  v.setUint32(4, total - 8, true);
  out.set([0x57, 0x41, 0x56, 0x45], 8);
  out.set(fmt, 12);
  out.set(extra, 12 + fmt.length);
  let at = 12 + fmt.length + extra.length;
  out.set([0x64, 0x61, 0x74, 0x61], at);
  v.setUint32(at + 4, opts.dataSize ?? samples.length * 2, true);
  at += 8;
  samples.forEach((s, i) => v.setInt16(at + 2 * i, s, true));
  return out;
}

describe('reading call recordings', () => {
  test('a data size of 0 (header not yet patched) still gives every sample present', () => {
    assert.deepEqual([...parseWav(wav([1, -2, 3, 32767, -32768], { dataSize: 0 }))], [1, -2, 3, 32767, -32768]);
  });

  test('an odd-sized LIST chunk before the data is skipped with its pad byte', () => {
    const list = new Uint8Array(8 + 5 + 1);
    list.set([0x4c, 0x49, 0x53, 0x54]);
    new DataView(list.buffer).setUint32(4, 5, true);
    list.set([0x49, 0x4e, 0x46, 0x4f, 0x61], 8);
    list[13] = 0x7a; // the pad byte: not part of any chunk
    assert.deepEqual([...parseWav(wav([10, 20, 30], { extra: list }))], [10, 20, 30]);
  });

  test('short, foreign or data-less files give no samples', () => {
    const bytes = wav([1, 2]);
    const noRiff = bytes.slice();
    noRiff[0] = 0x58;
    for (const b of [new Uint8Array(11), noRiff, bytes.slice(0, 36)]) assert.equal(parseWav(b).length, 0);
  });
});

/** A player over a fake clock, a fake periodic timer and preview requests answered by the test. */
function rig(samples: number, opts: { resume?: boolean; push?: boolean } = {}) {
  let now = 1000;
  const pumps = new Map<number, () => void>();
  let seq = 0;
  const requests: { req: PreviewRequest; ok(reply?: Partial<PreviewReply>): void; fail(e: unknown): void }[] = [];
  const pushed: number[][] = [];
  let clears = 0;
  let wavDone: ((b: Uint8Array) => void) | null = null;
  const player = new CallPlayer({
    now: () => now,
    readWav: () => new Promise<Uint8Array>((ok) => (wavDone = ok)),
    tuningPreview: (req) =>
      new Promise<PreviewReply>((ok, fail) =>
        requests.push({
          req,
          // The chain answers the piece as it came, so the dropped head shows in the pushed length.
          ok: (reply = {}) => ok({ pcm: req.pcm, inputDb: -30, gainDb: 6, outputDb: -24, ...reply }),
          fail,
        }),
      ),
    push: (pcm) => {
      pushed.push(Array.from(pcm));
      return opts.push ?? true;
    },
    clear: () => {
      clears++;
    },
    resume: () => Promise.resolve(opts.resume ?? true),
    setInterval: (fn) => {
      pumps.set(++seq, fn);
      return seq;
    },
    clearInterval: (id) => {
      pumps.delete(id as number);
    },
  });
  const settle = () => new Promise<void>((ok) => setImmediate(ok));
  return {
    player,
    requests,
    pushed,
    clears: () => clears,
    /** Loads `samples` samples (value = index) and waits for the read. */
    async load(name = 'a.wav') {
      player.load(name, 7);
      wavDone!(wav(Array.from({ length: samples }, (_, i) => i % 30000)));
      await settle();
    },
    wavDone: (b: Uint8Array) => wavDone!(b),
    settle,
    /** Clock time passes by `ms` in 50 ms pump steps. */
    async tick(ms: number) {
      for (let t = 0; t < ms; t += 50) {
        now += 50;
        for (const fn of [...pumps.values()]) fn();
        await settle();
      }
    },
    /** Answers every open request, one after the other, as the pump sends them. */
    async answerAll() {
      for (let i = 0; i < 100; i++) {
        const open = requests.filter((r) => !(r as { done?: boolean }).done);
        if (open.length === 0) return;
        for (const r of open) {
          (r as { done?: boolean }).done = true;
          r.ok();
        }
        await settle();
      }
    },
  };
}

describe('CallPlayer', () => {
  test('plays in 800-sample pieces, at most one outstanding and 0.2 s ahead of the clock', async () => {
    const r = rig(8000);
    await r.load();
    assert.equal(r.player.getState().duration, 1);
    r.player.play();
    await r.settle();
    assert.equal(r.requests.length, 1);
    assert.deepEqual({ ...r.requests[0].req, pcm: r.requests[0].req.pcm.length }, {
      session: r.player.session,
      reset: true,
      caller: 7,
      pcm: 800,
      bypass: false,
      last: false,
    });
    await r.answerAll();
    // 0.2 s at the clock's start: two pieces and no more.
    assert.equal(r.requests.length, 2);
    assert.equal(r.requests[1].req.reset, false);
    await r.tick(200);
    await r.answerAll();
    assert.equal(r.requests.length, 4);
    assert.deepEqual(r.player.getState().meters, { inputDb: -30, gainDb: 6, outputDb: -24 });
    assert.match(r.player.session, /^call-[0-9a-z]+-[0-9a-z]+$/);
  });

  test('pause then play continues the session and drops the first 256 samples; with bypass none are dropped', async () => {
    for (const bypass of [false, true]) {
      const r = rig(16000);
      await r.load();
      r.player.play();
      await r.settle();
      await r.answerAll();
      await r.tick(300);
      r.player.pause();
      const s = r.player.getState();
      assert.equal(s.playing, false);
      assert.ok(Math.abs(s.position - 0.3) < 1e-9, `position ${s.position}`);
      assert.ok(r.clears() >= 1);
      r.player.setBypass(bypass);
      const before = r.requests.length;
      r.player.play();
      await r.settle();
      const next = r.requests[before];
      assert.equal(next.req.reset, false);
      assert.equal(next.req.bypass, bypass);
      assert.equal(next.req.pcm[0], Math.floor(0.3 * 8000));
      next.ok();
      await r.settle();
      assert.equal(r.pushed.at(-1)!.length, bypass ? 800 : 800 - RESUME_DROP);
    }
  });

  test('a seek while playing starts a fresh session at floor(t × 8000)', async () => {
    const r = rig(16000);
    await r.load();
    r.player.play();
    await r.settle();
    await r.answerAll();
    r.player.seek(1.23456);
    await r.settle();
    const last = r.requests.at(-1)!.req;
    assert.equal(last.reset, true);
    assert.equal(last.pcm[0], Math.floor(1.23456 * 8000));
    assert.equal(r.player.getState().playing, true);
    // A reply of the request from before the seek is dropped.
    r.requests[0].ok({ pcm: [9, 9, 9] });
    await r.settle();
    assert.ok(!r.pushed.some((p) => p.length === 3));
  });

  test('with loop on, the end returns to 0 with a fresh session; without it, playing ends at 0', async () => {
    for (const loop of [true, false]) {
      const r = rig(1600);
      await r.load();
      r.player.setLoop(loop);
      r.player.play();
      await r.settle();
      await r.answerAll();
      assert.equal(r.requests.at(-1)!.req.last, true);
      const sent = r.requests.length;
      await r.tick(250);
      await r.answerAll();
      const s = r.player.getState();
      assert.equal(s.playing, loop);
      if (loop) {
        assert.ok(s.position < 0.1);
        assert.equal(r.requests[sent].req.reset, true);
        assert.equal(r.requests[sent].req.pcm[0], 0);
      } else {
        assert.equal(s.position, 0);
        assert.equal(r.requests.length, sent);
      }
    }
  });

  test('play pressed while loading starts as soon as the file is read', async () => {
    const r = rig(0);
    r.player.load('b.wav', null);
    r.player.play();
    await r.settle();
    assert.equal(r.requests.length, 0);
    r.wavDone(wav([1, 2, 3]));
    await r.settle();
    await r.settle();
    assert.equal(r.requests.length, 1);
    assert.deepEqual(r.requests[0].req.pcm, [1, 2, 3]);
    assert.equal(r.requests[0].req.last, true);
  });

  test('failures: an unreadable file, a preview error, audio that cannot start, a refused chunk', async () => {
    const bad = rig(0);
    bad.player.load('x.wav', null);
    bad.wavDone(new Uint8Array(4));
    await bad.settle();
    assert.equal(bad.player.getState().error, '音声を読めませんでした');

    const r = rig(16000);
    await r.load();
    r.player.play();
    await r.settle();
    await r.answerAll();
    await r.tick(100);
    r.requests.at(-1)!.fail(new Error('壊れた'));
    await r.settle();
    const s = r.player.getState();
    assert.equal(s.error, '壊れた');
    assert.equal(s.playing, false);
    assert.ok(Math.abs(s.position - 0.1) < 1e-9);

    const mute = rig(8000, { resume: false });
    await mute.load();
    mute.player.play();
    await mute.settle();
    assert.equal(mute.player.getState().error, AUDIO_FAILED);

    const refused = rig(8000, { push: false });
    await refused.load();
    refused.player.play();
    await refused.settle();
    refused.requests[0].ok();
    await refused.settle();
    assert.equal(refused.player.getState().error, AUDIO_FAILED);
  });

  test('a stop drops a pending read and returns to no file', async () => {
    const r = rig(0);
    r.player.load('c.wav', null);
    r.player.stop();
    r.wavDone(wav([1, 2]));
    await r.settle();
    assert.deepEqual(
      { name: r.player.getState().name, duration: r.player.getState().duration },
      { name: null, duration: 0 },
    );
  });
});

describe('the listed days and calls', () => {
  const f = (day: string, kind: string, replay = false): OutputFile => ({
    name: `${day}-${kind}`,
    kind,
    business_day: day,
    size: 1,
    modified: 0,
    replay,
  });

  test('a day with live and replayed outputs appears twice, the live one first', () => {
    const files = [f('2024-05-01', 'wav', true), f('2024-05-02', 'frames'), f('2024-05-01', 'wav'), f('2024-05-01', 'wav'), f('2024-04-30', 'events')];
    assert.deepEqual(
      businessDays(files, new Set(['wav'])).map((d) => d.label),
      ['2024-05-01', '2024-05-01（再生）'],
    );
    assert.deepEqual(
      businessDays(files, new Set(['frames', 'events'])).map((d) => d.day),
      ['2024-05-02', '2024-04-30'],
    );
  });

  test('calls newest first, unparsable times last', () => {
    const c = (started_at: string) => ({ name: started_at, channel: 'c', started_at, duration_sec: 1 });
    assert.deepEqual(
      sortCalls([c('bad'), c('2024-05-01T10:00:00+09:00'), c('2024-05-01T11:00:00+09:00')]).map((x) => x.name),
      ['2024-05-01T11:00:00+09:00', '2024-05-01T10:00:00+09:00', 'bad'],
    );
  });
});
