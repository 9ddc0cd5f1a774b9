import { useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { ALL_COUNTED_ELSEWHERE_TEXT, onlyCountedElsewhere } from '../lib/browse';
import { formatSize } from '../lib/format';
import { formatShare, groupTreemapRows, labelMode, layoutTiles, type FolderWhole, type Tile } from '../lib/treemap';
import type { ChildRowDto } from '../lib/types';
import './Treemap.css';

export interface TreemapProps {
  children: ChildRowDto[];
  onDrill: (row: ChildRowDto) => void;
  /** The whole folder, when the rows are only its largest entries. */
  whole?: FolderWhole;
}

const SMALL_TILE_WIDTH = 96;
const PERCENT_MIN_HEIGHT = 70;
const ENTRANCE_STEP_MS = 35;
const ENTRANCE_MAX_INDEX = 14;

/** Whole-pixel size of the element, updated only when a side really changes. */
function useElementSize(ref: React.RefObject<HTMLElement | null>) {
  const [size, setSize] = useState({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const take = () => {
      const width = Math.floor(el.clientWidth);
      const height = Math.floor(el.clientHeight);
      setSize((s) => (s.width === width && s.height === height ? s : { width, height }));
    };
    take();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(take);
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return size;
}

function TileLabel({ tile, total }: { tile: Tile; total: number }) {
  const mode = labelMode(tile.width, tile.height);
  if (mode === 'none') return null;
  const size = tile.width < SMALL_TILE_WIDTH ? formatSize(tile.row.size, 0) : formatSize(tile.row.size);
  return (
    <span className={`tm-label tm-label-${mode}`}>
      {(mode === 'full' || mode === 'name') && <span className="tm-name">{tile.row.name}</span>}
      {(mode === 'full' || mode === 'size') && <span className="tm-size num">{size}</span>}
      {mode === 'full' && tile.height >= PERCENT_MIN_HEIGHT && (
        <span className="tm-pct num">{formatShare(tile.row.size, total)}</span>
      )}
    </span>
  );
}

/** The open folder as a size map: one tile per large row, the small ones gathered. */
export function Treemap({ children, onDrill, whole }: TreemapProps) {
  const ref = useRef<HTMLDivElement>(null);
  const { width, height } = useElementSize(ref);
  const wholeEntries = whole?.entries;
  const wholeSize = whole?.size;
  const entries = useMemo(
    () =>
      groupTreemapRows(
        children,
        wholeEntries !== undefined && wholeSize !== undefined ? { entries: wholeEntries, size: wholeSize } : undefined,
      ),
    [children, wholeEntries, wholeSize],
  );
  const tiles = useMemo(() => layoutTiles(entries, width, height), [entries, width, height]);
  const total = useMemo(() => entries.reduce((s, e) => s + e.row.size, 0), [entries]);
  // Read from the rows, not the drawn tiles: the hint's line takes height from the map, and a hint
  // that followed the tiles could then take itself away.
  const folderTile = entries.some((e) => e.row.is_dir);

  return (
    <div className="treemap-frame">
      <div ref={ref} className="treemap" role="img" aria-label="Boyut haritası">
        {tiles.map((tile) => {
          const text = `${tile.row.name} — ${formatSize(tile.row.size)}`;
          const drillable = tile.row.is_dir && !tile.aggregate;
          const big = tile.width > 260 && tile.height > 140;
          const style = {
            left: tile.left,
            top: tile.top,
            width: tile.width,
            height: tile.height,
            '--tile-color': tile.color,
            animationDelay: `${Math.min(tile.index, ENTRANCE_MAX_INDEX) * ENTRANCE_STEP_MS}ms`,
          } as CSSProperties;
          return (
            <button
              key={tile.row.id}
              type="button"
              className={`tm-tile${tile.aggregate ? ' is-rest' : ''}${big ? ' is-big' : ''}`}
              style={style}
              title={text}
              aria-label={text}
              disabled={!drillable}
              onClick={() => drillable && onDrill(tile.row)}
            >
              <TileLabel tile={tile} total={total} />
            </button>
          );
        })}
        {children.length === 0 && <div className="tm-empty muted">Bu klasörde öğe yok</div>}
        {/* Nothing to draw although the folder lists names: each of them is another name of data counted elsewhere. */}
        {onlyCountedElsewhere(children) && (
          <div className="tm-empty tm-elsewhere muted" role="note">
            {ALL_COUNTED_ELSEWHERE_TEXT}
          </div>
        )}
      </div>
      {/* Under the map, never over a tile; only where there is a folder to open. */}
      {folderTile && <div className="tm-hint dim">Klasöre tıkla → içine gir</div>}
    </div>
  );
}
