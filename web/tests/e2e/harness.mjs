// Drives the real executable in a real window through WebKitWebDriver (the W3C WebDriver protocol
// over loopback HTTP). Each test gets its own X display, its own driver on a free port and a fresh
// HOME with XDG directories, so tests can run side by side.
//
// A scenario is a node:test file beside this one (`*.test.mjs`) and reads like this:
//   test('opens a volume', async (t) => {
//     const display = await startDisplay({ width: 1600, height: 1000 });
//     const home = freshHome();
//     const root = home.tree('scanme', { 'a.txt': 'alpha', sub: { 'b.txt': 'beta' } });
//     const app = await AppSession.launch({ display, home });
//     t.after(async () => { await app.close(); home.remove(); await display.stop(); });
//     const volume = await app.invoke('volume_add', { path: root });
//     await app.scan(volume.id);
//     await app.refresh();
//     await app.click(await app.waitForElement('button.frame-volume', { text: root }));
//     await app.waitForElement('.frame-row');
//     assert.deepEqual(await app.texts('.frame-row-name'), ['a.txt', 'sub']);
//     await app.screenshot('volume-dark-1600x1000');
//   });
//
// ctest runs them all (`window_e2e`); by hand, from web/:
//   VARNHOLME_EXE=../build/desktop/varnholme node --test tests/e2e/
// Settings come from the environment: VARNHOLME_EXE, the executable under test, and
// VARNHOLME_E2E_ARTIFACTS, where screenshots go (default ../build/artifacts/e2e).

import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';

const execFileP = promisify(execFile);

export const exe = resolve(process.env.VARNHOLME_EXE ?? '../build/desktop/varnholme');
export const artifacts = resolve(process.env.VARNHOLME_E2E_ARTIFACTS ?? '../build/artifacts/e2e');
export const identifier = 'com.corbelian.varnholme';

// Generous ceilings: a loaded machine can be slow, and nothing here measures speed.
export const WAIT_MS = 60_000;
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

// Ctrl+A with the modifier released again: what is typed next replaces the field's text.
export const SELECT_ALL = '\uE009a\uE009';

export const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

/** Polls `probe` until it answers something truthy; answers that value. */
export async function waitFor(probe, { timeout = WAIT_MS, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(interval);
  }
}

/** True when something accepts connections at "host:port". */
export function isListening(address) {
  const [host, port] = address.split(':');
  return new Promise((resolve) => {
    const socket = connect(Number(port), host);
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

export async function freePort() {
  const server = createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

/** A private X server; `display` is its name (":N"). */
export async function startDisplay({ width = 1600, height = 1000 } = {}) {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let text = '';
  for await (const chunk of proc.stdio[3]) {
    text += chunk;
    if (text.includes('\n')) break;
  }
  const number = Number.parseInt(text, 10);
  if (!Number.isInteger(number)) throw new Error('Xvfb did not report its display');
  return {
    display: `:${number}`,
    width,
    height,
    async stop() {
      if (proc.exitCode === null) {
        proc.kill();
        await once(proc, 'exit');
      }
    },
  };
}

/** Runs an X client tool (xdotool, xprop, xwininfo, import) on `display`; answers its output. */
export async function xtool(display, tool, ...args) {
  const { stdout } = await execFileP(tool, args, {
    env: { ...process.env, DISPLAY: display.display },
    timeout: WAIT_MS,
    maxBuffer: 64 * 1024 * 1024,
  });
  return stdout;
}

/**
 * Starts metacity on `display` and waits until it manages the screen; `stop()` ends it. Its settings
 * stay in memory, so nothing of the tester's desktop is read or changed.
 */
export async function startWindowManager(display) {
  const proc = spawn('metacity', ['--sm-disable', '--replace'], {
    env: { ...process.env, DISPLAY: display.display, GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  proc.stderr.on('data', (d) => (log += d));
  const stop = async () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    proc.kill();
    await once(proc, 'exit');
  };
  try {
    await waitFor(
      async () => {
        if (proc.exitCode !== null) throw new Error(`metacity ended: ${log}`);
        return /window id # 0x/.test(await xtool(display, 'xprop', '-root', '_NET_SUPPORTING_WM_CHECK'));
      },
      { what: 'metacity to manage the screen', interval: 100 },
    );
  } catch (e) {
    await stop();
    throw e;
  }
  return { stop, get log() { return log; } };
}

/** Saves a PNG of the whole screen of `display` (window frame, shadow and all) under the artifacts. */
export async function screenCapture(display, name) {
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, `${name}.png`);
  await xtool(display, 'import', '-window', 'root', file);
  return file;
}

/** Throw-away HOME and XDG directories, and the app's paths inside them. */
/** The freedesktop.org Trash below a fresh home's data home: original path → trashed file. */
export function trashed(home) {
  const info = join(home.dataHome, 'Trash', 'info');
  const out = new Map();
  if (!existsSync(info)) return out;
  for (const name of readdirSync(info)) {
    if (!name.endsWith('.trashinfo')) continue;
    const path = /^Path=(.*)$/m.exec(readFileSync(join(info, name), 'utf8'))?.[1];
    if (!path) throw new Error(`${name} names no original path`);
    out.set(decodeURIComponent(path), join(home.dataHome, 'Trash', 'files', name.slice(0, -'.trashinfo'.length)));
  }
  return out;
}

export function freshHome() {
  const root = mkdtempSync(join(tmpdir(), 'varnholme-e2e-'));
  for (const d of ['home', 'data', 'config', 'cache']) mkdirSync(join(root, d));
  const home = {
    root,
    dataHome: join(root, 'data'),
    get dataDir() {
      return join(home.dataHome, identifier);
    },
    windowStateFile: join(root, 'config', identifier, '.window-state.json'),
    env() {
      return {
        HOME: join(root, 'home'),
        XDG_DATA_HOME: home.dataHome,
        XDG_CONFIG_HOME: join(root, 'config'),
        XDG_CACHE_HOME: join(root, 'cache'),
      };
    },
    /** A folder tree under the throw-away root: `{ 'a.txt': 'alpha', sub: { 'b.txt': 'beta' } }`. */
    tree(name, entries) {
      const write = (dir, node) => {
        mkdirSync(dir, { recursive: true });
        for (const [key, value] of Object.entries(node)) {
          if (typeof value === 'string' || value instanceof Uint8Array) writeFileSync(join(dir, key), value);
          else write(join(dir, key), value);
        }
      };
      write(join(root, name), entries);
      return join(root, name);
    },
    /** Removes the tree; a helper process of the app that still writes for a moment only leaves it behind. */
    remove() {
      try {
        rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      } catch (e) {
        console.warn(`left ${root} behind: ${e.message}`);
      }
    },
  };
  return home;
}

/** The environment the app runs in: the caller's, with the display and the fresh home swapped in. */
export function appEnv(display, home, extra = {}) {
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k.startsWith('XDG_') || k === 'WEBKIT_INSPECTOR_SERVER') delete env[k];
  return {
    ...env,
    ...home.env(),
    DISPLAY: display.display,
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    GSETTINGS_BACKEND: 'keyfile',
    // The software renderer's shader cache is of no use to a throw-away home.
    MESA_SHADER_CACHE_DISABLE: 'true',
    ...extra,
  };
}

/**
 * A private session bus with an unlocked gnome-keyring on it, the Secret Service of one fresh home.
 * Pass `env` to AppSession.launch; `lookup(attributes)` reads a stored secret as secret-tool does
 * (null when there is none); `stop()` ends the keyring and the bus.
 */
export async function startSecretService(home) {
  const runtimeDir = join(home.root, 'run');
  mkdirSync(runtimeDir, { mode: 0o700, recursive: true });
  // No display: spawn leaves out a variable whose value is undefined.
  const base = { ...appEnv({}, home), XDG_RUNTIME_DIR: runtimeDir };
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env: base, stdio: ['ignore', 'pipe', 'ignore'] });
  let address = '';
  for await (const chunk of bus.stdout) {
    address += chunk;
    if (address.includes('\n')) break;
  }
  const env = { ...base, DBUS_SESSION_BUS_ADDRESS: address.trim() };
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  keyring.stdin.end('throwaway');
  const stop = async () => {
    for (const proc of [keyring, bus]) {
      if (proc.exitCode !== null || proc.signalCode !== null) continue;
      proc.kill();
      await once(proc, 'exit');
    }
  };
  try {
    const hasOwner = ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'];
    await waitFor(async () => (await execFileP('dbus-send', hasOwner, { env })).stdout.includes('boolean true'), {
      what: 'the Secret Service on the private bus',
    });
  } catch (e) {
    await stop();
    throw e;
  }
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: env.DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR: runtimeDir },
    async lookup(attributes) {
      try {
        return (await execFileP('secret-tool', ['lookup', ...Object.entries(attributes).flat()], { env })).stdout;
      } catch (e) {
        if (e.code === 1 && e.stdout === '') return null;
        throw e;
      }
    },
    stop,
  };
}

/** Every regular file below `dir` whose bytes hold `text` as UTF-8 or UTF-16 (a web store's form). */
export function filesHolding(dir, text) {
  const needles = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
  const found = [];
  const walk = (d) => {
    for (const entry of readdirSync(d, { withFileTypes: true })) {
      const path = join(d, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.isFile() && needles.some((n) => readFileSync(path).includes(n))) found.push(path);
    }
  };
  walk(dir);
  return found;
}

/**
 * Starts the executable directly, without a driver. `ended` answers its exit code and output once it
 * ends; `stop()` ends it.
 */
export function startDirect({ display, home, args = [], env = {} }) {
  const proc = spawn(exe, args, { env: appEnv(display, home, env), stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { proc, stdout: '', stderr: '' };
  proc.stdout.on('data', (d) => (run.stdout += d));
  proc.stderr.on('data', (d) => (run.stderr += d));
  run.ended = once(proc, 'exit').then(([code, signal]) => ({ code, signal, stdout: run.stdout, stderr: run.stderr }));
  run.stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill();
    await run.ended;
  };
  return run;
}

/** Runs the executable directly until it ends; answers its exit code and output. */
export function runDirect(options) {
  return startDirect(options).ended;
}

/** Focuses the app's GTK dialog titled `title` once it shows; answers an xdotool runner for it. */
async function focusDialog(display, title) {
  const env = { ...process.env, DISPLAY: display.display };
  const xdotool = (...args) => execFileP('xdotool', args, { env, timeout: WAIT_MS });
  const { stdout } = await xdotool('search', '--sync', '--onlyvisible', '--name', `^${title}$`);
  const [window] = stdout.trim().split('\n');
  await xdotool('windowfocus', '--sync', window);
  return xdotool;
}

/**
 * Chooses `folder` in the app's GTK folder picker titled `title` (GtkFileChooserNative, shown as an
 * in-process GTK dialog when no portal runs) with the keyboard, as a user would: Ctrl+L, the path,
 * Enter. xdotool types through XTEST into the focused dialog.
 */
export async function chooseInPicker(display, title, folder) {
  const xdotool = await focusDialog(display, title);
  await xdotool('key', '--clearmodifiers', 'ctrl+l');
  await xdotool('type', '--delay', '10', folder);
  // The entry completes a folder's only subfolder inline, as selected text: drop it.
  await xdotool('key', 'Delete');
  await xdotool('key', 'Return');
}

/** Closes the picker titled `title` with Escape. */
export async function cancelPicker(display, title) {
  const xdotool = await focusDialog(display, title);
  await xdotool('key', 'Escape');
}

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value.error}: ${value.message}`);
    this.error = value.error;
  }
}

/** One WebKitWebDriver process; its output (which includes the app's) is kept in `log`. */
class Driver {
  constructor(proc, port) {
    this.proc = proc;
    this.base = `http://127.0.0.1:${port}`;
    this.log = '';
    proc.stdout.on('data', (d) => (this.log += d));
    proc.stderr.on('data', (d) => (this.log += d));
  }

  static async start(env, extraArgs = []) {
    const port = await freePort();
    const proc = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local', ...extraArgs], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const driver = new Driver(proc, port);
    await waitFor(async () => {
      if (proc.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${driver.log}`);
      return (await driver.request('GET', '/status')).ready;
    }, { what: 'WebKitWebDriver' });
    return driver;
  }

  async request(method, path, body, timeout = 10 * WAIT_MS) {
    const response = await fetch(this.base + path, {
      method,
      signal: AbortSignal.timeout(timeout),
      headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const { value } = await response.json();
    if (!response.ok || (value && typeof value === 'object' && typeof value.error === 'string')) {
      throw new WebDriverError(response.status, value);
    }
    return value;
  }

  /** Children of the driver are the app processes it launched. */
  childPids() {
    const pids = [];
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      try {
        const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
        const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        if (ppid === this.proc.pid) pids.push(Number(name));
      } catch {
        // Gone in between.
      }
    }
    return pids;
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill();
    await once(this.proc, 'exit');
  }
}

/** An element reference as the protocol writes it; it can be passed to exec() as an argument. */
function elementRef(value) {
  if (!value || typeof value !== 'object' || !(ELEMENT_KEY in value)) throw new Error('not an element');
  return { [ELEMENT_KEY]: value[ELEMENT_KEY] };
}

/** The app's window in a WebDriver session. */
export class AppSession {
  constructor(driver, id, pid) {
    this.driver = driver;
    this.id = id;
    /** The app process. */
    this.pid = pid;
    this.closed = false;
  }

  /**
   * Starts the executable (`binary`, by default the app) with `--automation` through a new driver
   * and opens a session on its window. `env` adds variables for the app (and the driver).
   */
  static async launch({ display, home, env = {}, args = [], binary = exe }) {
    const driver = await Driver.start(appEnv(display, home, env));
    const capabilities = {
      alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] } },
    };
    try {
      const session = await driver.request('POST', '/session', { capabilities });
      // The driver started the app, so it is the driver's one child.
      const app = new AppSession(driver, session.sessionId, driver.childPids()[0]);
      await app.setScriptTimeout(WAIT_MS);
      return app;
    } catch (e) {
      e.message += `\n--- driver and app output ---\n${driver.log}`;
      await driver.stop();
      throw e;
    }
  }

  /**
   * Opens a session on an app that already runs (process `pid`), through its remote inspector
   * address `target` ("127.0.0.1:port").
   */
  static async attach({ display, home, target, pid, timeout = WAIT_MS }) {
    const driver = await Driver.start(appEnv(display, home), [`--target=${target}`]);
    try {
      const session = await driver.request('POST', '/session', { capabilities: { alwaysMatch: {} } }, timeout);
      const app = new AppSession(driver, session.sessionId, pid);
      await app.setScriptTimeout(WAIT_MS);
      return app;
    } catch (e) {
      await driver.stop();
      throw e;
    }
  }

  /** What the driver and the app wrote (the app's stderr and its page's console lines). */
  get log() {
    return this.driver.log;
  }

  /** The remote inspector address the driver gave the app; a restarted app listens there again. */
  inspectorAddress() {
    const env = readFileSync(`/proc/${this.pid}/environ`, 'utf8').split('\0');
    const entry = env.find((e) => e.startsWith('WEBKIT_INSPECTOR_SERVER='));
    return entry?.slice('WEBKIT_INSPECTOR_SERVER='.length);
  }

  cmd(method, path, body) {
    return this.driver.request(method, `/session/${this.id}${path}`, body);
  }

  setScriptTimeout(ms) {
    return this.cmd('POST', '/timeouts', { script: ms });
  }

  url() {
    return this.cmd('GET', '/url');
  }

  navigate(url) {
    return this.cmd('POST', '/url', { url });
  }

  refresh() {
    return this.cmd('POST', '/refresh', {});
  }

  windowRect() {
    return this.cmd('GET', '/window/rect');
  }

  setWindowRect(rect) {
    return this.cmd('POST', '/window/rect', rect);
  }

  /** Runs `fn` in the page with `args` (JSON values or elements); answers its result. */
  exec(fn, ...args) {
    return this.cmd('POST', '/execute/sync', { script: `return (${fn}).apply(null, arguments);`, args });
  }

  /** Like exec, for a function that answers a promise; a rejection becomes an Error here. */
  async execAsync(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
        .then((value) => done({ ok: value === undefined ? null : value }),
              (e) => done({ error: typeof e === 'string' ? e : String((e && e.message) || e) }));`;
    const answer = await this.cmd('POST', '/execute/async', { script, args });
    if ('error' in answer) throw new Error(answer.error);
    return answer.ok;
  }

  /** A command through the page's bridge to the desktop core, as the page's command client sends it. */
  invoke(command, args = {}) {
    return this.execAsync((c, a) => window.__VARNHOLME__.invoke(c, a), command, args);
  }

  /** The error text a command is refused with, or null when it succeeds. */
  async invokeError(command, args = {}) {
    try {
      await this.invoke(command, args);
      return null;
    } catch (e) {
      return e.message;
    }
  }

  /** Starts recording the payloads of the page's `event` (a desktop event such as scan_finished). */
  record(event) {
    return this.execAsync(async (name) => {
      window.__e2eEvents ??= {};
      window.__e2eEvents[name] = [];
      await window.__VARNHOLME__.listen(name, (payload) => window.__e2eEvents[name].push(payload));
    }, event);
  }

  /** The payloads of `event` since record(event). */
  recorded(event) {
    return this.exec((name) => window.__e2eEvents?.[name] ?? [], event);
  }

  /** Waits for a recorded payload of `event` that `match` accepts; answers it. */
  waitForEvent(event, match = () => true) {
    return waitFor(async () => (await this.recorded(event)).find(match), { what: `the event ${event}` });
  }

  /**
   * Starts a scan through the bridge and waits for its `scan_finished`; answers the job id, the
   * event and how many progress events came.
   */
  scan(volumeId) {
    return this.execAsync(async (id) => {
      const bridge = window.__VARNHOLME__;
      let finish;
      const finished = new Promise((ok) => (finish = ok));
      let progressEvents = 0;
      let jobId;
      const early = [];
      const stopFinished = await bridge.listen('scan_finished', (p) =>
        jobId ? p.job_id === jobId && finish(p) : early.push(p),
      );
      const stopProgress = await bridge.listen('job_progress', () => progressEvents++);
      jobId = await bridge.invoke('scan_start', { volumeId: id });
      const done = early.find((p) => p.job_id === jobId);
      if (done) finish(done);
      const payload = await finished;
      stopFinished();
      stopProgress();
      return { jobId, payload, progressEvents };
    }, volumeId);
  }

  /** The first element matching `css`; element arguments below take it or a selector. */
  async find(css) {
    return elementRef(await this.cmd('POST', '/element', { using: 'css selector', value: css }));
  }

  async findAll(css) {
    return (await this.cmd('POST', '/elements', { using: 'css selector', value: css })).map(elementRef);
  }

  /** The protocol's id of an element given by selector or reference. */
  async #el(target) {
    return (typeof target === 'string' ? await this.find(target) : target)[ELEMENT_KEY];
  }

  async click(target) {
    await this.cmd('POST', `/element/${await this.#el(target)}/click`, {});
  }

  /** Presses and releases `key` (a WebDriver key: "\uE004" Tab, "\uE00C" Escape) where the focus is. */
  async press(key) {
    await this.cmd('POST', '/actions', {
      actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
    });
  }

  /** Clicks the element, then types `text` into it. */
  async type(target, text) {
    const el = await this.#el(target);
    await this.cmd('POST', `/element/${el}/click`, {});
    await this.cmd('POST', `/element/${el}/value`, { text });
  }

  /**
   * The element's rendered text, read with innerText: WebKitWebDriver's Get Element Text answers an
   * empty text for the elements of the app's page.
   */
  async text(target) {
    return this.exec((el) => el.innerText, typeof target === 'string' ? await this.find(target) : target);
  }

  async texts(css) {
    return Promise.all((await this.findAll(css)).map((el) => this.text(el)));
  }

  /** The text each matching element holds, as written: where the layout breaks a line, no line break. */
  textContents(css) {
    return this.exec((sel) => Array.from(document.querySelectorAll(sel), (e) => e.textContent), css);
  }

  async attribute(target, name) {
    return this.cmd('GET', `/element/${await this.#el(target)}/attribute/${encodeURIComponent(name)}`);
  }

  async isDisplayed(target) {
    return this.cmd('GET', `/element/${await this.#el(target)}/displayed`);
  }

  /** Waits until an element matching `css` is shown (and, if given, its text contains `text`). */
  waitForElement(css, { text, timeout } = {}) {
    return waitFor(
      async () => {
        for (const el of await this.findAll(css)) {
          if (!(await this.isDisplayed(el))) continue;
          if (text === undefined || (await this.text(el)).includes(text)) return el;
        }
        return null;
      },
      { timeout, what: text === undefined ? css : `${css} with "${text}"` },
    );
  }

  /** Clicks the first element matching `css` whose trimmed text is exactly `text`. */
  async clickByText(css, text) {
    for (const el of await this.findAll(css)) {
      if ((await this.text(el)).trim() === text) return this.click(el);
    }
    throw new Error(`no ${css} with the text "${text}"`);
  }

  /** Goes to the sidebar entry titled `title` ("Tarama", "Öğeler", "Yinelenenler", "Ayarlar"). */
  nav(title) {
    return this.click(`.side-nav .side-item[title="${title}"]`);
  }

  /** Picks the theme ("dark" or "light") on the settings screen and waits until the page wears it. */
  async setTheme(theme) {
    await this.nav('Ayarlar');
    await this.clickByText('[aria-label="Tema"] button', theme === 'dark' ? 'Koyu (varsayılan)' : 'Açık');
    await this.waitForScript((t) => document.documentElement.getAttribute('data-theme') === t, {}, theme);
  }

  /**
   * Waits until the page's finite animations (entrances, counters) have ended, spinners aside, and
   * two frames more have been drawn: a picture taken sooner can show the window before a resize.
   */
  async settle() {
    await this.waitForScript(
      () =>
        document
          .getAnimations()
          .every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity),
      { what: 'the animations to end' },
    );
    await this.execAsync(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  }

  /** Waits until a script in the page answers something truthy. */
  waitForScript(fn, { timeout, what = 'page condition' } = {}, ...args) {
    return waitFor(() => this.exec(fn, ...args), { timeout, what });
  }

  /** Saves a PNG of the window's page under the artifacts directory; answers its path. */
  async screenshot(name) {
    // With WebKit's older renderer (the app's choice where no GPU render node opens) the driver's
    // screenshot waits for the page's next drawn frame, and an idle page draws none: one pixel is
    // repainted, transparent over transparent, until the picture is taken.
    await this.exec(() => {
      const dot = document.createElement('div');
      dot.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;background:rgba(0,0,0,0)';
      document.documentElement.appendChild(dot);
      let odd = false;
      const timer = setInterval(() => {
        odd = !odd;
        dot.style.backgroundColor = odd ? 'rgba(255,255,255,0)' : 'rgba(0,0,0,0)';
      }, 50);
      window.__screenshotNudge = () => {
        clearInterval(timer);
        dot.remove();
      };
    });
    let shot;
    try {
      shot = await this.cmd('GET', '/screenshot');
    } finally {
      await this.exec(() => window.__screenshotNudge?.()).catch(() => {});
    }
    const png = Buffer.from(shot, 'base64');
    mkdirSync(artifacts, { recursive: true });
    const file = join(artifacts, `${name}.png`);
    writeFileSync(file, png);
    return file;
  }

  /** Closes the window, which ends the app, and the session; waits until the app has ended. */
  async close() {
    if (this.closed) return;
    this.closed = true;
    const pid = this.pid;
    for (const path of ['/window', '']) {
      try {
        await this.cmd('DELETE', path);
      } catch {
        // The app may already be gone (a restart, or it ended itself).
      }
    }
    if (pid) {
      await waitFor(() => !isAlive(pid), { what: `app ${pid} to end` }).catch(() => process.kill(pid, 'SIGKILL'));
    }
    await this.driver.stop();
    // Built with a sanitizer (scripts/sanitize), the app may report and go on running: fail on the report.
    const report = this.driver.log.match(SANITIZER_REPORT);
    if (report) throw new Error(`the app printed a sanitizer report (${report[0]}):\n${this.driver.log}`);
  }
}

const SANITIZER_REPORT = /\b(?:Address|Thread|Leak|UndefinedBehavior|Memory)Sanitizer\b|\.(?:cpp|hpp|h|cc):\d+:\d+: runtime error:/;

export function isAlive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}
