import { afterEach, describe, expect, test } from 'vitest';
import { NotificationStore, resetNotificationCacheForTests } from './notifications';
import {
  checkForUpdate,
  classifyUpdateFailure,
  installUpdate,
  isMandatory,
  publishUpdateResult,
  UPDATE_UNAVAILABLE_MESSAGE,
} from './updates';

afterEach(() => {
  delete window.__VARNHOLME__;
  localStorage.clear();
  resetNotificationCacheForTests();
});

/** A shell whose plug-ins answer from the table (a rejection when the value is an Error). */
function shell(answers: Record<string, unknown>) {
  const calls: [string, unknown][] = [];
  window.__VARNHOLME__ = {
    invoke(cmd, args) {
      calls.push([cmd, args]);
      const a = answers[cmd];
      return a instanceof Error ? Promise.reject(a.message) : Promise.resolve(a ?? null);
    },
    listen: () => Promise.resolve(() => {}),
  };
  return calls;
}

describe('checkForUpdate', () => {
  test.each([
    [{ version: '0.2.0', body: 'notes', rawJson: { mandatory: true } }, { status: 'available', version: '0.2.0', notes: 'notes', mandatory: true }],
    [{ version: '0.2.0', rawJson: { mandatory: 'true' } }, { status: 'available', notes: '', mandatory: false }],
    [null, { status: 'up-to-date' }],
  ])('offer %j', async (offer, expected) => {
    shell({ 'plugin:app|version': '0.1.9', 'plugin:updater|check': offer });
    expect(await checkForUpdate()).toMatchObject({ ...expected, currentVersion: '0.1.9' });
  });

  test('an unreadable version is "unknown"; a failure is classified', async () => {
    shell({ 'plugin:app|version': new Error('no'), 'plugin:updater|check': new Error('HTTP 404 Not Found') });
    expect(await checkForUpdate()).toEqual({
      status: 'unavailable',
      currentVersion: 'unknown',
      message: UPDATE_UNAVAILABLE_MESSAGE,
    });
  });

  test.each([
    ['Could not fetch a valid release JSON', 'unavailable'],
    ['Network unreachable', 'unavailable'],
    ['the PUBKEY is empty', 'unavailable'],
    ['signature mismatch', 'error'],
  ])('%s is %s', (message, status) => {
    const r = classifyUpdateFailure(message, '1');
    expect(r.status).toBe(status);
    if (status === 'error') expect(r).toMatchObject({ message });
  });

  test.each([
    [{ mandatory: true }, true],
    [{ mandatory: 'true' }, false],
    [[true], false],
    [null, false],
  ])('mandatory of %j is %s', (rawJson, expected) => {
    expect(isMandatory({ version: '1', rawJson })).toBe(expected);
  });
});

describe('publishUpdateResult', () => {
  const available = (version: string, notes = '') =>
    ({ status: 'available', currentVersion: '0.1.9', version, notes, mandatory: false }) as const;

  test('a new version replaces the old notice; empty notes get the ready text', () => {
    NotificationStore.upsert({ id: 'keep', kind: 'info', title: 'i', body: 'b', createdAt: 1 });
    publishUpdateResult(available('0.2.0', '  notes \n'));
    publishUpdateResult(available('0.3.0'));
    const list = NotificationStore.load();
    expect(list.map((n) => n.id)).toEqual(['update:0.3.0', 'keep']);
    expect(list[0]).toMatchObject({
      title: 'Güncelleme mevcut — v0.3.0',
      body: 'Varnholme 0.3.0 hazır. İndirip yeniden başlatabilirsiniz.',
      read: false,
    });
  });

  test('up-to-date removes update notices and leaves info alone; failures change nothing', () => {
    NotificationStore.upsert({ id: 'keep', kind: 'info', title: 'i', body: 'b' });
    publishUpdateResult(available('0.2.0', 'n'));
    publishUpdateResult({ status: 'error', currentVersion: '1', message: 'x' });
    publishUpdateResult({ status: 'unavailable', currentVersion: '1', message: 'x' });
    expect(NotificationStore.load()).toHaveLength(2);
    publishUpdateResult({ status: 'up-to-date', currentVersion: '1' });
    expect(NotificationStore.load().map((n) => n.id)).toEqual(['keep']);
  });

  test('a removed notice comes back unread at the next check that finds it', () => {
    publishUpdateResult(available('0.2.0', 'n'));
    NotificationStore.remove('update:0.2.0');
    publishUpdateResult(available('0.2.0', 'n'));
    expect(NotificationStore.load()).toMatchObject([{ id: 'update:0.2.0', read: false }]);
  });
});

describe('installUpdate', () => {
  test('no offer fails with "No update available"', async () => {
    shell({ 'plugin:updater|check': null });
    await expect(installUpdate()).rejects.toBe('No update available');
  });

  test('reports install, downloads, restarts', async () => {
    const calls = shell({ 'plugin:updater|check': { version: '0.2.0', rawJson: { mandatory: true } } });
    await installUpdate();
    expect(calls.map(([c, a]) => (c === 'telemetry_update' ? [c, a] : c))).toEqual([
      'plugin:updater|check',
      ['telemetry_update', { outcome: 'install', to: '0.2.0', mandatory: true }],
      'plugin:updater|download_and_install',
      'plugin:process|restart',
    ]);
  });

  test('a failed download reports "failed" and fails with the same text', async () => {
    const calls = shell({
      'plugin:updater|check': { version: '0.2.0' },
      'plugin:updater|download_and_install': new Error('signature mismatch'),
    });
    await expect(installUpdate()).rejects.toBe('signature mismatch');
    expect(calls.filter(([c]) => c === 'telemetry_update').map(([, a]) => a)).toEqual([
      { outcome: 'install', to: '0.2.0', mandatory: false },
      { outcome: 'failed', to: '0.2.0', mandatory: false },
    ]);
    expect(calls.some(([c]) => c === 'plugin:process|restart')).toBe(false);
  });
});
