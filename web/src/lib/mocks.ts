// Answers of the command client in an ordinary browser, so the whole interface can be
// worked on without the desktop shell: one indexed volume, a small fixed tree, one
// duplicate group, a draft that applies, and an assistant that is not ready.

import type {
  ActionDto,
  ApplyReportDto,
  ChatResponseDto,
  ChildRowDto,
  DraftDto,
  DupFileDto,
  DupGroupDto,
  FolderDto,
  JobStatus,
  OllamaStatusDto,
  VolumeDto,
} from './types';

export const MOCK_ROOT = '/Volumes/Seagate';
export const MOCK_LOOPBACK_HOST = 'http://127.0.0.1:11434';

export const mockVolume: VolumeDto = {
  id: 1,
  root_path: MOCK_ROOT,
  label: 'Seagate',
  last_scan_at: '2026-07-20T12:00:00.000Z',
  has_index: true,
};

type Node = [id: number, name: string, isDir: boolean, size: number, files: number | null];

// Children by parent id; 0 stands for the volume's top level.
const tree: Record<number, Node[]> = {
  0: [
    [10, 'Photos', true, 48e9, 4200],
    [20, 'Videos', true, 92e9, 310],
    [30, 'Documents', true, 6.2e9, 1800],
    [40, 'Archive.zip', false, 1.5e9, null],
    [50, 'Backups', true, 1.2e11, 9500],
  ],
  10: [
    [11, '2024', true, 22e9, 2100],
    [12, '2025', true, 18e9, 1600],
    [13, 'raw', true, 8e9, 500],
  ],
  20: [
    [21, 'Family', true, 55e9, 120],
    [22, 'Work', true, 37e9, 190],
  ],
  30: [
    [31, 'Contracts', true, 4e8, 80],
    [32, 'Notes.pdf', false, 12e6, null],
  ],
  50: [
    [51, 'TimeMachine', true, 9e10, 8000],
    [52, 'rsync', true, 3e10, 1500],
  ],
  11: [
    [111, 'IMG_001.HEIC', false, 4.2e6, null],
    [112, 'IMG_002.HEIC', false, 3.8e6, null],
  ],
};

// Each row's path relative to the volume root, as the index answers it.
const paths = new Map<number, string>();
(function fillPaths(parent: number, prefix: string) {
  for (const [id, name] of tree[parent] ?? []) {
    const path = prefix ? `${prefix}/${name}` : name;
    paths.set(id, path);
    fillPaths(id, path);
  }
})(0, '');

export function mockChildren(parentId: number | null | undefined): ChildRowDto[] {
  const rows = tree[parentId ?? 0];
  if (!rows) return [];
  return rows.map(([id, name, isDir, size, files]) => ({
    id,
    name,
    is_dir: isDir,
    size,
    file_count: isDir ? files : null,
    path: paths.get(id) ?? name,
  }));
}

export function mockFolder(parentId: number | null | undefined): FolderDto {
  const rows = mockChildren(parentId);
  return { rows, entries: rows.length, size: rows.reduce((s, r) => s + r.size, 0) };
}

export function mockVolumeAdd(path: string): VolumeDto {
  const segments = path.split('/').filter((s) => s !== '');
  const last = segments.length > 0 ? segments[segments.length - 1] : '';
  return { id: 1, root_path: path, label: last !== '' ? last : path, last_scan_at: null, has_index: false };
}

export function mockHashStatus(jobId: string): JobStatus {
  return { id: jobId, state: 'done', pct: 100 };
}

export const mockDupGroups: DupGroupDto[] = [
  { id: 1, size: 1048576, hash: 'abc', file_count: 3, reclaimable: 2097152 },
];

export function mockDupFiles(groupId: number): DupFileDto[] {
  if (groupId !== 1) return [];
  return [
    { node_id: 10, path: '/mock/vol/copy-a.bin', mtime: '1700000010', size: 1048576 },
    { node_id: 11, path: '/mock/vol/copy-b.bin', mtime: '1700000020', size: 1048576 },
    { node_id: 12, path: '/mock/vol/copy-c.bin', mtime: '1700000005', size: 1048576 },
  ];
}

export function mockDraftCreate(actions: ActionDto[]): DraftDto {
  return { id: 'mock-draft', status: 'proposed', actions, summary: `${actions.length} action(s)` };
}

export function mockDraftGet(id: string): DraftDto {
  return { id, status: 'proposed', actions: [], summary: null };
}

export const mockApplyReport: ApplyReportDto = { ok: true, results: [] };

export const mockOllamaStatus: OllamaStatusDto = { ok: false, model: 'browser-mock', host: MOCK_LOOPBACK_HOST };

export const MOCK_MODELS_ERROR =
  'Tarayıcı önizlemesi (mock): model listesi alınamaz. Bağlantıyı masaüstü uygulamasında test edin.';

export function mockChatSend(sessionId: string | null): ChatResponseDto {
  return {
    assistant_text:
      'Bu tarayıcı önizlemesi (mock): burada Ollama yok. Sohbet etmek için masaüstü uygulamasını kullanın.',
    tool_trace: [],
    session_id: sessionId || 'mock-session',
  };
}
