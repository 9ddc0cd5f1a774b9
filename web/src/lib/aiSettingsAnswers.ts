import type { AiSettings, LlmModelList } from './types';

function text(value: unknown): string {
  return typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value);
}

function pick(raw: Record<string, unknown>, snake: string, camel: string): unknown {
  return raw[snake] ?? raw[camel];
}

function asRecord(raw: unknown): Record<string, unknown> {
  return raw !== null && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
}

/** Assistant settings as texts, whichever key style the answer uses. */
export function readAiSettings(raw: unknown): AiSettings {
  const r = asRecord(raw);
  const apiKey = text(pick(r, 'api_key', 'apiKey'));
  return {
    base_url: text(pick(r, 'base_url', 'baseUrl')),
    api_key: apiKey,
    model: text(r.model),
    provider: text(r.provider),
    api_key_set: pick(r, 'api_key_set', 'apiKeySet') === true || apiKey !== '',
  };
}

export function readModelList(raw: unknown): LlmModelList {
  const r = asRecord(raw);
  const list: LlmModelList = {
    ok: Boolean(r.ok),
    base_url: text(pick(r, 'base_url', 'baseUrl')),
    models: Array.isArray(r.models) ? r.models.map((m) => text(m)) : [],
  };
  if (r.error !== undefined && r.error !== null) list.error = text(r.error);
  return list;
}
