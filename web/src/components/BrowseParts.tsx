import { ChevronRight, HardDrive, House, Plus, RefreshCw } from 'lucide-react';
import { Fragment, type ReactNode } from 'react';
import { groupedCount, type Crumb } from '../lib/browse';
import { PathText } from './PathText';

export function HiddenFoldersSwitch(props: { on: boolean; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="hidden-switch" title="Nokta ile başlayan öğeler (.git, .next, .env)">
      <button
        type="button"
        role="switch"
        className="switch"
        aria-checked={props.on}
        aria-label="Gizli klasörleri tara"
        disabled={props.disabled}
        onClick={() => props.onChange(!props.on)}
      />
      <span>Gizli klasörleri tara</span>
    </label>
  );
}

export function Breadcrumbs({ crumbs, onNavigate }: { crumbs: Crumb[]; onNavigate: (index: number) => void }) {
  return (
    <nav className="crumbs" aria-label="Konum">
      {crumbs.map((c, i) => {
        const last = i === crumbs.length - 1;
        const icon = i === 0 ? <HardDrive size={14} strokeWidth={1.75} aria-hidden /> : null;
        // The first crumb is the volume, named by its root path when it has no label.
        const name = i === 0 ? <PathText path={c.name} className="crumb-name" /> : <span className="crumb-name">{c.name}</span>;
        return (
          <Fragment key={`${i}-${c.id}`}>
            {i > 0 && <ChevronRight className="crumb-sep" size={14} strokeWidth={1.75} aria-hidden />}
            {last ? (
              <span className="crumb is-current" title={c.name} aria-current="location">
                {icon}
                {name}
              </span>
            ) : (
              <button type="button" className="crumb" title={c.name} onClick={() => onNavigate(i)}>
                {icon}
                {name}
              </button>
            )}
          </Fragment>
        );
      })}
    </nav>
  );
}

export interface BrowseToolbarProps {
  volumeLabel: string | null;
  volumePath: string | null;
  includeHidden: boolean;
  scanning: boolean;
  canRescan: boolean;
  showHome: boolean;
  onToggleHidden: (on: boolean) => void;
  onHome: () => void;
  onAddVolume: () => void;
  onRescan: () => void;
}

export function BrowseToolbar(props: BrowseToolbarProps) {
  const { volumeLabel, volumePath, includeHidden, scanning, canRescan, showHome } = props;
  return (
    <div className="browse-toolbar">
      {volumeLabel !== null ? (
        <span className="vol-chip">
          <HardDrive size={14} strokeWidth={1.75} aria-hidden />
          <PathText path={volumeLabel} title={volumePath ?? volumeLabel} />
        </span>
      ) : (
        <span className="vol-chip is-dim">Klasör seçilmedi</span>
      )}
      <HiddenFoldersSwitch on={includeHidden} disabled={scanning} onChange={props.onToggleHidden} />
      <span className="toolbar-spacer" />
      {showHome && (
        <button type="button" className="btn btn-ghost" disabled={scanning} onClick={props.onHome}>
          <House size={14} strokeWidth={1.75} aria-hidden /> Ana sayfa
        </button>
      )}
      <button type="button" className="btn" disabled={scanning} onClick={props.onAddVolume}>
        <Plus size={14} strokeWidth={1.75} aria-hidden /> Klasör ekle
      </button>
      <button type="button" className="btn" disabled={scanning || !canRescan} onClick={props.onRescan}>
        <RefreshCw size={14} strokeWidth={1.75} aria-hidden /> Yeniden tara
      </button>
    </div>
  );
}

export interface NoIndexStateProps {
  status: ReactNode;
  includeHidden: boolean;
  scanning: boolean;
  onToggleHidden: (on: boolean) => void;
  onAddVolume: () => void;
  onEnterHome: () => void;
}

export function NoIndexState(props: NoIndexStateProps) {
  return (
    <div className="no-index">
      {props.status}
      <div className="empty">
        <div className="empty-icon">
          <HardDrive size={20} strokeWidth={1.75} aria-hidden />
        </div>
        <strong>Açık indeks yok</strong>
        <p className="muted">
          Varnholme logosundan ana sayfaya dönüp geçmişten “Son indeksi aç” veya yeni tarama başlatın.
        </p>
        <div className="no-index-actions">
          <button type="button" className="btn" onClick={props.onEnterHome}>
            Ana sayfaya dön
          </button>
          <button type="button" className="btn btn-primary" disabled={props.scanning} onClick={props.onAddVolume}>
            Klasör ekle
          </button>
        </div>
        <HiddenFoldersSwitch on={props.includeHidden} onChange={props.onToggleHidden} />
      </div>
    </div>
  );
}

export function ScanAnimation({ pct, label }: { pct: number | null; label: string }) {
  return (
    <div className="scan-anim">
      <div className="scan-sphere" aria-hidden>
        <span className="scan-wave" />
        <span className="scan-wave is-late" />
        <span className="scan-ring" />
        <span className="scan-core" />
        <span className="scan-sphere-pct num">{pct === null ? '' : `${Math.round(pct)}%`}</span>
      </div>
      <div className="scan-anim-label muted">{groupedCount(label)}</div>
    </div>
  );
}
