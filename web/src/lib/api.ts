// Command client: one wrapper per backend command. Inside the shell each wrapper invokes the
// command with camelCase argument keys and hands back the answer or the rejection untouched;
// in an ordinary browser it answers from the mocks, which are loaded only then. Wrappers never
// catch or translate errors. The names used here are listed in commandNames.json, which a test
// holds against the desktop's command table.
// The bridge to the shell and its calling conventions are described at the top of shell.ts.

import { readAiSettings, readModelList } from './aiSettingsAnswers';
import { announceIndexChanged } from './indexChanges';
import { isShell, shellInvoke, shellListen } from './shell';
import type {
  ActionDto,
  AiSettings,
  AppNoticeDto,
  ApplyReportDto,
  ChatProgressDto,
  ChatResponseDto,
  DraftDto,
  DupFileDto,
  DupGroupDto,
  FolderDto,
  JobProgressEvent,
  JobStatus,
  LlmModelList,
  OllamaStatusDto,
  ScanFinishedEvent,
  UiSnapshot,
  UsageSettings,
  VolumeDto,
} from './types';

/** Inside the shell: the real command; outside: the mock answer. */
async function call<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  if (isShell()) return shellInvoke<T>(cmd, args);
  const { mockAnswer } = await import('./mockCommands');
  return mockAnswer(cmd, args) as T;
}

/** What the desktop found at start-up (a file set aside, a disk taking no writes), in Turkish. */
export function appNotices(): Promise<AppNoticeDto[]> {
  return call('app_notices', {});
}

export function volumesList(): Promise<VolumeDto[]> {
  return call('volumes_list', {});
}

export function volumeAdd(path: string): Promise<VolumeDto> {
  return call('volume_add', { path });
}

export function volumeRemove(id: number): Promise<void> {
  return call('volume_remove', { id });
}

export function queryChildren(volumeId: number, parentId: number | null): Promise<FolderDto> {
  return call('query_children', { volumeId, parentId });
}

export function scanStart(volumeId: number, includeHidden = true): Promise<string> {
  return call('scan_start', { volumeId, includeHidden });
}

export function scanCancel(jobId: string): Promise<void> {
  return call('scan_cancel', { jobId });
}

export function hashStart(volumeId: number, minSize: number): Promise<string> {
  return call('hash_start', { volumeId, minSize });
}

export function hashStatus(jobId: string): Promise<JobStatus> {
  return call('hash_status', { jobId });
}

export function dupList(volumeId: number): Promise<DupGroupDto[]> {
  return call('dup_list', { volumeId });
}

export function dupGroupFiles(volumeId: number, groupId: number): Promise<DupFileDto[]> {
  return call('dup_group_files', { volumeId, groupId });
}

export function draftCreate(actions: ActionDto[]): Promise<DraftDto> {
  return call('draft_create', { actions });
}

export function draftGet(id: string): Promise<DraftDto> {
  return call('draft_get', { id });
}

export function draftApprove(id: string): Promise<void> {
  return call('draft_approve', { id });
}

/**
 * Applies a draft. Whatever the answer, even a rejection, some actions may have changed the disk
 * and the index, so every screen is told to ask again for what it shows.
 */
export async function draftApply(id: string): Promise<ApplyReportDto> {
  try {
    return await call<ApplyReportDto>('draft_apply', { id });
  } finally {
    announceIndexChanged();
  }
}

export function ollamaStatus(): Promise<OllamaStatusDto> {
  return call('ollama_status', {});
}

export async function aiSettingsGet(): Promise<AiSettings> {
  const raw = await call('ai_settings_get', {});
  return readAiSettings(raw);
}

export interface AiSettingsInput {
  baseUrl: string;
  model: string;
  apiKey?: string | null;
  provider?: string | null;
}

export async function aiSettingsSet(input: AiSettingsInput): Promise<AiSettings> {
  const args = {
    baseUrl: input.baseUrl,
    model: input.model,
    apiKey: input.apiKey ?? null,
    provider: input.provider ?? null,
  };
  const raw = await call('ai_settings_set', args);
  return readAiSettings(raw);
}

export async function ollamaListModels(host: string, apiKey?: string | null): Promise<LlmModelList> {
  const raw = await call('ollama_list_models', { host, apiKey: apiKey ?? null });
  return readModelList(raw);
}

export function chatSend(sessionId: string | null, message: string): Promise<ChatResponseDto> {
  return call('chat_send', { sessionId: sessionId ?? null, message });
}

export function chatCancel(sessionId: string): Promise<void> {
  return call('chat_cancel', { sessionId });
}

export function chatClear(sessionId: string | null): Promise<void> {
  return call('chat_clear', { sessionId: sessionId ?? null });
}

/** The snapshot with every field present: absent ids and texts null, absent lists empty. */
export function completeSnapshot(s: UiSnapshot): Required<UiSnapshot> {
  return {
    nav: s.nav ?? '',
    volumeId: s.volumeId ?? null,
    volumePath: s.volumePath ?? null,
    parentId: s.parentId ?? null,
    breadcrumb: s.breadcrumb ?? [],
    scanJobId: s.scanJobId ?? null,
    hashJobId: s.hashJobId ?? null,
    scanning: Boolean(s.scanning),
    hasIndex: Boolean(s.hasIndex),
    visibleRows: s.visibleRows ?? [],
  };
}

export async function uiContextSet(snapshot: UiSnapshot): Promise<void> {
  await call('ui_context_set', { snapshot: completeSnapshot(snapshot) });
}

// Telemetry and consent always go to the shell: outside it they fail, and the callers
// ignore or handle that themselves.

export async function telemetryScreen(path: string): Promise<void> {
  await shellInvoke('telemetry_screen', { path });
}

export async function telemetryActivity(): Promise<void> {
  await shellInvoke('telemetry_activity', {});
}

export async function telemetryUpdate(outcome: string, to: string, mandatory: boolean): Promise<void> {
  await shellInvoke('telemetry_update', { outcome, to, mandatory });
}

export function usageSettingsGet(): Promise<UsageSettings> {
  return shellInvoke<UsageSettings>('usage_settings_get', {});
}

export function usageSettingsSet(enabled: boolean): Promise<UsageSettings> {
  return shellInvoke<UsageSettings>('usage_settings_set', { enabled });
}

// Backend events.

export function onJobProgress(cb: (payload: JobProgressEvent) => void): Promise<() => void> {
  return shellListen<JobProgressEvent>('job_progress', cb);
}

export function onScanFinished(cb: (payload: ScanFinishedEvent) => void): Promise<() => void> {
  return shellListen<ScanFinishedEvent>('scan_finished', cb);
}

export function onChatProgress(cb: (payload: ChatProgressDto) => void): Promise<() => void> {
  return shellListen<ChatProgressDto>('chat_progress', cb);
}
