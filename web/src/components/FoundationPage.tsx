import { useCallback, useEffect, useMemo, useState } from 'react';
import { ChevronLeft, Folder, File, HardDrive, Moon, Sun, TriangleAlert } from 'lucide-react';
import * as api from '../lib/api';
import { dragRegionProps } from '../lib/dragRegions';
import { formatSize } from '../lib/format';
import { appLogo } from '../lib/logo';
import { riseStyle, useAnimatedNumber } from '../lib/motion';
import {
  getSizeFractionDigits,
  getTheme,
  onSizeFractionDigitsChange,
  setSizeFractionDigits,
  setTheme,
  type Theme,
} from '../lib/prefs';
import { appVersion, isShell } from '../lib/shell';
import { windowEvents } from '../lib/storage';
import { shortScanDate } from '../lib/time';
import type { ChildRowDto, VolumeDto } from '../lib/types';
import { VirtualList } from './VirtualList';

/** From this many rows on, lists are windowed. */
export const VIRTUAL_LIST_THRESHOLD = 80;
const ROW_HEIGHT = 40;

interface Crumb {
  id: number | null;
  name: string;
}

function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

/**
 * The window's frame as far as the shared building blocks go: the volumes, a browsable
 * listing of the chosen volume and the display preferences, all through the command client.
 */
export function FoundationPage() {
  const [version, setVersion] = useState('…');
  const [volumes, setVolumes] = useState<VolumeDto[]>([]);
  const [active, setActive] = useState<VolumeDto | null>(null);
  const [trail, setTrail] = useState<Crumb[]>([]);
  const [rows, setRows] = useState<ChildRowDto[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [theme, setThemeState] = useState<Theme>(getTheme);
  const [digits, setDigits] = useState(getSizeFractionDigits);

  useEffect(() => onSizeFractionDigitsChange(setDigits), []);
  useEffect(() => {
    const onTheme = (e: Event) => setThemeState((e as CustomEvent<Theme>).detail);
    window.addEventListener(windowEvents.theme, onTheme);
    return () => window.removeEventListener(windowEvents.theme, onTheme);
  }, []);

  useEffect(() => {
    let ended = false;
    if (isShell()) {
      appVersion().then(
        (v) => !ended && setVersion(v),
        () => !ended && setVersion('?'),
      );
    } else {
      setVersion(__APP_VERSION__);
    }
    api.volumesList().then(
      (list) => {
        if (ended) return;
        setVolumes(list);
        const first = list.find((v) => v.has_index) ?? null;
        setActive(first);
        setTrail(first ? [{ id: null, name: first.label || first.root_path }] : []);
      },
      (e) => !ended && setError(errorText(e)),
    );
    return () => {
      ended = true;
    };
  }, []);

  const parentId = trail.length > 0 ? trail[trail.length - 1].id : null;
  useEffect(() => {
    if (!active) {
      setRows([]);
      return;
    }
    let ended = false;
    api.queryChildren(active.id, parentId).then(
      (list) => {
        if (ended) return;
        setRows([...list].sort((a, b) => b.size - a.size));
        setError(null);
      },
      (e) => !ended && setError(errorText(e)),
    );
    return () => {
      ended = true;
    };
  }, [active, parentId]);

  const openVolume = useCallback((v: VolumeDto) => {
    setActive(v);
    setTrail([{ id: null, name: v.label || v.root_path }]);
  }, []);

  const total = useMemo(() => rows.reduce((sum, r) => sum + r.size, 0), [rows]);
  const files = useMemo(() => rows.reduce((sum, r) => sum + (r.is_dir ? (r.file_count ?? 0) : 1), 0), [rows]);
  const shownTotal = useAnimatedNumber(total);
  const shownFiles = useAnimatedNumber(files);

  const renderRow = (row: ChildRowDto, index: number) => (
    <button
      key={row.id}
      type="button"
      className="frame-row"
      style={{ height: ROW_HEIGHT }}
      disabled={!row.is_dir}
      title={row.path}
      onClick={() => setTrail((t) => [...t, { id: row.id, name: row.name }])}
      data-index={index}
    >
      {row.is_dir ? <Folder size={16} strokeWidth={1.75} aria-hidden /> : <File size={16} strokeWidth={1.75} aria-hidden />}
      <span className="frame-row-name">{row.name}</span>
      <span className="num muted">{formatSize(row.size, digits)}</span>
    </button>
  );

  return (
    <div className="frame">
      <aside className="frame-side glass-rim" aria-label="Kenar çubuğu">
        <div className="frame-drag" {...dragRegionProps} />
        <div className="frame-brand">
          <img src={appLogo} alt="" />
          <div className="frame-brand-text">
            <div className="frame-brand-name">Varnholme</div>
            <div className="dim" title={`Varnholme v${version}`}>
              v{version}
            </div>
          </div>
        </div>
        <div className="frame-section">Diskler</div>
        {volumes.length === 0 ? (
          <div className="frame-volume-sub frame-volume-text">Henüz kayıtlı tarama yok.</div>
        ) : (
          volumes.map((v, i) => (
            <button
              key={v.id}
              type="button"
              className={`frame-volume rise${active?.id === v.id ? ' is-active' : ''}`}
              style={riseStyle(i)}
              aria-current={active?.id === v.id ? 'true' : undefined}
              disabled={!v.has_index}
              title={v.root_path}
              onClick={() => openVolume(v)}
            >
              <HardDrive size={16} strokeWidth={1.75} aria-hidden />
              <span className="frame-volume-text">
                <div>{v.label || v.root_path}</div>
                <div className="frame-volume-sub">{v.has_index ? shortScanDate(v.last_scan_at) : 'İndeks yok'}</div>
              </span>
            </button>
          ))
        )}
      </aside>

      <main className="frame-main page">
        <header className="page-header">
          {trail.length > 1 && (
            <button
              type="button"
              className="icon-btn"
              aria-label="Üst klasör"
              onClick={() => setTrail((t) => t.slice(0, -1))}
            >
              <ChevronLeft size={16} strokeWidth={1.75} aria-hidden />
            </button>
          )}
          <h1 className="page-title">{trail.map((c) => c.name).join(' / ') || 'Varnholme'}</h1>
          <div className="frame-drag-fill" {...dragRegionProps} />
        </header>

        <div className="frame-body">
          <section className="pane frame-list" aria-label="Öğeler">
            <div className="frame-list-head">
              <strong>Öğeler</strong>
              <span className="muted num">
                {rows.length} öğe · {formatSize(total, digits)}
              </span>
            </div>
            {rows.length === 0 ? (
              <div className="empty is-plain">
                <div className="empty-icon">
                  <Folder size={20} strokeWidth={1.75} aria-hidden />
                </div>
                <div>Bu klasörde öğe yok</div>
              </div>
            ) : rows.length >= VIRTUAL_LIST_THRESHOLD ? (
              <VirtualList
                className="virtual"
                style={{ flex: 1, minHeight: 0 }}
                aria-label="Öğe listesi"
                items={rows}
                rowHeight={ROW_HEIGHT}
                renderRow={renderRow}
              />
            ) : (
              <div className="scroll" style={{ flex: 1, minHeight: 0 }}>
                {rows.map(renderRow)}
              </div>
            )}
          </section>

          <div className="frame-stack scroll">
            <section className="card frame-card rise" style={riseStyle(0)}>
              <h2>Toplam boyut</h2>
              <div className="frame-stat num" data-testid="total-size">
                {formatSize(shownTotal, digits)}
              </div>
              <div className="muted num">{Math.round(shownFiles).toLocaleString('tr-TR')} dosya</div>
            </section>

            <section className="card frame-card rise" style={riseStyle(1)}>
              <h2>Görünüm</h2>
              <div className="frame-setting">
                <span>Tema</span>
                <div className="seg" role="radiogroup" aria-label="Tema">
                  {(
                    [
                      ['dark', 'Koyu', Moon],
                      ['light', 'Açık', Sun],
                    ] as const
                  ).map(([value, label, Icon]) => (
                    <button
                      key={value}
                      type="button"
                      role="radio"
                      aria-checked={theme === value}
                      onClick={() => setThemeState(setTheme(value))}
                    >
                      <Icon size={12} strokeWidth={1.75} aria-hidden /> {label}
                    </button>
                  ))}
                </div>
              </div>
              <div className="frame-setting">
                <span>Boyut ondalığı</span>
                <div className="seg" role="radiogroup" aria-label="Boyut ondalığı">
                  {[0, 1, 2, 3, 4].map((d) => (
                    <button
                      key={d}
                      type="button"
                      role="radio"
                      aria-checked={digits === d}
                      onClick={() => setDigits(setSizeFractionDigits(d))}
                    >
                      {d}
                    </button>
                  ))}
                </div>
              </div>
            </section>

            {!isShell() && (
              <div className="banner banner-info rise" style={riseStyle(2)}>
                Tarayıcı önizlemesi: veriler örnektir.
              </div>
            )}
          </div>
        </div>

        {error && (
          <div className="banner banner-err" role="alert" style={{ margin: '0 20px 16px' }}>
            <TriangleAlert size={14} strokeWidth={1.75} aria-hidden />
            {error}
          </div>
        )}
      </main>
    </div>
  );
}
