import { ChevronRight, File, Folder, Link2, LoaderCircle } from 'lucide-react';
import { useMemo } from 'react';
import { COUNTED_ELSEWHERE_TEXT, countedSize, rowShare, sizeRanks, UNKNOWN_SIZE_TITLE } from '../lib/browse';
import { formatSize } from '../lib/format';
import { riseStyle } from '../lib/motion';
import { mapColor } from '../lib/treemap';
import type { ChildRowDto } from '../lib/types';
import { VirtualList } from './VirtualList';

/** From this many rows on, the list is windowed. */
export const FOLDER_LIST_VIRTUAL_FROM = 80;
export const FOLDER_ROW_HEIGHT = 50;
const RISE_MAX_INDEX = 16;

// The disk-access hint names the Linux counterpart of the macOS permission: the folder's own
// read and search permissions.
export const EMPTY_FOLDER_TEXT =
  'Boş görünüyor. Gizli öğeler kapalıysa kutuyu açıp yeniden tara; erişim hatası varsa klasörün okuma izinlerini kontrol et.';

export interface FolderListProps {
  rows: ChildRowDto[];
  onDrill: (row: ChildRowDto) => void;
  scanning: boolean;
  loading: boolean;
  /** The whole folder's bytes, which the shares are taken of when the rows show only part of it. */
  folderSize?: number;
  /** The index is the part a cancelled scan walked: a folder with nothing counted below it is unknown. */
  incomplete?: boolean;
}

interface RowLook {
  total: number;
  max: number;
  ranks: number[];
  incomplete: boolean;
}

function FolderRow(props: { row: ChildRowDto; index: number; look: RowLook; onDrill: (row: ChildRowDto) => void; rise: boolean }) {
  const { row, index, look, onDrill, rise } = props;
  // A name whose data another name carries adds nothing: no share, no bar, and a marker that says why.
  const counted = countedSize(row);
  const bar = look.max > 0 ? (counted / look.max) * 100 : 0;
  const unknown = look.incomplete && row.is_dir && row.size === 0;
  const count = unknown
    ? 'bilinmiyor'
    : row.is_dir
      ? `${row.file_count ?? '—'} öğe`
      : row.counted_elsewhere
        ? 'dosya · sabit bağlantı'
        : 'dosya';
  const Icon = row.is_dir ? Folder : File;
  return (
    <button
      type="button"
      className={`folder-row${rise ? ' rise' : ''}`}
      style={rise ? riseStyle(Math.min(index, RISE_MAX_INDEX)) : undefined}
      disabled={!row.is_dir}
      onClick={() => onDrill(row)}
      data-index={index}
    >
      <Icon className="folder-row-icon" size={16} strokeWidth={1.75} aria-hidden />
      <span className="folder-row-main">
        <span className="folder-row-name" title={row.name}>
          {row.name}
        </span>
        <span className="folder-row-count dim">{count}</span>
      </span>
      {unknown ? (
        <span className="folder-row-size num" title={UNKNOWN_SIZE_TITLE}>
          —
        </span>
      ) : (
        <span className="folder-row-size num">
          {formatSize(row.size)}{' '}
          {row.counted_elsewhere ? (
            <span className="folder-row-elsewhere" title={COUNTED_ELSEWHERE_TEXT} aria-label={COUNTED_ELSEWHERE_TEXT} role="img">
              <Link2 size={12} strokeWidth={2} aria-hidden />
            </span>
          ) : (
            <small className="dim">{rowShare(counted, look.total)}</small>
          )}
        </span>
      )}
      <span className="folder-row-bar" aria-hidden>
        <span style={{ width: `${bar}%`, background: mapColor(look.ranks[index]) }} />
      </span>
      <span className="folder-row-chevron" aria-hidden>
        {row.is_dir && <ChevronRight size={14} strokeWidth={1.75} />}
      </span>
    </button>
  );
}

/** The open folder's rows in the order the index gives them, with size bars and shares. */
export function FolderList({ rows, onDrill, scanning, loading, folderSize, incomplete = false }: FolderListProps) {
  const look = useMemo<RowLook>(
    () => ({
      total: Math.max(folderSize ?? 0, rows.reduce((s, r) => s + countedSize(r), 0)),
      max: rows.reduce((m, r) => Math.max(m, countedSize(r)), 0),
      ranks: sizeRanks(rows),
      incomplete,
    }),
    [rows, folderSize, incomplete],
  );

  if (rows.length === 0) {
    if (loading) return <div className="folder-list-note muted">Yükleniyor…</div>;
    if (scanning)
      return (
        <div className="folder-list-note muted">
          <LoaderCircle size={14} className="spin" aria-hidden /> Taranıyor — liste tarama bitince dolar.
        </div>
      );
    return <div className="folder-list-note muted">{EMPTY_FOLDER_TEXT}</div>;
  }

  if (rows.length >= FOLDER_LIST_VIRTUAL_FROM)
    return (
      <VirtualList
        className="virtual folder-list"
        aria-label="Klasör listesi"
        items={rows}
        rowHeight={FOLDER_ROW_HEIGHT}
        renderRow={(row, i) => <FolderRow key={row.id} row={row} index={i} look={look} onDrill={onDrill} rise={false} />}
      />
    );

  return (
    <div className="scroll folder-list">
      {rows.map((row, i) => (
        <FolderRow key={row.id} row={row} index={i} look={look} onDrill={onDrill} rise />
      ))}
    </div>
  );
}
