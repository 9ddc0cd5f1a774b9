// Records exchanged with the backend, as it writes them (snake_case keys).

export interface VolumeDto {
  id: number;
  root_path: string;
  label: string | null;
  last_scan_at: string | null;
  has_index: boolean;
  /** False when the index holds only the part a cancelled scan walked; absent counts as true. */
  index_complete?: boolean;
}

export interface ChildRowDto {
  id: number;
  name: string;
  is_dir: boolean;
  size: number;
  file_count: number | null;
  path: string;
  /** A file with several names (hard links) whose bytes are counted under another of them. */
  counted_elsewhere?: boolean;
}

/** One folder: its listed rows (the largest entries when it holds more than a listing keeps), how
 * many entries it holds in all, and its bytes as its totals count them (null without an aggregate). */
export interface FolderDto {
  rows: ChildRowDto[];
  entries: number;
  size: number | null;
  /** False when the index holds only the part a cancelled scan walked; absent counts as true. */
  complete?: boolean;
}

export type JobState = 'running' | 'paused' | 'done' | 'cancelled' | 'error' | string;

export interface JobStatus {
  id: string;
  state: JobState;
  pct?: number | null;
  message?: string | null;
  error?: string | null;
}

export interface DupGroupDto {
  id: number;
  size: number;
  hash: string;
  file_count: number;
  reclaimable: number;
}

export interface DupFileDto {
  node_id: number;
  path: string;
  mtime: string;
  size: number;
}

export type ActionDto =
  /** index_bytes: in the answer of draft_get, the index's size for the path (null when no index holds it). */
  | { kind: 'trash'; path: string; bytes: number; index_bytes?: number | null }
  | { kind: 'move'; from: string; to: string }
  | { kind: 'rename'; from: string; to: string }
  | { kind: 'mkdir'; path: string };

export interface DraftDto {
  id: string;
  status: 'proposed' | 'approved' | 'applied' | 'rejected' | string;
  actions: ActionDto[];
  summary: string | null;
}

export interface ApplyResultDto {
  action_index: number;
  ok: boolean;
  error: string | null;
}

export interface ApplyReportDto {
  ok: boolean;
  results: ApplyResultDto[];
}

export interface JobProgressEvent {
  job_id: string;
  pct: number | null;
  bytes_done: number | null;
  bytes_total: number | null;
  message: string | null;
}

export interface ScanFinishedEvent {
  volume_id: number;
  cancelled: boolean;
  files_seen: number;
  dirs_seen: number;
  errors_skipped: number;
  hidden_skipped: number;
  message: string;
  /** The scan job that ended, so a late finish of a replaced scan is told apart. */
  job_id?: string;
  /** The scan ended in an error (message "hata: …"), not by finishing or a cancel. */
  failed?: boolean;
  /** Which index the volume's reads answer from now: this scan's ("new"), the part a cancelled scan
   * walked ("partial"), the one from before the scan ("previous"), or none. */
  index?: 'new' | 'partial' | 'previous' | 'none';
}

export interface OllamaStatusDto {
  ok: boolean;
  model: string;
  host?: string;
}

export interface AiSettings {
  base_url: string;
  /** Always empty from the backend: the key never reaches the page. */
  api_key: string;
  model: string;
  provider: string;
  /** The backend holds a key. */
  api_key_set: boolean;
}

export interface LlmModelList {
  ok: boolean;
  base_url: string;
  models: string[];
  error?: string;
}

export interface ToolTraceEntry {
  name: string;
  ok: boolean;
  summary: string;
}

export interface ChatResponseDto {
  assistant_text: string;
  draft_id?: string;
  tool_trace: ToolTraceEntry[];
  session_id: string;
  thinking?: string;
}

export interface ChatProgressDto {
  session_id: string;
  phase: string;
  message: string;
  tool_name?: string;
}

export interface UiChildRow {
  id: number;
  name: string;
  isDir: boolean;
  size: number;
  fileCount?: number;
}

export interface UiSnapshot {
  nav?: string;
  volumeId?: number | null;
  volumePath?: string | null;
  parentId?: number | null;
  breadcrumb?: string[];
  scanJobId?: string | null;
  hashJobId?: string | null;
  scanning?: boolean;
  hasIndex?: boolean;
  visibleRows?: UiChildRow[];
}

export interface UsageSettings {
  enabled: boolean;
}

/** A start-up notice of the desktop: shown once in the notification list. */
export interface AppNoticeDto {
  id: string;
  title: string;
  body: string;
}
