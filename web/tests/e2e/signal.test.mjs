// The session ends the app with SIGTERM while an index is open for reading: the window state is saved
// as on a normal close, the read connection is closed (no -wal or -shm left), and what the app keeps
// is the user's alone.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { AppSession, freshHome, isAlive, startDisplay, waitFor } from './harness.mjs';

test('SIGTERM closes like the window and leaves only private files', async (t) => {
  const display = await startDisplay({ width: 1600, height: 1000 });
  const home = freshHome();
  const root = home.tree('scanme', { 'a.txt': 'alpha' });
  const app = await AppSession.launch({ display, home });
  t.after(async () => {
    await app.close().catch(() => {});
    home.remove();
    await display.stop();
  });
  const volume = await app.invoke('volume_add', { path: root });
  await app.scan(volume.id);
  await app.invoke('query_children', { volumeId: volume.id });
  await app.invoke('usage_settings_set', { enabled: false });

  process.kill(app.pid, 'SIGTERM');
  await waitFor(() => !isAlive(app.pid), { what: 'the app to end' });

  assert.ok(JSON.parse(readFileSync(home.windowStateFile, 'utf8')).main);
  const indexes = join(home.dataDir, 'indexes');
  assert.deepEqual(readdirSync(indexes).filter((f) => f.endsWith('-wal') || f.endsWith('-shm')), []);
  assert.equal(readFileSync(join(home.dataDir, 'usage.json'), 'utf8'), '{"enabled":false}');
  const mode = (p) => statSync(p).mode & 0o777;
  for (const dir of [home.dataDir, indexes]) assert.equal(mode(dir), 0o700, dir);
  for (const file of ['install_id', 'usage.json', 'registry.db', `indexes/${volume.id}.db`])
    assert.equal(mode(join(home.dataDir, file)), 0o600, file);
  assert.equal(mode(home.windowStateFile), 0o600);
  assert.ok(existsSync(join(indexes, `${volume.id}.db`)));
});
