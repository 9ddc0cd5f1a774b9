// Answers of the command client in an ordinary browser, keyed by command name and taking the
// same argument object the shell would get. Loaded only outside the shell (api.ts imports it
// dynamically), so none of it is in the page's main bundle.

import * as mock from './mocks';
import type { ActionDto } from './types';

type Args = Record<string, unknown>;

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const id = (v: unknown): number | null => (typeof v === 'number' ? v : null);

export const mockAnswers: Readonly<Record<string, (args: Args) => unknown>> = {
  app_notices: () => [],
  volumes_list: () => [{ ...mock.mockVolume }],
  volume_add: (a) => mock.mockVolumeAdd(text(a.path)),
  volume_remove: () => undefined,
  query_children: (a) => mock.mockFolder(id(a.parentId)),
  scan_start: (a) => `mock-job-${a.volumeId}`,
  scan_cancel: () => undefined,
  hash_start: (a) => `mock-hash-${a.volumeId}`,
  hash_status: (a) => mock.mockHashStatus(text(a.jobId)),
  dup_list: () => mock.mockDupGroups.map((g) => ({ ...g })),
  dup_group_files: (a) => mock.mockDupFiles(id(a.groupId) ?? -1),
  draft_create: (a) => mock.mockDraftCreate((a.actions ?? []) as ActionDto[]),
  draft_get: (a) => mock.mockDraftGet(text(a.id)),
  draft_approve: () => undefined,
  draft_apply: () => ({ ...mock.mockApplyReport, results: [] }),
  ollama_status: () => ({ ...mock.mockOllamaStatus }),
  ai_settings_get: () => ({
    base_url: `${mock.MOCK_LOOPBACK_HOST}/v1`,
    api_key: '',
    model: 'qwen2.5:7b',
    provider: 'ollama',
    api_key_set: false,
  }),
  ai_settings_set: (a) => ({
    base_url: text(a.baseUrl).trim(),
    // Like the backend: the key is never echoed, only whether one is held.
    api_key: '',
    model: text(a.model).trim(),
    provider: text(a.provider),
    api_key_set: text(a.apiKey) !== '',
  }),
  ollama_list_models: (a) => ({
    ok: false,
    base_url: text(a.host).trim(),
    models: [],
    error: mock.MOCK_MODELS_ERROR,
  }),
  chat_send: (a) => mock.mockChatSend(typeof a.sessionId === 'string' ? a.sessionId : null),
  chat_cancel: () => undefined,
  chat_clear: () => undefined,
  ui_context_set: () => undefined,
};

/** The mock answer of a command; a command without one rejects as an unknown command would. */
export function mockAnswer(cmd: string, args: Args): unknown {
  if (!Object.prototype.hasOwnProperty.call(mockAnswers, cmd)) throw `Command ${cmd} not found`;
  return mockAnswers[cmd](args);
}
