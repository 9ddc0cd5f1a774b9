// The app started on a full (or read-only) data disk: the data home is a small tmpfs of its own,
// filled to the last byte (or made read-only) between two runs. The window comes up and stays up, lists what the first run left, says in
// Turkish why a change cannot be saved, and tells the user in the notification list. Mounting needs
// root: without it the test is skipped.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { AppSession, freshHome, isAlive, sleep, startDisplay, trashed, waitFor } from './harness.mjs';

const DISK_FULL = 'Veri klasörünün diski dolu; değişiklik kaydedilemedi. Yer açtıktan sonra yeniden deneyin.';
const READ_ONLY = 'Veri klasörü salt okunur; değişiklik kaydedilemedi.';

function mountSmallDisk(where) {
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=4m,mode=0700', 'tmpfs', where], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

/** The text a command is refused with, as the page receives it; null when it succeeds. */
function refusal(app, command, args) {
  return app.execAsync(
    async (c, a) => {
      try {
        await window.__VARNHOLME__.invoke(c, a);
        return null;
      } catch (e) {
        return String(e);
      }
    },
    command,
    args,
  );
}

/** Writes one file until the disk takes no more. */
function fill(where) {
  const fd = openSync(join(where, 'filler'), 'w');
  const block = Buffer.alloc(4096, 0x78);
  try {
    for (;;) writeSync(fd, block);
  } catch (e) {
    if (e.code !== 'ENOSPC') throw e;
  } finally {
    closeSync(fd);
  }
}

test('on a full data disk the window starts, stays up, lists, and refuses changes in Turkish', async (t) => {
  const home = freshHome();
  if (!mountSmallDisk(home.dataHome)) {
    home.remove();
    t.skip('mounting a tmpfs needs root');
    return;
  }
  const display = await startDisplay({ width: 1600, height: 1000 });
  // The folder lives on the same disk: trashing its files is how the user makes room.
  const root = join(home.dataHome, 'scanme');
  mkdirSync(join(root, 'sub'), { recursive: true });
  writeFileSync(join(root, 'keep.txt'), 'keep');
  writeFileSync(join(root, 'sub', 'victim.txt'), 'victim');
  const victim = join(root, 'sub', 'victim.txt');
  let app = null;
  t.after(async () => {
    await app?.close().catch(() => {});
    execFileSync('umount', ['-l', home.dataHome], { stdio: 'ignore' });
    home.remove();
    await display.stop();
  });

  app = await AppSession.launch({ display, home });
  const volume = await app.invoke('volume_add', { path: root });
  await app.scan(volume.id);
  const draft = await app.invoke('draft_create', { actions: [{ kind: 'trash', path: victim, bytes: 6 }] });
  await app.invoke('draft_approve', { id: draft.id });
  await app.close();

  fill(home.dataHome);
  app = await AppSession.launch({ display, home });
  const pid = app.pid;
  const volumes = await app.invoke('volumes_list');
  assert.deepEqual(
    volumes.map((v) => [v.id, v.has_index]),
    [[volume.id, true]],
  );
  assert.equal((await app.invoke('query_children', { volumeId: volume.id })).rows.length, 2);
  assert.equal((await app.invoke('draft_list')).length, 1);
  assert.equal(await refusal(app, 'volume_add', { path: join(root, 'sub') }), DISK_FULL);
  assert.equal(await refusal(app, 'draft_apply', { id: draft.id }), DISK_FULL);
  assert.ok(existsSync(victim));

  // The notice is in the list behind the bell.
  await app.click(await app.waitForElement('button[aria-label="Bildirimler"]'));
  await app.waitForElement('.bell-item-title', { text: 'Disk dolu' });
  await app.screenshot('full-disk-notice-1600x1000');
  await sleep(3000);
  assert.ok(isAlive(pid), 'the app is still running');

  // Room again: the draft approved before the disk filled moves its file to the Trash.
  rmSync(join(home.dataHome, 'filler'));
  const report = await app.invoke('draft_apply', { id: draft.id });
  assert.equal(report.ok, true);
  assert.ok(!existsSync(victim));
  assert.ok(trashed(home).has(victim));
});

test('on a read-only data disk the window starts, lists, and says the folder is read-only', async (t) => {
  const home = freshHome();
  if (!mountSmallDisk(home.dataHome)) {
    home.remove();
    t.skip('mounting a tmpfs needs root');
    return;
  }
  const display = await startDisplay({ width: 1600, height: 1000 });
  const root = home.tree('scanme', { 'keep.txt': 'keep' });
  let app = null;
  t.after(async () => {
    await app?.close().catch(() => {});
    execFileSync('umount', ['-l', home.dataHome], { stdio: 'ignore' });
    home.remove();
    await display.stop();
  });

  app = await AppSession.launch({ display, home });
  const volume = await app.invoke('volume_add', { path: root });
  await app.scan(volume.id);
  await app.close();

  // A helper process of the first run may still be closing a file there (the remount is then busy).
  await waitFor(
    () => {
      try {
        execFileSync('mount', ['-o', 'remount,ro', home.dataHome], { stdio: 'ignore' });
        return true;
      } catch {
        return false;
      }
    },
    { interval: 200, what: 'the data disk to be made read-only' },
  );
  app = await AppSession.launch({ display, home });
  assert.deepEqual(
    (await app.invoke('volumes_list')).map((v) => [v.id, v.has_index]),
    [[volume.id, true]],
  );
  assert.equal((await app.invoke('query_children', { volumeId: volume.id })).rows.length, 1);
  assert.equal(await refusal(app, 'volume_remove', { id: volume.id }), READ_ONLY);
  await app.click(await app.waitForElement('button[aria-label="Bildirimler"]'));
  await app.waitForElement('.bell-item-title', { text: 'Veri klasörü salt okunur' });
  assert.ok(isAlive(app.pid), 'the app is still running');
});
