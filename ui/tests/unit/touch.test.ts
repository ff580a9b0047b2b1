import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { ArmingPress, GROUP_HOLD_MS, inertiaStep, TAB_HOLD_MS, TabSwipe } from '../../panels/touch';
import { FakeClock } from './support';

function press(clock: FakeClock, holdMs = TAB_HOLD_MS) {
  const log: string[] = [];
  const p = new ArmingPress(100, 50, holdMs, { onArm: () => log.push('arm'), onDrag: (x, y) => log.push(`drag ${x},${y}`), onEnd: () => log.push('end') }, clock);
  return { p, log };
}

describe('arming a drag by holding still', () => {
  test('a finger held still for 500 ms on a tab arms; 5 px then starts the drag', () => {
    const clock = new FakeClock();
    const { p, log } = press(clock);
    clock.advance(499);
    p.move(103, 52);
    assert.deepEqual(log, [], 'not yet armed, and a small wobble does not cancel');
    clock.advance(1);
    assert.deepEqual(log, ['arm']);
    p.move(104, 50);
    assert.equal(p.state, 'armed', '4 px is not yet a drag');
    p.move(105, 50);
    assert.deepEqual(log, ['arm', 'drag 105,50']);
    p.move(150, 50);
    p.end();
    assert.deepEqual(log, ['arm', 'drag 105,50', 'end']);
  });

  test('the empty part of a tab strip arms after 250 ms', () => {
    const clock = new FakeClock();
    const { p, log } = press(clock, GROUP_HOLD_MS);
    clock.advance(250);
    assert.deepEqual(log, ['arm']);
    assert.equal(p.state, 'armed');
  });

  test('10 px within the first 100 ms scrolls the tab strip and never arms', () => {
    const clock = new FakeClock();
    const { p, log } = press(clock);
    const swipe = new TabSwipe(1, 100, 50, 300, 0);
    const offsets: (number | null)[] = [];
    for (const [t, x] of [
      [40, 104],
      [80, 110],
    ]) {
      clock.advance(t - clock.now);
      p.move(x, 50);
      offsets.push(swipe.move(t, x, 50));
    }
    assert.deepEqual(offsets, [null, 290]);
    assert.equal(swipe.scrolling, true);
    assert.deepEqual(log, ['end'], 'the pending press is dropped');
    clock.advance(2000);
    assert.deepEqual(log, ['end'], 'and never arms');
    assert.deepEqual(clock.pending(), []);
  });

  test('an immediate arming (long press) arms once; lifting before arming drops the press', () => {
    const clock = new FakeClock();
    const { p, log } = press(clock);
    p.arm();
    p.arm();
    clock.advance(600);
    assert.deepEqual(log, ['arm']);
    const second = press(clock);
    clock.advance(200);
    second.p.end();
    clock.advance(1000);
    assert.deepEqual(second.log, ['end']);
  });
});

describe('swiping the tab strip', () => {
  test('the release velocity uses the last 100 ms, keeping at least two samples', () => {
    const s = new TabSwipe(1, 0, 0, 500, 0);
    s.move(10, -20, 0);
    s.move(200, -40, 0);
    s.move(210, -60, 0);
    // Samples older than 100 ms before the last event are gone: (200, -40) and (210, -60) remain.
    assert.equal(s.release(), -2);
    const slow = new TabSwipe(1, 0, 0, 0, 0);
    slow.move(500, 20, 0);
    assert.equal(slow.release(), 20 / 500, 'two samples are kept however old');
    const still = new TabSwipe(1, 0, 0, 0, 0);
    assert.equal(still.release(), null);
  });

  test('the glide slows by 0.996 per ms and stops below 0.02 px per ms', () => {
    const r = inertiaStep(1, 16);
    assert.equal(r.delta, 16);
    assert.ok(Math.abs(r.velocity - 0.996 ** 16) < 1e-12);
    let v = 2;
    let travelled = 0;
    let frames = 0;
    for (;;) {
      const s = inertiaStep(v, 16);
      travelled += s.delta;
      v = s.velocity;
      frames++;
      if (s.done) break;
    }
    assert.ok(Math.abs(v) < 0.02 && frames < 100 && travelled > 450 && travelled < 550, `${frames} frames, ${travelled} px`);
  });
});
