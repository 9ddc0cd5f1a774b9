// Bridge to the desktop shell.
//
// Inside the app window the shell injects `window.__VARNHOLME__` before any page script runs:
//   invoke(cmd: string, args: object): Promise<any>
//       resolves with the command's JSON answer, rejects with the plain error text (a string);
//   listen(event: string, handler: (payload) => void): Promise<() => void>
//       the handler gets the event's payload; the resolved function unlistens.
//   drawing: 'gpu' | 'software'
//       how the window's frames are drawn: 'software' where no GPU is reachable, so that every
//       repaint costs processor time.
// Plug-in calls use the same invoke with names of the form 'plugin:<name>|<command>':
//   'plugin:app|version'                   {}                         → version text
//   'plugin:dialog|open'                   {options: {directory, multiple, title?}}
//                                                                     → chosen path or null
//   'plugin:updater|check'                 {}                         → null or {version, body, rawJson}
//   'plugin:updater|download_and_install'  {}                         → null (after install)
//   'plugin:process|restart'               {}                         → does not come back
//   'plugin:window|start_dragging'         {}
//   'plugin:window|toggle_maximize'        {}
//   'plugin:opener|open_url'               {url}                      (http, https, mailto, tel)
//
// Outside the shell (an ordinary browser on the development server or a test server) the
// command client answers from its mocks instead.

export interface ShellBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  drawing?: string;
}

declare global {
  interface Window {
    __VARNHOLME__?: ShellBridge;
  }
}

/** Text of the rejection when a shell call is made where no shell is reachable. */
export const NO_SHELL_ERROR = 'Masaüstü kabuğu yok: bu çağrı yalnızca uygulama penceresinde çalışır.';

function bridge(): ShellBridge | undefined {
  if (typeof window === 'undefined') return undefined;
  const b = window.__VARNHOLME__;
  return b && typeof b.invoke === 'function' ? b : undefined;
}

function buildTimePlatform(): string {
  return typeof __SHELL_PLATFORM__ === 'string' ? __SHELL_PLATFORM__ : '';
}

export interface ShellSigns {
  hasBridge: boolean;
  buildPlatform: string;
  protocol: string | null;
}

/**
 * The shell decision from what the page can see. Besides the bridge and the build-time
 * platform variable, a page served from anything but http(s) counts as the shell: the
 * embedded release page lives on the shell's own scheme, and there a missing bridge must
 * make calls fail loudly instead of showing mock data.
 */
export function detectShell({ hasBridge, buildPlatform, protocol }: ShellSigns): boolean {
  if (hasBridge || buildPlatform !== '') return true;
  return protocol !== null && protocol !== 'http:' && protocol !== 'https:' && protocol !== 'about:';
}

/** True when the page runs inside the desktop shell. Evaluated on every call. */
export function isShell(): boolean {
  const hasWindow = typeof window !== 'undefined';
  return detectShell({
    hasBridge: bridge() !== undefined,
    buildPlatform: buildTimePlatform(),
    protocol: hasWindow && window.location ? window.location.protocol : null,
  });
}

/** True when the shell says the window is drawn without a GPU. */
export function drawnInSoftware(): boolean {
  return bridge()?.drawing === 'software';
}

/** Calls the shell; rejects with the shell's error text, or NO_SHELL_ERROR without a bridge. */
export function shellInvoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NO_SHELL_ERROR);
  try {
    return b.invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes to a backend event; outside the shell the subscription does nothing. */
export async function shellListen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  if (!isShell()) return () => {};
  const b = bridge();
  if (!b) throw NO_SHELL_ERROR;
  return b.listen(event, (payload) => handler(payload as T));
}

// Platform operations of the shell that the screens use.

export function appVersion(): Promise<string> {
  return shellInvoke<string>('plugin:app|version');
}

export interface FolderDialogOptions {
  title?: string;
  defaultPath?: string;
}

/** The folder picker; resolves with the chosen path, or null when cancelled. */
export function openFolderDialog(options: FolderDialogOptions = {}): Promise<string | null> {
  return shellInvoke<string | null>('plugin:dialog|open', {
    options: { directory: true, multiple: false, ...options },
  });
}

export interface UpdateOffer {
  version: string;
  body?: string | null;
  rawJson?: unknown;
}

export function updaterCheck(): Promise<UpdateOffer | null> {
  return shellInvoke<UpdateOffer | null>('plugin:updater|check');
}

export function updaterDownloadAndInstall(): Promise<void> {
  return shellInvoke<void>('plugin:updater|download_and_install');
}

export function processRestart(): Promise<void> {
  return shellInvoke<void>('plugin:process|restart');
}

export function openUrl(url: string): Promise<void> {
  return shellInvoke<void>('plugin:opener|open_url', { url });
}

export function windowStartDragging(): Promise<void> {
  return shellInvoke<void>('plugin:window|start_dragging');
}

export function windowToggleMaximize(): Promise<void> {
  return shellInvoke<void>('plugin:window|toggle_maximize');
}
