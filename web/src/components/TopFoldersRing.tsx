import { ChevronRight, HardDrive, LoaderCircle } from 'lucide-react';
import { useEffect, useState } from 'react';
import * as api from '../lib/api';
import { INCOMPLETE_LABEL, INCOMPLETE_TITLE, indexIncomplete, ringArcs, ringParts, RING_RADIUS } from '../lib/browse';
import { formatSize } from '../lib/format';
import { useIndexGeneration } from '../lib/indexChanges';
import { riseStyle, useAnimatedNumber } from '../lib/motion';
import type { ChildRowDto, VolumeDto } from '../lib/types';
import { VolumeNameText } from './PathText';

// Root rows of each scan, for the page's life: a new scan changes last_scan_at and so the key, and
// an applied draft changes the page's index generation, which the key also holds.
const ringCache = new Map<string, ChildRowDto[]>();

const scanKey = (v: VolumeDto) => `${v.id}:${v.last_scan_at ?? ''}`;

export function ringCacheKey(v: VolumeDto, generation = 0): string {
  return `${scanKey(v)}:${generation}`;
}

/** Forgets the cache; only tests need a fresh page state. */
export function resetRingCacheForTests(): void {
  ringCache.clear();
}

function useRootRows(vol: VolumeDto | null, scanning: boolean): ChildRowDto[] | null {
  const generation = useIndexGeneration();
  const key = vol ? ringCacheKey(vol, generation) : null;
  // The same scan's rows of an earlier generation stay drawn until the new ones come.
  const sameScan = (shownKey: string | null) =>
    vol !== null && shownKey !== null && shownKey.startsWith(`${scanKey(vol)}:`);
  const [rows, setRows] = useState<{ key: string | null; rows: ChildRowDto[] | null }>({ key: null, rows: [] });
  useEffect(() => {
    if (!vol || key === null) return;
    const cached = ringCache.get(key);
    if (cached) {
      setRows({ key, rows: cached });
      return;
    }
    if (scanning) return;
    let current = true;
    setRows((shown) => ({ key, rows: sameScan(shown.key) ? shown.rows : null }));
    api.queryChildren(vol.id, null).then(
      ({ rows: list }) => {
        ringCache.set(key, list);
        if (current) setRows({ key, rows: list });
      },
      () => current && setRows({ key, rows: [] }),
    );
    return () => {
      current = false;
    };
    // vol is read only through its key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, scanning]);
  if (!vol) return [];
  if (rows.key === key) return rows.rows;
  return ringCache.get(key!) ?? (sameScan(rows.key) ? rows.rows : null);
}

function DonutChart({ rows, loading }: { rows: ChildRowDto[]; loading: boolean }) {
  const { parts, total } = ringParts(rows);
  const shown = useAnimatedNumber(total, 900);
  const arcs = ringArcs(parts, total);
  return (
    <div className="donut">
      <svg viewBox="0 0 150 150" width="150" height="150" aria-hidden>
        <defs>
          <mask id="vn-ring-reveal">
            <circle
              key={total}
              className="donut-reveal"
              cx="75"
              cy="75"
              r={RING_RADIUS}
              fill="none"
              stroke="#fff"
              strokeWidth="18"
              pathLength={100}
              strokeDasharray="100 100"
            />
          </mask>
        </defs>
        <g transform="rotate(-90 75 75)">
          <circle cx="75" cy="75" r={RING_RADIUS} fill="none" stroke="var(--surface-3)" strokeWidth="16" />
          <g mask="url(#vn-ring-reveal)">
            {arcs.map((a, i) => (
              <circle
                key={i}
                cx="75"
                cy="75"
                r={RING_RADIUS}
                fill="none"
                stroke={a.color}
                strokeWidth="16"
                strokeDasharray={a.dash}
                strokeDashoffset={a.offset}
              />
            ))}
          </g>
        </g>
      </svg>
      <div className="donut-center num">
        {loading ? <LoaderCircle size={18} className="spin" aria-hidden /> : formatSize(shown)}
      </div>
    </div>
  );
}

export interface TopFoldersRingProps {
  vol: VolumeDto | null;
  scanning: boolean;
  onOpen: (volume: VolumeDto) => void;
}

/** A donut of the latest scan's largest top-level entries. */
export function TopFoldersRing({ vol, scanning, onOpen }: TopFoldersRingProps) {
  const rows = useRootRows(vol, scanning);
  if (!vol)
    return (
      <section className="card ring-card is-empty rise" style={riseStyle(1)}>
        <HardDrive size={22} strokeWidth={1.75} aria-hidden />
        <p className="muted">İlk taramadan sonra en büyük klasörler burada görünür.</p>
      </section>
    );
  const { parts } = ringParts(rows ?? []);
  return (
    <section className="card ring-card rise" style={riseStyle(1)} aria-label="Son taranan">
      <div className="ring-chart">
        <DonutChart rows={rows ?? []} loading={rows === null} />
        <div className="ring-volume" title={vol.root_path}>
          <VolumeNameText volume={vol} />
        </div>
      </div>
      <div className="ring-legend">
        <div className="ring-legend-head">
          <span className="dim">
            Son taranan
            {indexIncomplete(vol) && (
              <span className="pill pill-warn ring-incomplete" title={INCOMPLETE_TITLE}>
                {INCOMPLETE_LABEL}
              </span>
            )}
          </span>
          <button type="button" className="btn btn-ghost btn-sm" title="Kayıtlı tarama indeksini aç" onClick={() => onOpen(vol)}>
            Aç <ChevronRight size={13} aria-hidden />
          </button>
        </div>
        <ul>
          {parts.map((p, i) => (
            <li key={`${p.name}-${i}`} className="ring-legend-row rise" style={riseStyle(2 + i)}>
              <span className="ring-swatch" style={{ background: p.color }} aria-hidden />
              <span className="ring-legend-name" title={p.name}>
                {p.name}
              </span>
              <span className="num muted">{formatSize(p.size)}</span>
            </li>
          ))}
        </ul>
      </div>
    </section>
  );
}
