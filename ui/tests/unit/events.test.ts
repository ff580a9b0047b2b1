import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { createConnectionStore, decodeBinaryFrame } from '../../core/events';
import { createBrowserTransport } from '../../core/transport';
import type { AudioEvent, EngineEvent } from '../../core/types';
import { FakeClock, FakeSocket } from './support';

/** Builds a little-endian frame from typed pieces. */
function frame(parts: ([string, number | bigint | string] | ['raw', Uint8Array])[]): Uint8Array {
  const bytes: number[] = [];
  const dv = new DataView(new ArrayBuffer(8));
  const push = (n: number) => bytes.push(...new Uint8Array(dv.buffer, 0, n));
  for (const [kind, v] of parts) {
    switch (kind) {
      case 'u8': dv.setUint8(0, v as number); push(1); break;
      case 'u16': dv.setUint16(0, v as number, true); push(2); break;
      case 'u32': dv.setUint32(0, v as number, true); push(4); break;
      case 'u64': dv.setBigUint64(0, BigInt(v as number), true); push(8); break;
      case 'i16': dv.setInt16(0, v as number, true); push(2); break;
      case 'f32': dv.setFloat32(0, v as number, true); push(4); break;
      case 'str': {
        const b = new TextEncoder().encode(v as string);
        dv.setUint16(0, b.length, true);
        push(2);
        bytes.push(...b);
        break;
      }
      case 'raw': bytes.push(...(v as Uint8Array)); break;
    }
  }
  return Uint8Array.from(bytes);
}

const audioHead = (radio = 'r1', ch = 'ch7') => [['u8', 1], ['u64', 12345678901], ['str', radio], ['str', ch]] as [string, number | string][];

describe('binary frames', () => {
  test('audio frame with samples', () => {
    const f = frame([...audioHead('無線1', 'ch7'), ['i16', 0], ['i16', -32768], ['i16', 32767]]);
    assert.deepEqual(decodeBinaryFrame(f), {
      type: 'audio', radio_id: '無線1', channel_id: 'ch7', seq: 12345678901, pcm: [0, -32768, 32767],
    });
  });

  test('a frame inside a larger buffer at an odd offset decodes the same', () => {
    const f = frame([...audioHead(), ['i16', -5], ['i16', 7]]);
    const big = new Uint8Array(f.length + 3);
    big.set(f, 1);
    assert.deepEqual((decodeBinaryFrame(big.subarray(1, 1 + f.length)) as AudioEvent | undefined)?.pcm ?? null, [-5, 7]);
  });

  test('audio frame with no samples gives an empty pcm', () => {
    assert.deepEqual((decodeBinaryFrame(frame(audioHead())) as AudioEvent | undefined)?.pcm ?? null, []);
  });

  test('waterfall frame', () => {
    const f = frame([['u8', 2], ['u64', 9], ['u64', 2 ** 53], ['u32', 2048000], ['str', 'r2'], ['f32', -90.5], ['f32', -30.25]]);
    assert.deepEqual(decodeBinaryFrame(f.buffer as ArrayBuffer), {
      type: 'waterfall', radio_id: 'r2', seq: 9, center_hz: 2 ** 53, span_hz: 2048000, bins: [-90.5, -30.25],
    });
  });

  const bad: [string, Uint8Array][] = [
    ['empty', new Uint8Array(0)],
    ['unknown kind', frame([['u8', 3], ['u64', 1]])],
    ['audio with an odd sample part', frame([...audioHead(), ['i16', 1], ['raw', Uint8Array.of(5)]])],
    ['audio string length past the end', frame([['u8', 1], ['u64', 1], ['u16', 40], ['raw', new TextEncoder().encode('r1')]])],
    ['audio truncated in seq', frame([['u8', 1], ['raw', Uint8Array.of(1, 2, 3)]])],
    ['audio without channel id', frame([['u8', 1], ['u64', 1], ['str', 'r1']])],
    ['waterfall floats not a multiple of 4', frame([['u8', 2], ['u64', 1], ['u64', 1], ['u32', 1], ['str', 'r'], ['f32', 1], ['raw', Uint8Array.of(0, 0)]])],
    ['waterfall truncated in span', frame([['u8', 2], ['u64', 1], ['u64', 1], ['u16', 1]])],
  ];
  for (const [name, bytes] of bad) test(`malformed: ${name}`, () => assert.equal(decodeBinaryFrame(bytes), undefined));
});

function setup() {
  FakeSocket.reset();
  const clock = new FakeClock();
  const connection = createConnectionStore();
  const t = createBrowserTransport({
    fetch: async () => { throw new Error('unused'); },
    WebSocket: FakeSocket,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    location: { protocol: 'https:', host: 'rx.example:8443' },
    connection,
  });
  return { clock, connection, t };
}

describe('event stream', () => {
  test('connects to the page origin on the first subscription, wss for https', async () => {
    const { t } = setup();
    t.onReconnect(() => {});
    assert.equal(FakeSocket.all.length, 0, 'onReconnect does not start the stream');
    await t.subscribe(() => {});
    await t.onNotice(() => {});
    assert.equal(FakeSocket.all.length, 1);
    assert.equal(FakeSocket.last().url, 'wss://rx.example:8443/api/events');
    assert.equal(FakeSocket.last().binaryType, 'arraybuffer');
  });

  test('a server that accepts at once: never disconnected, no reconnect call', async () => {
    const { t, clock, connection } = setup();
    let reconnects = 0;
    t.onReconnect(() => reconnects++);
    await t.subscribe(() => {});
    FakeSocket.last().open();
    clock.advance(10000);
    assert.equal(connection.getState().connected, true);
    assert.equal(reconnects, 0);
  });

  test('a server down at start: banner after 3 s, retries 1 2 4 8 16 30 30 s apart, reset after it returns', async () => {
    const { t, clock, connection } = setup();
    let reconnects = 0;
    t.onReconnect(() => reconnects++);
    await t.subscribe(() => {});
    const attemptTimes: number[] = [clock.now];
    FakeSocket.last().close();
    assert.equal(connection.getState().connected, true, 'a quick refusal keeps the grace period');
    // Refuse each new socket as it is made, 100 ms at a time.
    let seen = FakeSocket.all.length;
    const connectedAt = new Map<number, boolean>();
    while (attemptTimes.length < 8) {
      clock.advance(100);
      connectedAt.set(clock.now, connection.getState().connected);
      if (FakeSocket.all.length > seen) {
        seen = FakeSocket.all.length;
        attemptTimes.push(clock.now);
        if (attemptTimes.length < 8) FakeSocket.last().close();
      }
    }
    assert.equal(connectedAt.get(2900), true);
    assert.equal(connectedAt.get(3000), false);
    const gaps = attemptTimes.slice(1).map((at, i) => Math.round((at - attemptTimes[i]) / 1000));
    assert.deepEqual(gaps, [1, 2, 4, 8, 16, 30, 30]);
    FakeSocket.last().open();
    assert.equal(connection.getState().connected, true);
    assert.equal(reconnects, 0, 'the first successful open is not a reconnect');
    FakeSocket.last().close();
    assert.equal(connection.getState().connected, false);
    assert.deepEqual(clock.pending(), [1000], 'after an open the back-off starts again at 1 s');
    clock.advance(1000);
    FakeSocket.last().open();
    assert.equal(reconnects, 1);
    assert.equal(connection.getState().connected, true);
  });

  test('a first connection slower than 3 s shows the banner until it opens', async () => {
    const { t, clock, connection } = setup();
    await t.subscribe(() => {});
    clock.advance(3000);
    assert.equal(connection.getState().connected, false);
    FakeSocket.last().open();
    assert.equal(connection.getState().connected, true);
  });

  test('messages are routed by kind; junk is dropped; a replaced socket is ignored', async () => {
    const { t, clock } = setup();
    const engine: EngineEvent[] = [];
    const notices: string[] = [];
    const voice: unknown[] = [];
    await t.subscribe((e) => engine.push(e));
    const offNotice = await t.onNotice((n) => notices.push(n));
    await t.onVoiceComponentChanged((s) => voice.push(s));
    const ws = FakeSocket.last();
    ws.open();
    for (const junk of ['null', '42', '[1,2]', '"text"', '{broken', 'true']) ws.message(junk);
    ws.message(new Uint8Array([9, 9]).buffer);
    ws.message({ some: 'blob' });
    assert.equal(engine.length + notices.length + voice.length, 0);
    ws.message('{"type":"config_changed"}');
    ws.message('{"type":"presets_changed"}');
    ws.message('{"type":"voice_component_changed","status":{"state":"ready","version":"1.2"}}');
    ws.message('{"type":"process_stats","cpu_percent":3.5,"cores":8}');
    ws.message(frame([...audioHead(), ['i16', 3]]).buffer);
    assert.deepEqual(notices, ['config_changed', 'presets_changed']);
    assert.deepEqual(voice, [{ state: 'ready', version: '1.2' }]);
    assert.deepEqual(engine.map((e) => e.type), ['process_stats', 'audio']);
    offNotice();
    ws.message('{"type":"config_changed"}');
    assert.equal(notices.length, 2);
    ws.close();
    clock.advance(1000);
    assert.equal(FakeSocket.all.length, 2, 'removing the last listener does not close the stream');
    ws.message('{"type":"process_stats","cpu_percent":1,"cores":1}');
    ws.close();
    assert.equal(engine.length, 2, 'events of the old socket are ignored');
    assert.equal(FakeSocket.all.length, 2);
  });
});
