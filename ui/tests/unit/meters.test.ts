import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { channelSignal, SignalMeters } from '../../panels/meters';
import {
  durationText,
  gainText,
  inputText,
  iqButton,
  radioGainText,
  replayView,
  seekCommand,
  signalRangeText,
} from '../../panels/radio-text';
import type { IqRecordingState, RadioStatus } from '../../core/store';
import type { FrameRecord, Playback } from '../../core/types';

const frame = (standard: string, kind: string, ch = 'c1', radio = 'r1') => ({
  radio_id: radio,
  channel_id: ch,
  rec: { ts: '', radio, ch, freq_hz: 0, standard, kind } as FrameRecord,
});

/** A flat spectrum at -100 dB over 1 MHz around 154 MHz, with a level at one channel. */
function spectrum(radio: string, peaks: Record<number, number>, n = 1000) {
  const bins = new Array<number>(n).fill(-100);
  for (const [f, db] of Object.entries(peaks)) {
    const at = Math.round(((Number(f) - 153.5e6) / 1e6) * n);
    for (let i = at - 4; i <= at + 4; i++) bins[i] = db;
  }
  return { radio_id: radio, center_hz: 154e6, span_hz: 1e6, bins };
}

describe('reception rates', () => {
  test('ok frames over the last 10 s; unknown T102 and idle T61 frames count only in the total', () => {
    const m = new SignalMeters();
    const t0 = 1_000_000;
    m.frame(frame('t102-s', 'voice'), t0);
    m.frame(frame('t102-s', 'unknown'), t0 + 100);
    m.frame(frame('t61-n', 'traffic', 'c2'), t0 + 200);
    m.frame(frame('t61-n', 'idle', 'c2'), t0 + 1200);
    assert.equal(m.channelRate('c1', t0 + 1500), 0.5);
    assert.equal(m.channelRate('c2', t0 + 1500), 0.5);
    assert.equal(m.radioRate('r1', t0 + 1500), 0.5);
    assert.equal(m.channelRate({ id: 'c1', kind: 'control' }, t0 + 1500), null, 'control channels have no rate');
    assert.equal(m.radioRate('r1', t0 + 10_000), 0, 'the first second has left the window');
    assert.equal(m.radioRate('r1', t0 + 11_500), null, 'no frames in the last 10 s');
    assert.equal(m.channelRate('nothing', t0), null);
  });

  test('old buckets are dropped as new seconds begin', () => {
    const m = new SignalMeters();
    for (let s = 0; s < 30; s++) m.frame(frame('t102-s', s < 20 ? 'unknown' : 'voice'), s * 1000);
    assert.equal(m.channelRate('c1', 29_000), 1);
  });
});

describe('signal levels', () => {
  test('level above the median floor, none for a channel past the spectrum edge or without targets', () => {
    const s = spectrum('r1', { 154.1e6: -80 });
    assert.ok(Math.abs(channelSignal(s.bins, s.center_hz, s.span_hz, 154.1e6)! - 20) < 1e-9);
    assert.equal(channelSignal(s.bins, s.center_hz, s.span_hz, 153.5e6 + 1000), null);
    assert.equal(channelSignal(s.bins, s.center_hz, s.span_hz, 154.5e6 - 1000), null);
    assert.equal(channelSignal([], s.center_hz, s.span_hz, 154e6), null);
    assert.equal(channelSignal(s.bins, s.center_hz, 0, 154e6), null);
  });

  test('spectra closer than 250 ms are skipped; values are smoothed while fresh and expire after 3 s', () => {
    const m = new SignalMeters();
    m.spectrum(spectrum('r1', { 154.1e6: -80 }), 0);
    assert.equal(m.signal('a', 0), null, 'no targets, nothing measured');
    m.setTargets('r1', [{ id: 'a', freqHz: 154.1e6 }, { id: 'edge', freqHz: 153.5e6 }]);
    m.spectrum(spectrum('r1', { 154.1e6: -80 }), 1000);
    assert.ok(Math.abs(m.signal('a', 1000)! - 20) < 1e-9);
    m.spectrum(spectrum('r1', { 154.1e6: -60 }), 1100);
    assert.ok(Math.abs(m.signal('a', 1100)! - 20) < 1e-9, 'a spectrum 100 ms later is ignored');
    m.spectrum(spectrum('r1', { 154.1e6: -60 }), 1300);
    assert.ok(Math.abs(m.signal('a', 1300)! - 25) < 1e-9, '20 + (40 - 20) × 0.25');
    assert.equal(m.signal('edge', 1300), null);
    assert.equal(m.signal('a', 4300), null, 'expired');
    m.spectrum(spectrum('r1', { 154.1e6: -60 }), 4400);
    assert.ok(Math.abs(m.signal('a', 4400)! - 40) < 1e-9, 'an expired value is not smoothed into');
  });

  test('signal texts: one value when they round alike, else the weakest to the strongest', () => {
    assert.equal(signalRangeText([12.2, 12.4]), '+12 dB');
    assert.equal(signalRangeText([15, 3]), '+3〜+15 dB');
    assert.equal(signalRangeText([-2.6, 4]), '−3〜+4 dB');
    assert.equal(signalRangeText([]), '—');
  });
});

describe('radio line texts', () => {
  test('inputs and gains by kind', () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ type: 'cu8', path: '/data/rec/demo.cu8' }, 'cu8 demo.cu8'],
      [{ type: 'rtl_tcp', host: 'pi', port: 1234 }, 'rtl_tcp pi:1234'],
      [{ type: 'spy_server', host: 'h', port: 5555 }, 'SpyServer h:5555'],
      [{ type: 'rtl_sdr', serial: '0123456789ABC' }, 'RTL-SDR 56789ABC'],
      [{ type: 'hack_rf', serial: 'aa' }, 'HackRF aa'],
      [{ type: 'soapy', driver: 'lime', serial: '', args: { uri: 'usb:1' } }, 'SoapySDR（lime） usb:1'],
      [{ type: 'soapy', driver: 'lime', serial: '', args: {} }, 'SoapySDR（lime）'],
    ];
    for (const [d, text] of cases) assert.equal(inputText(d as never), text);
    const gains: [Record<string, unknown>, string][] = [
      [{ type: 'rtl_sdr', gain: { mode: 'auto' } }, 'AGC'],
      [{ type: 'rtl_sdr', gain: { mode: 'manual_db', db: 29.7 } }, '29.7 dB'],
      [{ type: 'airspy', lna: 5, mixer: 6, vga: 7, lna_agc: true, mixer_agc: false }, 'LNA自動/MIX6/VGA7'],
      [{ type: 'hack_rf', amp: true, lna_db: 16, vga_db: 20 }, 'AMP/LNA16/VGA20'],
      [{ type: 'hack_rf', amp: false, lna_db: 16, vga_db: 20 }, 'LNA16/VGA20'],
      [{ type: 'soapy', agc: false, elements: { TIA: 3, LNA: 10 } }, 'LNA 10 / TIA 3 dB'],
      [{ type: 'soapy', agc: true, elements: {} }, '自動'],
      [{ type: 'soapy', agc: false, elements: {} }, '—'],
      [{ type: 'spy_server', gain: 8 }, 'gain 8'],
      [{ type: 'none' }, '—'],
    ];
    for (const [g, text] of gains) assert.equal(gainText(g as never), text);
    assert.equal(radioGainText({ device: { type: 'rtl_tcp', control: false }, gain: { type: 'rtl_sdr', gain: { mode: 'auto' } } }), '受信のみ');
    assert.equal(radioGainText({ device: { type: 'rtl_tcp', control: true }, gain: { type: 'rtl_sdr', gain: { mode: 'auto' } } }), 'AGC');
  });

  test('durations', () => {
    assert.equal(durationText(5400), '1:30:00');
    assert.equal(durationText(65.9), '1:05');
    assert.equal(durationText(0), '0:00');
    assert.equal(durationText(3599), '59:59');
  });
});

describe('I/Q capture button', () => {
  const status = (state: string): RadioStatus => ({ state: { state: state as never }, queue_fill: 0, dropped: 0, overflow: 0, playback: null });
  const rec = (over: Partial<IqRecordingState> = {}): IqRecordingState => ({
    recording: true,
    trigger: 'voice',
    path: '/out/iq/cap_1.cu8',
    bytes: 12_345_678,
    dropped_chunks: 0,
    startedAt: 1000,
    ...over,
  });

  test('labels and titles of each state', () => {
    assert.deepEqual(iqButton(status('running'), undefined, false, 0), { label: '● IQ 録音', title: 'IQ（cu8）を出力先の iq フォルダに録音する', disabled: false, tone: 'idle' });
    assert.equal(iqButton(status('running'), rec({ recording: false }), false, 0).title, 'IQ（cu8）を出力先の iq フォルダに録音する。前回: cap_1.cu8');
    assert.deepEqual(iqButton(status('running'), undefined, true, 0), { label: '開始待ち…', title: '録音の開始を待っている。押すと取り消す', disabled: false, tone: 'waiting' });
    const manual = iqButton(status('running'), rec({ trigger: 'manual' }), true, 43_500);
    assert.equal(manual.label, '■ 停止 42s 12.3MB');
    assert.equal(manual.title, 'IQ を録音中: cap_1.cu8。押すと止める');
    const voice = iqButton(status('running'), rec(), false, 2000);
    assert.equal(voice.label, '自動 1s 12.3MB');
    assert.equal(voice.title, '音声に合わせて IQ を自動で録音中: cap_1.cu8。押すと音声が途切れても録音を続ける');
  });

  test('only running radios record; while reconnecting only a pending request can be cancelled', () => {
    assert.deepEqual(
      [iqButton(status('idle'), undefined, false, 0).disabled, iqButton(status('idle'), undefined, false, 0).title],
      [true, '受信中の無線機だけ録音できます'],
    );
    assert.equal(iqButton(undefined, undefined, false, 0).disabled, true);
    const reconnecting = iqButton(status('reconnecting'), undefined, false, 0);
    assert.deepEqual([reconnecting.disabled, reconnecting.title], [true, '再接続中は録音を始められません']);
    const cancel = iqButton(status('reconnecting'), undefined, true, 0);
    assert.deepEqual([cancel.disabled, cancel.label], [false, '開始待ち…']);
  });
});

describe('replay controls', () => {
  const pb = (over: Partial<Playback> = {}): Playback => ({
    pos: 2048000 * 61.5,
    total: 2048000 * 5400,
    sample_rate: 2048000,
    speed: 1,
    paused: false,
    ended: false,
    started_utc: null,
    ...over,
  });

  test('a 90-minute replay without a start time shows its length as 1:30:00 and the elapsed time', () => {
    const v = replayView(pb(), null);
    assert.equal(v.positionText, '1:01 / 1:30:00');
    assert.deepEqual(v.clock, { text: '1:01', title: '録音した時刻が分からないので、先頭からの経過' });
    assert.deepEqual(v.button, { label: '一時停止', command: { type: 'pause' } });
    assert.equal(v.endSeconds, 5400);
  });

  test('with a start time the clock shows the local time of the position, the dragged one while dragging', () => {
    const start = new Date(2025, 5, 1, 9, 0, 0).getTime();
    const v = replayView(pb({ started_utc: new Date(start).toISOString() }), null);
    assert.deepEqual(v.clock, { text: '2025-06-01 09:01:01', title: '録音した時刻' });
    const dragged = replayView(pb({ started_utc: new Date(start).toISOString() }), 3600);
    assert.equal(dragged.clock.text, '2025-06-01 10:00:00');
    assert.equal(dragged.positionText, '1:00:00 / 1:30:00');
  });

  test('the button resumes a paused or ended replay; seeking sends whole samples', () => {
    assert.deepEqual(replayView(pb({ paused: true }), null).button, { label: '再生', command: { type: 'resume' } });
    assert.equal(replayView(pb({ ended: true, paused: true }), null).button.label, '先頭から再生');
    assert.deepEqual(seekCommand(12.5, pb({ sample_rate: 1024000 })), { type: 'seek', samples: 12800000 });
    assert.deepEqual(seekCommand(3, pb({ sample_rate: 0 })), { type: 'seek', samples: 3 });
    assert.equal(replayView(pb({ pos: 2048000 * 6000 }), null).posSeconds, 5400, 'never past the end');
  });
});
