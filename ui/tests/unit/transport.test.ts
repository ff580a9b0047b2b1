import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { errorText, issueText, toIssueList } from '../../core/errors';
import { createBrowserTransport, createDesktopTransport, createTransport, UNAVAILABLE } from '../../core/transport';
import type { AppConfig } from '../../core/types';
import { fakeFetch, fakeShell, installShell } from './support';

describe('error texts', () => {
  const cases: [string, unknown, string][] = [
    ['null', null, '理由不明'],
    ['undefined', undefined, '理由不明'],
    ['empty text', '', '理由不明'],
    ['text', 'ディスクがいっぱい', 'ディスクがいっぱい'],
    ['number', 42, '42'],
    ['empty list', [], '理由不明'],
    ['list of messages', [{ code: 'a', message: '一' }, { code: 'b', message: '二' }], '一 / 二'],
    ['issue without message', [{ code: 'outside_window', channel: 'ch3' }], 'outside_window: ch3'],
    ['issue with empty message', [{ code: 'x', message: '' }], 'x'],
    ['list giving empty text', [{}], '理由不明'],
    ['error object', new Error('壊れた'), '壊れた'],
    ['object without message', { code: 'exists', id: 'p' }, '理由不明'],
    ['object with empty message', { message: '' }, '理由不明'],
  ];
  for (const [name, value, want] of cases) test(name, () => assert.equal(errorText(value), want));

  test('issueText with a channel index 0', () => assert.equal(issueText({ code: 'bad', channel: 0 }), 'bad: 0'));
  test('toIssueList keeps lists and wraps the rest', () => {
    const list = [{ code: 'a', message: 'b' }];
    assert.equal(toIssueList(list), list);
    assert.deepEqual(toIssueList(new Error('e')), [{ code: 'unknown', message: 'e' }]);
    assert.deepEqual(toIssueList('text'), [{ code: 'unknown', message: 'text' }]);
  });
});

describe('browser transport', () => {
  test('a remote call posts JSON to /api/rpc/{name} and resolves with the body', async () => {
    const f = fakeFetch(() => ({ status: 200, body: { devices: [], errors: [] } }));
    const t = createBrowserTransport({ fetch: f.fetch, base: 'http://h:1' });
    assert.deepEqual(await t.listDevices(), { devices: [], errors: [] });
    assert.deepEqual(f.calls[0], {
      url: 'http://h:1/api/rpc/list_devices',
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{}',
    });
  });

  test('arguments go in the body under their back-end names', async () => {
    const f = fakeFetch(() => ({ status: 200, body: null }));
    const t = createBrowserTransport({ fetch: f.fetch });
    const config = { radios: [] } as unknown as AppConfig;
    await t.applyConfig(config);
    await t.applyPatch('r1', { monitored: ['a'] });
    await t.readJsonl('2024-01-01_frames.jsonl', 10, 1000);
    await t.listCalls('2024-01-01', true);
    await t.importPresetText('a.toml', 'x', false);
    await t.checkPath('/tmp', 'dir');
    await t.exportPresetText('p');
    const got = f.calls.map((c) => [c.url, JSON.parse(c.body!)]);
    assert.deepEqual(got, [
      ['/api/rpc/apply_config', { config: { radios: [] } }],
      ['/api/rpc/apply_patch', { radioId: 'r1', monitored: ['a'], gain: null }],
      ['/api/rpc/read_jsonl', { name: '2024-01-01_frames.jsonl', offset: 10, maxBytes: 1000 }],
      ['/api/rpc/list_calls', { businessDay: '2024-01-01', replay: true }],
      ['/api/rpc/import_preset_text', { fileName: 'a.toml', text: 'x', overwrite: false }],
      ['/api/rpc/check_path', { path: '/tmp', kind: 'dir' }],
      ['/api/rpc/export_preset_text', { id: 'p' }],
    ]);
  });

  test('statuses other than 200 and 422 reject with the status and leave the body unread', async () => {
    for (const status of [500, 404, 400, 415]) {
      const f = fakeFetch(() => ({ status, body: { error: 'x' } }));
      const t = createBrowserTransport({ fetch: f.fetch });
      await assert.rejects(t.states(), (e: Error) => e.message === `サーバーがエラーを返しました（${status}）`);
      assert.equal(f.bodyReads(), 0);
    }
  });

  test('422 rejects with the body itself: a string or an issue list', async () => {
    const text = '無線機 r1 が無い';
    const t1 = createBrowserTransport({ fetch: fakeFetch(() => ({ status: 422, body: text })).fetch });
    const e1 = await t1.restartRadio('r1').catch((e: unknown) => e);
    assert.equal(e1, text);
    assert.equal(errorText(e1), text);
    const issues = [
      { code: 'unknown_preset', message: '無線機 a: プリセットが選ばれていないか、見つからない', radio: 'a' },
      { code: 'bad_ppm', message: '無線機 b: ppm 999 は範囲外（|ppm| ≤ 200）', radio: 'b' },
    ];
    const t2 = createBrowserTransport({ fetch: fakeFetch(() => ({ status: 422, body: issues })).fetch });
    const e2 = await t2.applyConfig({} as AppConfig).catch((e: unknown) => e);
    assert.deepEqual(e2, issues);
    assert.equal(errorText(e2), `${issues[0].message} / ${issues[1].message}`);
  });

  test('a failed request rejects with the connection text', async () => {
    const t = createBrowserTransport({ fetch: fakeFetch(() => 'network-error').fetch });
    await assert.rejects(t.loadConfig(), { message: 'サーバーに接続できません' });
    await assert.rejects(t.readWav('a.wav'), { message: 'サーバーに接続できません' });
  });

  test('readWav encodes each path part and keeps the slashes', async () => {
    const bytes = new Uint8Array([82, 73, 70, 70]);
    const f = fakeFetch((c) => (c.url.endsWith('.wav') ? { status: 200, bytes } : { status: 404 }));
    const t = createBrowserTransport({ fetch: f.fetch, base: 'http://h' });
    const got = await t.readWav('replay/2024-01-01/ch 1#2.wav');
    assert.deepEqual([...got], [...bytes]);
    assert.equal(f.calls[0].url, 'http://h/api/files/replay/2024-01-01/ch%201%232.wav');
    assert.equal(f.calls[0].method, undefined);
    await assert.rejects(t.readWav('x'), { message: '録音を読めませんでした（404）' });
  });

  test('stubs answer as fixed: reject, null, nothing, do-nothing unsubscribe', async () => {
    const f = fakeFetch(() => ({ status: 200, body: null }));
    const t = createBrowserTransport({ fetch: f.fetch });
    for (const op of [
      () => t.importPreset('/x', false),
      () => t.exportPreset('p'),
      () => t.updateSettings(),
      () => t.setUpdateBeta(true),
      () => t.updateCheck('normal'),
      () => t.updateInstall('normal', () => {}),
      () => t.diagnosticReportSave(),
      () => t.diagnosticReportCopy(),
      () => t.openSettings(),
      () => t.closeSettings(),
      () => t.webConsole(),
      () => t.setWebConsole(true, 8080),
      () => t.audioOutputSelect('dev1'),
    ]) {
      await assert.rejects(op(), { message: UNAVAILABLE });
    }
    assert.equal(await t.pickPresetFile(), null);
    assert.equal(await t.pickOutputDir(), null);
    assert.equal(await t.pickCu8File(), null);
    assert.equal(await t.audioOutputSelect(null), undefined);
    assert.equal(await t.updaterConfigured(), false);
    assert.deepEqual(await t.audioOutputs(), { supported: false, devices: [] });
    assert.deepEqual(await t.storageAccess(), { needed: false, granted: true });
    assert.equal(typeof (await t.onAudioOutputLost(() => {})), 'function');
    assert.equal(f.calls.length, 0, 'no stub reaches the server');
    assert.equal(t.native, false);
    assert.equal(t.mobile, undefined);
  });

  test('server-only operations are remote calls', async () => {
    const f = fakeFetch(() => ({ status: 200, body: { version: '1.0.0', mode: 'headless', selfUpdate: false } }));
    const t = createBrowserTransport({ fetch: f.fetch });
    assert.equal((await t.serverInfo()).version, '1.0.0');
    await t.headlessUpdateCheck();
    assert.equal(await t.headlessUpdateInstall(), undefined);
    assert.deepEqual(f.calls.map((c) => c.url), ['/api/rpc/server_info', '/api/rpc/update_check', '/api/rpc/update_install']);
  });
});

describe('desktop transport', () => {
  test('operations invoke the commands of the same back-end names', async () => {
    const s = fakeShell(() => null);
    installShell(s.shell);
    try {
      const t = createDesktopTransport({ userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' });
      await t.listDevices();
      await t.presets();
      await t.loadConfig();
      await t.rtlGains('0001');
      await t.applyPatch('r1', { gain: { type: 'none' } });
      await t.cu8Control('r1', { type: 'speed', speed: 2 });
      await t.setWebConsole(true, 8080);
      await t.audioOutputPush('ch1', Int16Array.from([1, -2]));
      await t.updateCheck('stable');
      await t.importPreset('/p.toml', true);
      assert.deepEqual(s.calls, [
        { cmd: 'list_devices', args: {} },
        { cmd: 'get_presets', args: {} },
        { cmd: 'load_config_cmd', args: {} },
        { cmd: 'rtl_gains', args: { serial: '0001' } },
        { cmd: 'apply_patch', args: { radioId: 'r1', monitored: null, gain: { type: 'none' } } },
        { cmd: 'cu8_control', args: { radioId: 'r1', command: { type: 'speed', speed: 2 } } },
        { cmd: 'set_web_console', args: { enabled: true, port: 8080, hosts: null, auth: null } },
        { cmd: 'audio_output_push', args: { track: 'ch1', pcm: [1, -2] } },
        { cmd: 'update_check', args: { mode: 'stable' } },
        { cmd: 'import_preset', args: { path: '/p.toml', overwrite: true } },
      ]);
      assert.equal(t.native, true);
      assert.equal(t.mobile, false);
    } finally {
      installShell(undefined);
    }
  });

  test('a command failure arrives as the command gave it', async () => {
    const issues = [{ code: 'save', message: '設定の保存に失敗: x' }];
    const s = fakeShell((cmd) => {
      if (cmd === 'apply_config') throw issues;
      throw 'テキストの失敗';
    });
    installShell(s.shell);
    try {
      const t = createDesktopTransport();
      assert.equal(await t.applyConfig({} as AppConfig).catch((e: unknown) => e), issues);
      assert.equal(await t.stopAll().catch((e: unknown) => e), 'テキストの失敗');
      await assert.rejects(t.serverInfo(), { message: UNAVAILABLE });
      await assert.rejects(t.checkPath('/x', 'dir'), { message: UNAVAILABLE });
      await assert.rejects(t.exportPresetText('p'), { message: UNAVAILABLE });
    } finally {
      installShell(undefined);
    }
  });

  test('readWav gives the bytes of read_wav; Android is a whole word', async () => {
    const s = fakeShell((cmd) => (cmd === 'read_wav' ? new Uint8Array([1, 2, 3]).buffer : null));
    installShell(s.shell);
    try {
      const t = createDesktopTransport({ userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel)' });
      assert.deepEqual([...(await t.readWav('a/b.wav'))], [1, 2, 3]);
      assert.deepEqual(s.calls[0], { cmd: 'read_wav', args: { name: 'a/b.wav' } });
      assert.equal(t.mobile, true);
      assert.equal(createDesktopTransport({ userAgent: 'NotAndroidish' }).mobile, false);
      assert.equal(createTransport().native, true, 'the bridge global selects the desktop transport');
    } finally {
      installShell(undefined);
    }
    assert.equal(createTransport().native, false);
  });

  test('subscribe streams channel messages in order; notices come by event name', async () => {
    const s = fakeShell(() => null);
    installShell(s.shell);
    try {
      const t = createDesktopTransport();
      const got: unknown[] = [];
      await t.subscribe((ev) => got.push(ev));
      const ch = s.calls[0].args.onEvent as { onmessage: (m: unknown) => void; toJSON(): unknown };
      assert.equal(s.calls[0].cmd, 'subscribe');
      assert.equal(JSON.stringify({ onEvent: ch }), '{"onEvent":"__CHANNEL__:1"}');
      ch.onmessage({ type: 'process_stats', cpu_percent: 1, cores: 2 });
      ch.onmessage({ type: 'writer_error', path: 'p', message: 'm' });
      assert.deepEqual(got.map((e) => (e as { type: string }).type), ['process_stats', 'writer_error']);

      const notices: string[] = [];
      const off = await t.onNotice((n) => notices.push(n));
      s.fire('config_changed', null);
      s.fire('presets_changed', null);
      off();
      s.fire('config_changed', null);
      assert.deepEqual(notices, ['config_changed', 'presets_changed']);
      assert.equal(s.listenerCount('presets_changed'), 0);

      const progress: unknown[] = [];
      await t.updateInstall('normal', (m) => progress.push(m));
      const upd = s.calls[s.calls.length - 1];
      (upd.args.onEvent as { onmessage: (m: unknown) => void }).onmessage({ event: 'finished' });
      assert.deepEqual(progress, [{ event: 'finished' }]);
      assert.equal(typeof t.onReconnect(() => {}), 'function');
    } finally {
      installShell(undefined);
    }
  });
});
