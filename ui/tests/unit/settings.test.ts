import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { defaultConfig } from '../../core/store';
import type { AppConfig, Channel, DeviceEntry, Preset, RadioConfig } from '../../core/types';
import { placePopover } from '../../panels/popover';
import {
  applyPreset,
  argKey,
  changeDevice,
  channelLabel,
  deviceForOption,
  fillSoapyElements,
  HACKRF_RANGE,
  iqMinuteMb,
  isPresent,
  newRadio,
  OPTION_CU8,
  OPTION_RTL_TCP,
  planHint,
  planRate,
  portFromInput,
  rateLabel,
  RATES,
} from '../../settings/radio-logic';
import { channelId, cleanFreq, editRow, newRow, reconcile, renameMap, toEditorIssues } from '../../settings/preset-logic';
import {
  applyDisplayChange,
  channelShortName,
  createLocalPrefsStore,
  deepEqual,
  groupColor,
  numberFieldText,
  numberFieldValue,
  recordingIndicator,
} from '../../settings/shared';
import { bannerText, bannerVisible, percentage, progressAction, reduceUpdate, type UpdateAction, type UpdateState } from '../../settings/update-logic';
import { checkPort, isLoopback, parseHosts } from '../../settings/web-logic';
import { mergeTcp } from '../../settings/output-logic';

const radio = (over: Partial<RadioConfig> = {}): RadioConfig => ({
  id: 'r1',
  label: 'A',
  device: { type: 'rtl_sdr', serial: '0001' },
  center_hz: 399243750,
  sample_rate: 1024000,
  gain: { type: 'rtl_sdr', gain: { mode: 'auto' }, bias_t: true, direct_sampling: true },
  ppm: 0,
  preset: null,
  monitored: [],
  ...over,
});
const dev = (over: Partial<DeviceEntry>): DeviceEntry => ({ driver: 'rtlsdr', serial: '', label: 'x', unique: true, ...over });
const ch = (id: string, freq: number, over: Partial<Channel> = {}): Channel => ({ id, name: id, freq_hz: freq, standard: 't102-s', kind: 'voice', group: '', ...over });

describe('radio editor rules', () => {
  test('the window rule and preset application keep only channels 10 kHz to rate/2-75 kHz away', () => {
    const preset: Preset = {
      id: 'p',
      label: 'P',
      origin: 'standard',
      center_hz: 400000000,
      channels: [ch('near', 400005000), ch('in', 400010000), ch('edge', 400437000), ch('out', 400437001), ch('low', 399563000)],
    };
    const r = applyPreset(radio({ monitored: ['old'] }), preset);
    assert.equal(r.preset, 'p');
    assert.equal(r.center_hz, 400000000);
    assert.deepEqual(r.monitored, ['in', 'edge', 'low']);
    const allOut = applyPreset(radio({ sample_rate: 256000 }), { ...preset, channels: [ch('far', 400200000)] });
    assert.deepEqual(allOut.monitored, []);
  });

  test('rate hints on a HackRF and on SoapySDR ranges', () => {
    assert.deepEqual(
      RATES.map((r) => `${rateLabel(r)}${planHint(planRate(r, HACKRF_RANGE))}`),
      ['256 ksps（HW 2.048 M → 1/8）', '1.024 Msps（HW 2.048 M → 1/2）', '1.536 Msps（HW 3.072 M → 1/2）', '2.048 Msps'],
    );
    assert.deepEqual(planRate(1024000, [[1000000, 1010000]]), null);
    assert.deepEqual(planRate(1024000, [[100000007, 200000000]]), null, 'down above 4096');
    assert.deepEqual(planRate(1024000, [[1536000, 1536000]]), { kind: 'rational', hw: 1536000, up: 2, down: 3 });
    assert.equal(planHint(planRate(1024000, [[1536000, 1536000]])), '（HW 1.536 M → 2/3）');
    assert.equal(planRate(0, HACKRF_RANGE), null);
    assert.equal(planHint(null), '（この機種では使えない）');
    assert.deepEqual(planRate(1024001, [[1024000, 1024000]]), { kind: 'none', hw: 1024001 }, 'one hertz of slack');
  });

  test('a new radio takes the first free device, else an empty cu8 replay', () => {
    const config: AppConfig = { ...defaultConfig(), radios: [radio()] };
    const devices = [
      dev({ serial: '0001' }),
      dev({ driver: 'soapy', soapy_driver: 'plutosdr', serial: '', args: { uri: 'usb:1', b: '2' } }),
    ];
    const r = newRadio('r9', config, devices);
    assert.deepEqual(r, {
      id: 'r9',
      label: '受信2',
      device: { type: 'soapy', driver: 'plutosdr', serial: '', args: { uri: 'usb:1', b: '2' } },
      center_hz: 399243750,
      sample_rate: 1024000,
      ppm: 0,
      gain: { type: 'soapy', agc: false, elements: {}, bias_t: false },
      monitored: [],
      preset: null,
    });
    const none = newRadio('r2', config, [dev({ serial: '0001' })]);
    assert.deepEqual(none.device, { type: 'cu8', path: '' });
    assert.deepEqual(none.gain, { type: 'none' });
    const hack = newRadio('r3', defaultConfig(), [dev({ driver: 'hackrf', serial: 'ab' })]);
    assert.deepEqual(hack.gain, { type: 'hack_rf', amp: false, lna_db: 32, vga_db: 20, bias_t: false });
    assert.equal(hack.label, '受信1');
  });

  test('argument keys and presence', () => {
    assert.equal(argKey('S1', { uri: 'x' }), 'serial=S1');
    assert.equal(argKey('', { uri: 'x', a: '1' }), 'uri=x');
    assert.equal(argKey('', { z: '1', a: '2' }), 'a=2,z=1');
    assert.equal(isPresent({ type: 'rtl_sdr', serial: '0001' }, []), false);
    assert.equal(isPresent({ type: 'rtl_sdr', serial: '0001' }, [dev({ serial: '0001' })]), true);
    assert.equal(isPresent({ type: 'rtl_tcp', host: 'h', port: 1, control: true }, []), true);
  });

  test('the gain on a device change', () => {
    const rtl = radio();
    const tcp = changeDevice(rtl, deviceForOption(OPTION_RTL_TCP, rtl.device, []));
    assert.deepEqual(tcp.device, { type: 'rtl_tcp', host: '', port: 1234, control: true });
    assert.deepEqual(tcp.gain, rtl.gain, 'an RTL-SDR gain stays on rtl_tcp');
    const keepTcp = deviceForOption(OPTION_RTL_TCP, { type: 'rtl_tcp', host: 'h', port: 9, control: false }, []);
    assert.deepEqual(keepTcp, { type: 'rtl_tcp', host: 'h', port: 9, control: false });
    const hack = changeDevice(rtl, deviceForOption('0', rtl.device, [dev({ driver: 'hackrf', serial: 'h' })]));
    assert.deepEqual(hack.gain, { type: 'hack_rf', amp: false, lna_db: 32, vga_db: 20, bias_t: false });
    const soapyA = radio({ device: { type: 'soapy', driver: 'a', serial: '', args: {} }, gain: { type: 'soapy', agc: true, elements: { LNA: 3 }, bias_t: false } });
    assert.deepEqual(changeDevice(soapyA, { type: 'soapy', driver: 'a', serial: 'x', args: {} }).gain, soapyA.gain);
    assert.deepEqual(changeDevice(soapyA, { type: 'soapy', driver: 'b', serial: '', args: {} }).gain, { type: 'soapy', agc: false, elements: {}, bias_t: false });
    const cu8 = changeDevice(radio({ device: { type: 'cu8', path: '/x.cu8' }, gain: { type: 'none' } }), deviceForOption('0', { type: 'cu8', path: '/x.cu8' }, [dev({ serial: '1' })]));
    assert.deepEqual(deviceForOption(OPTION_CU8, cu8.device, []), { type: 'cu8', path: '' });
    assert.deepEqual(cu8.gain, { type: 'rtl_sdr', gain: { mode: 'manual_db', db: 40.2 }, bias_t: false, direct_sampling: false });
  });

  test('ports typed into a field', () => {
    assert.equal(portFromInput('70000'), 65535);
    assert.equal(portFromInput('12a'), null);
    assert.equal(portFromInput(''), 0);
    assert.equal(portFromInput('1234'), 1234);
  });

  test('SoapySDR elements get the middle of their range on the step', () => {
    const caps = { gains: [{ name: 'LNA', min_db: 0, max_db: 30, step_db: 1 }, { name: 'PGA', min_db: 0, max_db: 19, step_db: 0 }, { name: 'X', min_db: -1, max_db: 0, step_db: 5 }], has_agc: true, rate_ranges: [], bias_t: false };
    const gain = { type: 'soapy', agc: false, elements: { LNA: 2 }, bias_t: false };
    assert.deepEqual(fillSoapyElements(gain, caps), { ...gain, elements: { LNA: 2, PGA: 9.5, X: 0 } });
    const full = { ...gain, elements: { LNA: 1, PGA: 1, X: 0 } };
    assert.equal(fillSoapyElements(full, caps), full);
  });

  test('channel texts in the grid', () => {
    assert.equal(channelLabel({ name: '北 1', group: '北', freq_hz: 399243750 }), '北 1 399.24375');
    assert.equal(channelLabel({ name: '', group: '', freq_hz: 154000000 }), '154.0');
    assert.equal(channelLabel({ name: '154.0', group: 'G', freq_hz: 154000000 }), 'G 154.0');
  });

  test('the I/Q size of one minute', () => {
    assert.equal(iqMinuteMb([{ sample_rate: 1024000 }]), 123);
    assert.equal(iqMinuteMb([{ sample_rate: 256000 }, { sample_rate: 2048000 }]), 246);
  });
});

describe('preset editor rules', () => {
  test('ids follow frequency, standard and kind; kinds follow the standard', () => {
    assert.equal(newRow().id, 't102_0');
    const t61 = editRow(newRow(), { standard: 't61-n', freq_hz: 351000000 });
    assert.equal(t61.kind, 'traffic');
    assert.equal(t61.id, 't61t_351000000');
    const ctl = editRow(t61, { kind: 'control' });
    assert.equal(ctl.id, 't61c_351000000');
    const back = editRow(ctl, { standard: 't102-s' });
    assert.equal(back.kind, 'voice');
    assert.equal(back.id, 't102_351000000');
    const named = editRow({ ...ctl, id: 'custom' }, { name: 'n', group: 'g', note: 'x' });
    assert.equal(named.id, 'custom', 'name, group and note keep the id');
    assert.equal('note' in editRow(named, { note: '' }), false);
    assert.equal(channelId({ freq_hz: 5, standard: 't61-n', kind: 'control' }), 't61c_5');
  });

  test('frequency clean-up', () => {
    for (const [v, want] of [
      [399243750, 399243750],
      [Math.round(123.4567895 * 1e6), 123456790],
      [-5, 0],
      [1.5, 0],
      [NaN, 0],
      [2e11, 100000000001],
    ] as const) {
      assert.equal(cleanFreq(v), want, String(v));
    }
  });

  test('a refused save shows each issue by its text, row issues under their row', () => {
    assert.deepEqual(
      toEditorIssues([
        { code: 'label_empty', message: '表示名がありません' },
        { code: 'freq_range', channel: 1 },
        { code: 'duplicate_id', message: '' },
      ]),
      [
        { channel: null, message: '表示名がありません' },
        { channel: 1, message: 'freq_range: 1' },
        { channel: null, message: 'duplicate_id' },
      ],
    );
    assert.deepEqual(toEditorIssues(new Error('つながりません')), [{ channel: null, message: 'つながりません' }]);
  });

  test('the rename map holds only rows that existed and changed', () => {
    const rows = [ch('t61t_1', 1), ch('same', 2), ch('t102_3', 3)];
    assert.deepEqual(renameMap(rows, ['t61c_1', 'same', null]), { t61c_1: 't61t_1' });
  });

  test('reconciliation after a preset changed', () => {
    const preset: Preset = { id: 'u', label: 'U', origin: 'user', center_hz: 1, channels: [ch('a', 1), ch('b2', 2)] };
    const base = { ...defaultConfig(), radios: [radio({ preset: 'u', monitored: ['a', 'b', 'gone'] })] };
    const out = reconcile({ committed: base, working: base, presets: [preset], rename: { preset: 'u', ids: { b: 'b2' } } });
    assert.deepEqual(out.working.radios[0].monitored, ['a', 'b2']);
    assert.deepEqual(out.lost, ['u']);
    const renamedOnly = { ...defaultConfig(), radios: [radio({ preset: 'u', monitored: ['b'] })] };
    assert.deepEqual(reconcile({ committed: renamedOnly, working: renamedOnly, presets: [preset], rename: { preset: 'u', ids: { b: 'b2' } } }).lost, []);
    const del = reconcile({ committed: defaultConfig(), working: base, presets: [], deletedId: 'u', transform: (c) => ({ ...c, radios: c.radios.map((r) => ({ ...r, preset: null, monitored: [] })) }) });
    assert.deepEqual(del.working.radios[0].monitored, []);
    assert.equal(del.working.radios[0].preset, null);
  });
});

describe('update state machine', () => {
  const avail: UpdateState = { kind: 'available', version: '2', notes: '', prerelease: false, dismissed: false };
  const down = (received: number, total: number | null, mode: 'normal' | 'stable' = 'normal'): UpdateState => ({ kind: 'downloading', version: '2', received, total, mode });
  const rows: [UpdateState, UpdateAction, UpdateState][] = [
    [{ kind: 'idle' }, { type: 'check' }, { kind: 'checking' }],
    [{ kind: 'none' }, { type: 'check' }, { kind: 'checking' }],
    [{ ...avail, dismissed: true }, { type: 'check' }, { kind: 'checking' }],
    [{ kind: 'error', message: 'm' }, { type: 'check' }, { kind: 'checking' }],
    [{ kind: 'checking' }, { type: 'check' }, { kind: 'checking' }],
    [down(0, null), { type: 'check' }, down(0, null)],
    [{ kind: 'checking' }, { type: 'found', version: '2', notes: '', prerelease: false }, avail],
    [down(1, null), { type: 'found', version: '3', notes: '', prerelease: false }, down(1, null)],
    [{ kind: 'checking' }, { type: 'none' }, { kind: 'none' }],
    [{ kind: 'checking' }, { type: 'check_failed' }, { kind: 'idle' }],
    [avail, { type: 'dismiss' }, { ...avail, dismissed: true }],
    [{ kind: 'error', message: 'm' }, { type: 'dismiss' }, { kind: 'idle' }],
    [avail, { type: 'download' }, { kind: 'stopping', version: '2', mode: 'normal' }],
    [{ kind: 'error', message: 'm', version: '1', mode: 'stable' }, { type: 'download' }, { kind: 'stopping', version: '1', mode: 'stable' }],
    [{ kind: 'error', message: 'm', version: '1' }, { type: 'download' }, { kind: 'stopping', version: '1', mode: 'normal' }],
    [{ kind: 'error', message: 'm' }, { type: 'download' }, { kind: 'error', message: 'm' }],
    [{ kind: 'none' }, { type: 'rollback', version: '1' }, { kind: 'stopping', version: '1', mode: 'stable' }],
    [{ kind: 'checking' }, { type: 'rollback', version: '1' }, { kind: 'checking' }],
    [{ kind: 'stopping', version: '2', mode: 'stable' }, { type: 'stopped' }, down(0, null, 'stable')],
    [down(5, 9), { type: 'started', total: 100 }, down(0, 100)],
    [down(5, 9), { type: 'started', total: 0 }, down(0, null)],
    [down(5, 9), { type: 'started' }, down(0, null)],
    [down(5, 100), { type: 'progress', chunk: 10 }, down(15, 100)],
    [down(5, 100, 'stable'), { type: 'finished' }, { kind: 'installing', version: '2', mode: 'stable' }],
    [{ kind: 'installing', version: '2', mode: 'stable' }, { type: 'failed', message: 'x' }, { kind: 'error', message: 'x', version: '2', mode: 'stable' }],
    [{ kind: 'checking' }, { type: 'failed', message: 'x' }, { kind: 'error', message: 'x' }],
    [{ kind: 'idle' }, { type: 'stopped' }, { kind: 'idle' }],
  ];
  test('every transition row', () => {
    for (const [from, action, to] of rows) assert.deepEqual(reduceUpdate(from, action), to, `${from.kind} + ${action.type}`);
  });

  test('percentage, banner and texts', () => {
    assert.equal(percentage(down(50, 200)), 25);
    assert.equal(percentage(down(300, 200)), 100);
    assert.equal(percentage(down(50, null)), null);
    assert.equal(percentage({ kind: 'installing', version: '2', mode: 'normal' }), 100);
    assert.equal(percentage(avail), null);
    assert.equal(bannerVisible(avail), true);
    assert.equal(bannerVisible({ ...avail, dismissed: true }), false);
    assert.equal(bannerVisible({ kind: 'error', message: 'm' }), false);
    assert.equal(bannerVisible({ kind: 'error', message: 'm', version: '1' }), true);
    assert.equal(bannerVisible({ kind: 'stopping', version: '1', mode: 'normal' }), true);
    assert.equal(bannerText(down(50, 200, 'stable')), '正式版 2 をダウンロード中… 25%');
    assert.equal(bannerText({ kind: 'error', message: 'm', version: '1', mode: 'stable' }), '正式版 1 へ戻せませんでした: m');
    assert.deepEqual(progressAction({ event: 'started', total: 10 }), { type: 'started', total: 10 });
    assert.deepEqual(progressAction({ event: 'progress', chunk: 4 }), { type: 'progress', chunk: 4 });
    assert.deepEqual(progressAction({ event: 'finished' }), { type: 'finished' });
  });
});

describe('web console rules', () => {
  test('ports, hosts and loopback', () => {
    assert.equal(checkPort('80'), null);
    assert.equal(checkPort(' 8080 '), 8080);
    assert.equal(checkPort('65536'), null);
    assert.equal(checkPort('1e4'), null);
    assert.deepEqual(parseHosts('127.0.0.1, localhost,,  0.0.0.0'), ['127.0.0.1', 'localhost', '0.0.0.0']);
    for (const [h, want] of [['LOCALHOST', true], ['::1', true], ['127.1.2.3', true], ['127.0.0', false], ['0.0.0.0', false], ['128.0.0.1', false]] as const) {
      assert.equal(isLoopback(h), want, h);
    }
  });
});

describe('shared utilities', () => {
  test('deepEqual', () => {
    assert.equal(deepEqual({ a: 1, b: [1, { c: 2 }] }, { b: [1, { c: 2 }], a: 1 }), true);
    assert.equal(deepEqual([1, 2], { 0: 1, 1: 2 }), false);
    assert.equal(deepEqual({ a: undefined }, { b: undefined }), false);
    assert.equal(deepEqual(null, {}), false);
    assert.equal(deepEqual([1], [1, 2]), false);
  });

  test('groupColor and channelShortName', () => {
    assert.equal(groupColor('T61 通話'), '#facc15');
    assert.equal(groupColor('T102'), '#38bdf8');
    assert.equal(groupColor('a'), '#c084fc', "h = 97, 97 mod 6 = 1");
    assert.equal(channelShortName('北 1', '北'), '1');
    assert.equal(channelShortName('T102 北 1', '南'), '北 1');
    assert.equal(channelShortName('T102 北 1', '北'), '北 1');
  });

  test('the number field scales its value', () => {
    assert.equal(numberFieldValue('399.24375', 1000000), 399243750);
    assert.equal(numberFieldValue('1e3', 1000000), 1000000000);
    assert.equal(numberFieldValue('  ', 1000000), null);
    assert.equal(numberFieldValue('abc', 1), null);
    assert.equal(numberFieldValue('1.5', 1), 1.5);
    assert.equal(numberFieldText(399243750, 1000000), '399.24375');
  });

  test('popover placement', () => {
    assert.deepEqual(placePopover({ left: 500, top: 100, bottom: 120 }, 200, 600, 800), { left: 392, top: 124, maxHeight: 256 });
    assert.deepEqual(placePopover({ left: 2, top: 700, bottom: 720 }, 200, 600, 800), { left: 8, bottom: 104, maxHeight: 256 });
    assert.deepEqual(placePopover({ left: 10, top: 50, bottom: 700 }, 100, 600, 800), { left: 10, top: 704, maxHeight: 88 });
  });

  test('recording indicator, display change and local preferences', async () => {
    assert.equal(recordingIndicator({ write_frames: false, write_events: false, write_audio: true }), 'ON');
    assert.equal(recordingIndicator({ write_frames: false, write_events: false, write_audio: false }), 'OFF');
    const seen: string[] = [];
    const config = defaultConfig();
    await applyDisplayChange(config, { show_frames: false }, async (c) => seen.push(`save ${c.display.show_frames}`), (c) => seen.push(`set ${c.display.show_frames}`));
    assert.deepEqual(seen, ['set false', 'save false']);
    assert.deepEqual(config.display.show_frames, true, 'the given configuration is not changed');

    const data = new Map<string, string>([['zyr.log.rows', 'three'], ['zyr.toolbar.collapsed', 'yes']]);
    let announced = 0;
    const storage = { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
    const prefs = createLocalPrefsStore({ storage, announce: async () => void announced++ });
    assert.equal(prefs.getState().logRows, 'auto');
    assert.equal(prefs.getState().toolbarCollapsed, null);
    prefs.getState().setLogRows('two');
    prefs.getState().setToolbarCollapsed(true);
    assert.deepEqual([data.get('zyr.log.rows'), data.get('zyr.toolbar.collapsed'), announced], ['two', '1', 2]);
    const refusing = createLocalPrefsStore({
      storage: { getItem: () => { throw new Error('no'); }, setItem: () => { throw new Error('no'); } },
      announce: async () => void announced++,
    });
    refusing.getState().setLogRows('one');
    assert.equal(refusing.getState().logRows, 'one');
    assert.equal(announced, 2, 'a refused write is not announced');
  });

  test('the TCP sink record merges defaults, stored fields and the change', () => {
    assert.deepEqual(mergeTcp(undefined, { enabled: true }), { enabled: true, host: '127.0.0.1', port: 35263, frames: true, events: true });
    assert.deepEqual(mergeTcp({ host: 'h' }, { port: 1 }), { enabled: false, host: 'h', port: 1, frames: true, events: true });
  });
});
