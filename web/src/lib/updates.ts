// The update flow shared by the shell's timer, the bell and the settings screen: ask the
// updater for an offer, publish it as a notice, and install it on request (or at once when
// the manifest marks it mandatory).

import { telemetryUpdate } from './api';
import { NotificationStore } from './notifications';
import { appVersion, processRestart, updaterCheck, updaterDownloadAndInstall, type UpdateOffer } from './shell';

export const UPDATE_UNAVAILABLE_MESSAGE = 'henüz yayın yok veya CDN/imza yapılandırılmamış';
export const NO_UPDATE_ERROR = 'No update available';

export type UpdateCheckResult =
  | { status: 'available'; currentVersion: string; version: string; notes: string; mandatory: boolean }
  | { status: 'up-to-date'; currentVersion: string }
  | { status: 'unavailable'; currentVersion: string; message: string }
  | { status: 'error'; currentVersion: string; message: string };

// Failures that mean "nothing published yet or not configured" rather than a real fault.
const UNAVAILABLE_WORDS = [
  'pubkey',
  'endpoint',
  'replace_with',
  'release json',
  'valid release',
  '404',
  '403',
  'access denied',
  'failed to fetch',
  'network',
  'could not fetch',
  'not available on the current platform',
];

export function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e !== null && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string')
    return (e as { message: string }).message;
  return String(e);
}

export function isMandatory(offer: UpdateOffer): boolean {
  const raw = offer.rawJson;
  return raw !== null && typeof raw === 'object' && !Array.isArray(raw) && (raw as Record<string, unknown>).mandatory === true;
}

export function classifyUpdateFailure(e: unknown, currentVersion: string): UpdateCheckResult {
  const message = failureText(e);
  const lower = message.toLowerCase();
  if (UNAVAILABLE_WORDS.some((w) => lower.includes(w)))
    return { status: 'unavailable', currentVersion, message: UPDATE_UNAVAILABLE_MESSAGE };
  return { status: 'error', currentVersion, message };
}

export async function checkForUpdate(): Promise<UpdateCheckResult> {
  let currentVersion = 'unknown';
  try {
    currentVersion = await appVersion();
  } catch {
    /* stays "unknown" */
  }
  try {
    const offer = await updaterCheck();
    if (!offer) return { status: 'up-to-date', currentVersion };
    return {
      status: 'available',
      currentVersion,
      version: offer.version,
      notes: typeof offer.body === 'string' ? offer.body : '',
      mandatory: isMandatory(offer),
    };
  } catch (e) {
    return classifyUpdateFailure(e, currentVersion);
  }
}

export function publishUpdateResult(result: UpdateCheckResult): void {
  if (result.status === 'available') {
    const id = `update:${result.version}`;
    const list = NotificationStore.load();
    if (list.some((n) => n.kind === 'update' && n.id !== id))
      NotificationStore.save(list.filter((n) => n.kind !== 'update' || n.id === id));
    const notes = result.notes.trim();
    NotificationStore.upsert({
      id,
      kind: 'update',
      title: `Güncelleme mevcut — v${result.version}`,
      body: notes !== '' ? notes : `Varnholme ${result.version} hazır. İndirip yeniden başlatabilirsiniz.`,
      version: result.version,
      notes: result.notes,
    });
  } else if (result.status === 'up-to-date') {
    NotificationStore.save(NotificationStore.load().filter((n) => n.kind !== 'update'));
  }
}

export async function installUpdate(): Promise<void> {
  const offer = await updaterCheck();
  if (!offer) throw NO_UPDATE_ERROR;
  const mandatory = isMandatory(offer);
  telemetryUpdate('install', offer.version, mandatory).catch(() => {});
  try {
    await updaterDownloadAndInstall();
  } catch (e) {
    telemetryUpdate('failed', offer.version, mandatory).catch(() => {});
    throw e;
  }
  await processRestart();
}
