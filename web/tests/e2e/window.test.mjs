// The executable in a real window: the page, its bridge and policy, a second start, a restart, the
// fit to a small screen, and start-up failures. Run with `node --test tests/e2e/` (see harness.mjs).

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  AppSession,
  freePort,
  freshHome,
  isAlive,
  isListening,
  runDirect,
  startDirect,
  startDisplay,
  WAIT_MS,
  waitFor,
} from './harness.mjs';

const PAGE = 'varnholme://localhost/index.html';
const readJson = (file) => JSON.parse(readFileSync(file, 'utf8'));

/** The page has run its scripts and holds the bridge. */
const pageReady = (app) =>
  app.waitForScript(() => document.readyState === 'complete' && typeof window.__VARNHOLME__ === 'object', {
    what: 'the page and its bridge',
  });

/** What the page's security policy refuses, seen from inside the page. */
function policyProbe() {
  return (async () => {
    const out = {};
    const refused = [];
    document.addEventListener('securitypolicyviolation', (e) => refused.push(e.violatedDirective));
    // The inline script runs only because its digest is in the policy: the same text inserted again
    // runs, the text changed by one byte is refused.
    const inline = Array.from(document.querySelectorAll('script')).find((s) => !s.src);
    out.hasInline = !!inline;
    const add = (text) => {
      const s = document.createElement('script');
      s.textContent = text;
      document.head.appendChild(s);
    };
    if (inline) {
      add(inline.textContent);
      add(inline.textContent + ' ');
    }
    try {
      await fetch('http://127.0.0.1:9/e2e');
      out.remoteFetch = 'allowed';
    } catch {
      out.remoteFetch = 'blocked';
    }
    const loadImage = (src) =>
      new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('blocked');
        img.src = src;
      });
    out.remoteImage = await loadImage('http://127.0.0.1:9/e2e.png');
    out.dataImage = await loadImage(
      'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="2" height="2"/>'),
    );
    // Violation reports are queued apart from the load errors, so wait for them.
    const expected = ['script-src', 'img-src', 'connect-src'];
    for (let i = 0; i < 200 && !expected.every((d) => refused.some((r) => r.startsWith(d))); i++) {
      await new Promise((ok) => setTimeout(ok, 50));
    }
    out.refused = refused;
    return out;
  })();
}

/** Bridge answers and refusals, and an event from the page back to itself. */
function bridgeProbe() {
  return (async () => {
    const bridge = window.__VARNHOLME__;
    const rejection = (cmd, args) => bridge.invoke(cmd, args).then(() => null, (e) => e);
    const nested = (depth) => Array.from({ length: depth }).reduce((d) => ({ d }), {});
    return {
      version: await bridge.invoke('plugin:app|version', {}),
      coreVersion: await bridge.invoke('core_version', {}).catch((e) => 'error: ' + e),
      askRefused: await rejection('plugin:dialog|ask', {}),
      fileUrlRefused: await rejection('plugin:opener|open_url', { url: 'file:///etc/passwd' }),
      unknownCommand: await rejection('Core_Version', {}),
      // Answered from a worker thread through the main loop; no endpoint is built into test builds.
      updateCheck: await rejection('plugin:updater|check', {}),
      // A message without this run's token is not served.
      tokenless: await window.webkit.messageHandlers.varnholme.postMessage(
        JSON.stringify({ cmd: 'plugin:app|version', args: {} }),
      ),
      // A wrong option type answers the boundary's own words, not the JSON library's exception text.
      dialogBadOption: await rejection('plugin:dialog|open', { options: { directory: 'yes' } }),
      // Nesting is refused before anything parses it, whether the brackets are the whole message or
      // arguments.
      deepMessage: await window.webkit.messageHandlers.varnholme.postMessage('['.repeat(1000000)),
      deepArgs: await rejection('volume_add', { path: '/tmp', d: nested(200) }),
      pageEvent: await new Promise(async (resolve) => {
        const unlisten = await bridge.listen('e2e-ping', (payload) => {
          unlisten();
          resolve(payload);
        });
        await bridge.invoke('plugin:event|emit', { event: 'e2e-ping', payload: { n: 1, text: 'ğüş' } });
      }),
    };
  })();
}

describe('the window on a 1600 x 1000 screen', () => {
  let display;
  before(async () => (display = await startDisplay({ width: 1600, height: 1000 })));
  after(() => display?.stop());

  test('shows the page with its bridge and policy, scans through the bridge, and starts again as it was', async (t) => {
    const home = freshHome();
    const scanRoot = home.tree('scanme', { 'a.txt': 'alpha', sub: { 'b.txt': 'beta' } });
    const app = await AppSession.launch({ display, home });
    t.after(() => app.close());
    await pageReady(app);
    assert.equal(await app.url(), PAGE);
    assert.ok(existsSync(join(home.dataDir, 'registry.db')), 'the setup hook prepared the data directory');

    // The inline theme script ran at load without a refusal.
    assert.equal(typeof (await app.exec(() => document.documentElement.getAttribute('data-theme'))), 'string');
    assert.doesNotMatch(app.log, /Refused to/);

    const policy = await app.execAsync(policyProbe);
    assert.equal(policy.hasInline, true);
    assert.deepEqual(policy.refused.filter((d) => d.startsWith('script-src')).length, 1, JSON.stringify(policy));
    assert.equal(policy.remoteFetch, 'blocked');
    assert.equal(policy.remoteImage, 'blocked');
    assert.equal(policy.dataImage, 'loaded');
    // Refused by the policy, not merely unreachable.
    assert.ok(policy.refused.includes('img-src') && policy.refused.includes('connect-src'), JSON.stringify(policy));

    const bridge = await app.execAsync(bridgeProbe);
    assert.equal(bridge.version, '0.1.9');
    assert.equal(bridge.coreVersion, '0.1.0');
    assert.equal(bridge.askRefused, 'plugin:dialog|ask not allowed on window "main"');
    assert.equal(typeof bridge.fileUrlRefused, 'string');
    assert.equal(bridge.unknownCommand, 'Command Core_Version not found');
    assert.equal(typeof bridge.updateCheck, 'string');
    if (!process.env.VARNHOLME_UPDATE_MANIFEST_URL) assert.match(bridge.updateCheck, /endpoint/);
    assert.equal(bridge.tokenless, '0invalid bridge message');
    assert.equal(
      bridge.dialogBadOption,
      'invalid args `directory` for command `plugin:dialog|open`: invalid type: string "yes", expected a boolean',
    );
    assert.equal(bridge.deepMessage, '0invalid bridge message: nested deeper than 64 levels');
    assert.equal(bridge.deepArgs, 'invalid bridge message: nested deeper than 64 levels');
    assert.deepEqual(bridge.pageEvent, { n: 1, text: 'ğüş' });

    // A real command that starts a job thread, and the events it sends from that thread.
    const volume = await app.invoke('volume_add', { path: scanRoot });
    const scan = await app.scan(volume.id);
    assert.equal(scan.payload.job_id, scan.jobId);
    assert.equal(scan.payload.volume_id, volume.id);
    assert.equal(scan.payload.cancelled, false);
    assert.equal(scan.payload.files_seen, 2);
    const top = await app.invoke('query_children', { volumeId: volume.id });
    assert.deepEqual(top.rows.map((r) => r.name).sort(), ['a.txt', 'sub']);

    // A remote navigation is refused and the page stays.
    await app.exec(() => location.assign('https://example.invalid/e2e'));
    await waitFor(() => app.log.includes('navigation refused: https://example.invalid/e2e'), { what: 'the refusal' });
    assert.equal(await app.url(), PAGE);

    assert.equal(await app.exec(() => localStorage.getItem('varnholme.e2e')), null);
    await app.exec(() => localStorage.setItem('varnholme.e2e', 'kept'));
    await app.screenshot('window');
    await app.close();

    // Closing saved the window state; the screen holds the configured size, so the fit left it alone.
    const state = readJson(home.windowStateFile);
    assert.equal(state.main.width, 1280);
    assert.equal(state.main.height, 800);
    assert.equal(state.main.maximized, false);

    // A second start keeps the page's local storage and reopens the window where it was.
    const second = await AppSession.launch({ display, home });
    t.after(() => second.close());
    await pageReady(second);
    assert.equal(await second.exec(() => localStorage.getItem('varnholme.e2e')), 'kept');
    await second.close();
    assert.deepEqual(readJson(home.windowStateFile), state);
    home.remove();
  });

  // process|restart ends the loop and executes the installed executable again in the same process,
  // started the same way, so the driver can take the new window.
  test('a restart runs the executable again in the same process', async (t) => {
    const home = freshHome();
    const app = await AppSession.launch({ display, home });
    t.after(() => app.close());
    await pageReady(app);
    const target = app.inspectorAddress();
    await app.exec(() => (window.__beforeRestart = true));
    await app.invoke('plugin:process|restart', {}).catch(() => {});
    // The old page's session breaks when the process executes itself again.
    await waitFor(() => app.url().then(() => false, () => true), { what: 'the old session to end' });

    // Until the new window's context allows automation, a session request gets no answer: retry.
    const again = await waitFor(
      () => AppSession.attach({ display, home, target, pid: app.pid, timeout: 10_000 }),
      { what: 'the restarted window', interval: 200, timeout: 3 * WAIT_MS },
    );
    t.after(() => again.close());
    await pageReady(again);
    assert.equal(again.pid, app.pid);
    assert.ok(isAlive(app.pid));
    assert.equal(await again.exec(() => window.__beforeRestart === undefined), true, 'a new page');
    assert.equal(await again.invoke('plugin:app|version'), '0.1.9');
    await again.close();
    await app.close();
    home.remove();
  });

  // A data directory that cannot be created ends start-up with the I/O error before any command runs.
  test('an unusable data directory ends start-up', async () => {
    const home = freshHome();
    writeFileSync(join(home.root, 'not-a-dir'), 'x');
    const run = await runDirect({ display, home, env: { XDG_DATA_HOME: join(home.root, 'not-a-dir') } });
    assert.equal(run.code, 101);
    assert.match(run.stderr, /Not a directory \(os error 20\)/);
    home.remove();
  });
});

// The 1280 x 800 window is taller than a 1280 x 720 screen's work area, so it gets 90 % of it and is
// centred.
test('the window fits itself to a small screen', async (t) => {
  const display = await startDisplay({ width: 1280, height: 720 });
  t.after(() => display.stop());
  const home = freshHome();
  const app = await AppSession.launch({ display, home });
  t.after(() => app.close());
  await pageReady(app);
  await waitFor(async () => {
    const size = await app.invoke('plugin:window|inner_size');
    return size.width === 1152 && size.height === 648;
  }, { what: 'the fitted size' });
  await app.close();
  const state = readJson(home.windowStateFile);
  assert.deepEqual([state.main.width, state.main.height, state.main.x, state.main.y], [1152, 648, 64, 36]);
  home.remove();
});

// Only a start by a driver (with its argument) accepts an automation session. WebKit serves its
// remote inspector wherever WEBKIT_INSPECTOR_SERVER points, automation or not; a driver sent there
// gets a session only from a process started with "--automation".
describe('a session through the remote inspector address', () => {
  let display;
  before(async () => (display = await startDisplay()));
  after(() => display?.stop());

  const attachTo = async (t, args) => {
    const home = freshHome();
    const target = `127.0.0.1:${await freePort()}`;
    const app = startDirect({ display, home, args, env: { WEBKIT_INSPECTOR_SERVER: target } });
    t.after(async () => {
      await app.stop();
      home.remove();
    });
    await waitFor(() => isListening(target), { what: `the inspector at ${target}` });
    return { home, target, app };
  };

  test('is granted to a start with the automation argument', async (t) => {
    const { home, target, app } = await attachTo(t, ['--automation']);
    const session = await AppSession.attach({ display, home, target, pid: app.proc.pid });
    t.after(() => session.close());
    await pageReady(session);
    assert.equal(await session.url(), PAGE);
    await session.close();
    assert.equal((await app.ended).code, 0, 'ending the session closed the app');
  });

  // No answer ever comes; the wait only bounds how long the test looks.
  test('is never granted to a normal start', async (t) => {
    const { home, target } = await attachTo(t, []);
    const attempt = AppSession.attach({ display, home, target, pid: 0, timeout: 15_000 });
    await assert.rejects(attempt);
  });
});
