import { afterEach, describe, expect, test, vi } from 'vitest';
import * as api from './api';
import commandNames from './commandNames.json';
import { indexGeneration, onIndexChanged } from './indexChanges';
import { mockAnswers } from './mockCommands';
import { detectShell, isShell, NO_SHELL_ERROR, shellListen } from './shell';

afterEach(() => {
  delete window.__VARNHOLME__;
});

describe('in an ordinary browser (mock answers)', () => {
  test('the page is not the shell', () => {
    expect(isShell()).toBe(false);
  });

  test('one indexed volume and a browsable fixed tree', async () => {
    expect(await api.volumesList()).toEqual([
      { id: 1, root_path: '/Volumes/Seagate', label: 'Seagate', last_scan_at: '2026-07-20T12:00:00.000Z', has_index: true },
    ]);
    const top = await api.queryChildren(1, null);
    expect(top.entries).toBe(5);
    expect(top.size).toBe(48e9 + 92e9 + 6.2e9 + 1.5e9 + 1.2e11);
    const root = top.rows;
    expect(root.map((r) => [r.id, r.name, r.is_dir, r.size, r.file_count])).toEqual([
      [10, 'Photos', true, 48e9, 4200],
      [20, 'Videos', true, 92e9, 310],
      [30, 'Documents', true, 6.2e9, 1800],
      [40, 'Archive.zip', false, 1.5e9, null],
      [50, 'Backups', true, 1.2e11, 9500],
    ]);
    const photos2024 = (await api.queryChildren(1, 11)).rows;
    expect(photos2024.map((r) => [r.id, r.path, r.file_count])).toEqual([
      [111, 'Photos/2024/IMG_001.HEIC', null],
      [112, 'Photos/2024/IMG_002.HEIC', null],
    ]);
    expect((await api.queryChildren(1, 30)).rows.map((r) => [r.id, r.is_dir])).toEqual([
      [31, true],
      [32, false],
    ]);
    expect(await api.queryChildren(1, 999)).toEqual({ rows: [], entries: 0, size: 0 });
    // Callers may change what they get without touching the next answer.
    root[0].name = 'changed';
    expect((await api.queryChildren(1, null)).rows[0].name).toBe('Photos');
  });

  test.each([
    ['/home/ayse/Foto', 'Foto'],
    ['/home/ayse/Foto/', 'Foto'],
    ['/', '/'],
  ])('volume_add %s gets label %s and no index', async (path, label) => {
    expect(await api.volumeAdd(path)).toMatchObject({ id: 1, root_path: path, label, has_index: false });
  });

  test('jobs, duplicates and a draft that applies', async () => {
    expect(await api.scanStart(3)).toBe('mock-job-3');
    expect(await api.hashStart(3, 1024)).toBe('mock-hash-3');
    expect(await api.hashStatus('mock-hash-3')).toEqual({ id: 'mock-hash-3', state: 'done', pct: 100 });
    expect(await api.dupList(1)).toEqual([{ id: 1, size: 1048576, hash: 'abc', file_count: 3, reclaimable: 2097152 }]);
    const files = await api.dupGroupFiles(1, 1);
    expect(files.map((f) => [f.node_id, f.path, f.mtime])).toEqual([
      [10, '/mock/vol/copy-a.bin', '1700000010'],
      [11, '/mock/vol/copy-b.bin', '1700000020'],
      [12, '/mock/vol/copy-c.bin', '1700000005'],
    ]);
    expect(await api.dupGroupFiles(1, 2)).toEqual([]);
    const actions = [{ kind: 'trash' as const, path: '/mock/vol/copy-a.bin', bytes: 1048576 }];
    expect(await api.draftCreate(actions)).toEqual({
      id: 'mock-draft',
      status: 'proposed',
      actions,
      summary: '1 action(s)',
    });
    expect(await api.draftGet('d')).toMatchObject({ id: 'd', status: 'proposed', actions: [] });
    await expect(api.draftApprove('mock-draft')).resolves.toBeUndefined();
    expect(await api.draftApply('mock-draft')).toEqual({ ok: true, results: [] });
  });

  test('the assistant shows as not ready', async () => {
    expect(await api.ollamaStatus()).toEqual({ ok: false, model: 'browser-mock', host: 'http://127.0.0.1:11434' });
    expect(await api.aiSettingsGet()).toEqual({
      base_url: 'http://127.0.0.1:11434/v1',
      api_key: '',
      model: 'qwen2.5:7b',
      provider: 'ollama',
      api_key_set: false,
    });
    expect(await api.aiSettingsSet({ baseUrl: ' http://h/v1 ', model: ' m ' })).toEqual({
      base_url: 'http://h/v1',
      api_key: '',
      model: 'm',
      provider: '',
      api_key_set: false,
    });
    // A key sent is reported as stored, never echoed.
    expect(await api.aiSettingsSet({ baseUrl: 'u', model: 'm', apiKey: 'sk-1' })).toMatchObject({
      api_key: '',
      api_key_set: true,
    });
    const models = await api.ollamaListModels(' http://h ');
    expect(models).toMatchObject({ ok: false, base_url: 'http://h', models: [] });
    expect(models.error).toMatch(/mock/);
    const reply = await api.chatSend(null, 'merhaba');
    expect(reply.session_id).toBe('mock-session');
    expect(reply.tool_trace).toEqual([]);
    expect((await api.chatSend('s-1', 'x')).session_id).toBe('s-1');
  });

  test('telemetry and consent still try the shell and fail', async () => {
    await expect(api.telemetryScreen('/')).rejects.toBe(NO_SHELL_ERROR);
    await expect(api.telemetryActivity()).rejects.toBe(NO_SHELL_ERROR);
    await expect(api.usageSettingsGet()).rejects.toBe(NO_SHELL_ERROR);
    await expect(api.usageSettingsSet(false)).rejects.toBe(NO_SHELL_ERROR);
  });

  test('event subscriptions do nothing and answer a no-op unsubscribe', async () => {
    const off = await api.onJobProgress(() => {});
    expect(typeof off).toBe('function');
    expect(() => off()).not.toThrow();
  });
});

describe('inside the shell (recording bridge, mocked)', () => {
  function installBridge(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
    const calls: [string, Record<string, unknown>][] = [];
    const handlers = new Map<string, (payload: unknown) => void>();
    const unlisten = vi.fn();
    window.__VARNHOLME__ = {
      invoke(cmd, args) {
        calls.push([cmd, args]);
        try {
          return Promise.resolve(answer(cmd, args));
        } catch (e) {
          return Promise.reject(e);
        }
      },
      listen(event, handler) {
        handlers.set(event, handler);
        return Promise.resolve(unlisten);
      },
    };
    return { calls, handlers, unlisten };
  }

  test('every wrapper sends its command name and camelCase keys', async () => {
    const { calls } = installBridge(() => null);
    expect(isShell()).toBe(true);
    await api.appNotices();
    await api.volumesList();
    await api.volumeAdd('/p');
    await api.volumeRemove(4);
    await api.queryChildren(1, null);
    await api.queryChildren(1, 7);
    await api.scanStart(1);
    await api.scanStart(1, false);
    await api.scanCancel('scan-1');
    await api.hashStart(2, 0);
    await api.hashStatus('hash-2');
    await api.dupList(2);
    await api.dupGroupFiles(2, 5);
    await api.draftCreate([{ kind: 'mkdir', path: '/a' }]);
    await api.draftGet('d');
    await api.draftApprove('d');
    await api.draftApply('d');
    await api.ollamaStatus();
    await api.aiSettingsGet();
    await api.aiSettingsSet({ baseUrl: 'u', model: 'm' });
    await api.aiSettingsSet({ baseUrl: 'u', model: 'm', apiKey: 'k', provider: 'nvidia' });
    await api.ollamaListModels('h');
    await api.chatSend(null, 'hi');
    await api.chatCancel('s');
    await api.chatClear(null);
    await api.uiContextSet({ nav: 'home' });
    await api.telemetryScreen('/items');
    await api.telemetryActivity();
    await api.telemetryUpdate('install', '0.2.0', true);
    await api.usageSettingsGet();
    await api.usageSettingsSet(true);
    expect(calls).toEqual([
      ['app_notices', {}],
      ['volumes_list', {}],
      ['volume_add', { path: '/p' }],
      ['volume_remove', { id: 4 }],
      ['query_children', { volumeId: 1, parentId: null }],
      ['query_children', { volumeId: 1, parentId: 7 }],
      ['scan_start', { volumeId: 1, includeHidden: true }],
      ['scan_start', { volumeId: 1, includeHidden: false }],
      ['scan_cancel', { jobId: 'scan-1' }],
      ['hash_start', { volumeId: 2, minSize: 0 }],
      ['hash_status', { jobId: 'hash-2' }],
      ['dup_list', { volumeId: 2 }],
      ['dup_group_files', { volumeId: 2, groupId: 5 }],
      ['draft_create', { actions: [{ kind: 'mkdir', path: '/a' }] }],
      ['draft_get', { id: 'd' }],
      ['draft_approve', { id: 'd' }],
      ['draft_apply', { id: 'd' }],
      ['ollama_status', {}],
      ['ai_settings_get', {}],
      ['ai_settings_set', { baseUrl: 'u', model: 'm', apiKey: null, provider: null }],
      ['ai_settings_set', { baseUrl: 'u', model: 'm', apiKey: 'k', provider: 'nvidia' }],
      ['ollama_list_models', { host: 'h', apiKey: null }],
      ['chat_send', { sessionId: null, message: 'hi' }],
      ['chat_cancel', { sessionId: 's' }],
      ['chat_clear', { sessionId: null }],
      [
        'ui_context_set',
        {
          snapshot: {
            nav: 'home',
            volumeId: null,
            volumePath: null,
            parentId: null,
            breadcrumb: [],
            scanJobId: null,
            hashJobId: null,
            scanning: false,
            hasIndex: false,
            visibleRows: [],
          },
        },
      ],
      ['telemetry_screen', { path: '/items' }],
      ['telemetry_activity', {}],
      ['telemetry_update', { outcome: 'install', to: '0.2.0', mandatory: true }],
      ['usage_settings_get', {}],
      ['usage_settings_set', { enabled: true }],
    ]);
    // The list the desktop's command table is checked against is exactly what the wrappers send.
    expect([...new Set(calls.map(([cmd]) => cmd))].sort()).toEqual([...commandNames.wrapped].sort());
  });

  test('answers pass through; the error text arrives unchanged', async () => {
    installBridge((cmd) => {
      if (cmd === 'volumes_list') return [{ id: 9, root_path: '/x', label: null, last_scan_at: null, has_index: false }];
      throw 'invalid args `minSize` for command `hash_start`: command hash_start missing required key minSize';
    });
    expect((await api.volumesList())[0].id).toBe(9);
    await expect(api.hashStart(1, 0)).rejects.toBe(
      'invalid args `minSize` for command `hash_start`: command hash_start missing required key minSize',
    );
  });

  test.each([
    ['applied', () => ({ ok: true, results: [{ action_index: 0, ok: true, error: null }] })],
    ['partly applied', () => ({ ok: false, results: [{ action_index: 0, ok: false, error: 'not found: path missing: /v/a' }] })],
    [
      'refused',
      () => {
        throw 'draft not approved';
      },
    ],
  ])('a draft %s tells every screen once that the index may have changed', async (_name, answer) => {
    installBridge((cmd) => (cmd === 'draft_apply' ? answer() : null));
    const heard: number[] = [];
    const stop = onIndexChanged(() => heard.push(indexGeneration()));
    const before = indexGeneration();
    await api.draftApply('d').catch(() => {});
    // Nothing else that talks to the backend counts as a change.
    await api.draftApprove('d');
    await api.queryChildren(1, null);
    stop();
    expect(heard).toEqual([before + 1]);
  });

  test('settings answers are read whichever key style arrives', async () => {
    installBridge((cmd) =>
      cmd === 'ai_settings_get'
        ? { baseUrl: 'http://b/v1', apiKey: 'k', model: 'm', provider: null }
        : { ok: 1, base_url: 'http://b/v1', models: ['a', 7], error: null },
    );
    expect(await api.aiSettingsGet()).toEqual({
      base_url: 'http://b/v1',
      api_key: 'k',
      model: 'm',
      provider: '',
      api_key_set: true,
    });
    expect(await api.ollamaListModels('http://b')).toEqual({ ok: true, base_url: 'http://b/v1', models: ['a', '7'] });
  });

  test('events reach the callback with their payload; the unlisten comes from the shell', async () => {
    const { handlers, unlisten } = installBridge(() => null);
    const seen: unknown[] = [];
    const off = await api.onScanFinished((p) => seen.push(p));
    handlers.get('scan_finished')?.({ volume_id: 1, cancelled: false });
    expect(seen).toEqual([{ volume_id: 1, cancelled: false }]);
    off();
    expect(unlisten).toHaveBeenCalledOnce();
    await api.onJobProgress(() => {});
    await api.onChatProgress(() => {});
    expect([...handlers.keys()].sort()).toEqual(['chat_progress', 'job_progress', 'scan_finished']);
  });

  test('detection is evaluated on every call', async () => {
    installBridge(() => 'real');
    expect(await api.scanStart(1)).toBe('real');
    delete window.__VARNHOLME__;
    expect(await api.scanStart(1)).toBe('mock-job-1');
    await expect(shellListen('x', () => {})).resolves.toBeTypeOf('function');
  });
});

describe('mock answers', () => {
  test('exist for every wrapped command except those that always go to the shell', () => {
    const shellOnly = ['telemetry_screen', 'telemetry_activity', 'telemetry_update', 'usage_settings_get', 'usage_settings_set'];
    expect(Object.keys(mockAnswers).sort()).toEqual(commandNames.wrapped.filter((c) => !shellOnly.includes(c)).sort());
  });

  test('an unknown command rejects as the shell would', async () => {
    const { mockAnswer } = await import('./mockCommands');
    expect(() => mockAnswer('no_such_command', {})).toThrow();
    expect(() => mockAnswer('toString', {})).toThrow();
  });
});

describe('shell detection', () => {
  test.each([
    [{ hasBridge: true, buildPlatform: '', protocol: 'http:' }, true],
    [{ hasBridge: false, buildPlatform: 'linux', protocol: 'http:' }, true],
    [{ hasBridge: false, buildPlatform: '', protocol: 'http:' }, false],
    [{ hasBridge: false, buildPlatform: '', protocol: 'https:' }, false],
    // The embedded page without its bridge must not fall back to mock data.
    [{ hasBridge: false, buildPlatform: '', protocol: 'varnholme:' }, true],
    [{ hasBridge: false, buildPlatform: '', protocol: null }, false],
  ])('%o → %s', (signs, expected) => {
    expect(detectShell(signs)).toBe(expected);
  });
});
