import { HardDrive, Plus } from 'lucide-react';
import { volumeSideLine } from '../lib/browse';
import { dragRegionProps } from '../lib/dragRegions';
import { appLogo } from '../lib/logo';
import { shortScanDate } from '../lib/time';
import type { VolumeDto } from '../lib/types';
import { navItems, type NavId } from './nav';
import { VolumeNameText } from './PathText';

export interface AiStatus {
  /** null while unknown */
  ok: boolean | null;
  model: string;
}

export interface SidebarProps {
  nav: NavId;
  version: string;
  volumes: VolumeDto[];
  activeVolumeId: number | null;
  scanning: boolean;
  ai: AiStatus;
  onNav: (nav: NavId) => void;
  onOpenVolume: (volume: VolumeDto) => void;
  onAddVolume: () => void;
}

function AiChip({ ai, onClick }: { ai: AiStatus; onClick: () => void }) {
  const state = ai.ok === null ? 'unknown' : ai.ok ? 'ok' : 'down';
  const label = ai.ok === null ? 'AI…' : ai.ok ? 'AI hazır' : 'AI kapalı';
  const detail = ai.ok === null ? '' : ai.ok ? ai.model : 'Ayarlar';
  return (
    <button type="button" className="side-ai" title="AI ayarları" onClick={onClick}>
      <span className={`side-ai-dot is-${state}`} aria-hidden />
      <span className="side-text side-ai-label">{label}</span>
      {detail && <span className="side-text side-ai-model mono">{detail}</span>}
    </button>
  );
}

export function Sidebar(props: SidebarProps) {
  const { nav, version, volumes, activeVolumeId, scanning, ai, onNav, onOpenVolume, onAddVolume } = props;
  return (
    <aside className="side glass-rim" aria-label="Kenar çubuğu">
      <div className="side-drag" {...dragRegionProps} />
      <button
        type="button"
        className="side-brand"
        aria-label="Ana sayfa"
        title="Ana sayfa — tarama araçları"
        onClick={() => onNav('home')}
      >
        <img src={appLogo} alt="" />
        <span className="side-text side-brand-text">
          <span className="side-brand-name">Varnholme</span>
          <span className="side-version dim" title={`Varnholme v${version}`}>
            v{version}
          </span>
        </span>
      </button>

      <div className="side-section">Gezinme</div>
      <nav className="side-nav" aria-label="Ana">
        {navItems.map(({ id, label, icon: Icon }) => (
          <button
            key={id}
            type="button"
            className={`side-item${nav === id ? ' is-active' : ''}`}
            aria-current={nav === id ? 'page' : undefined}
            title={label}
            onClick={() => onNav(id)}
          >
            <Icon size={16} strokeWidth={1.75} aria-hidden />
            <span className="side-text">{label}</span>
          </button>
        ))}
      </nav>

      <div className="side-section side-section-row">
        <span>Diskler</span>
        <button
          type="button"
          className="side-add"
          title="Klasör ekle"
          aria-label="Klasör ekle"
          disabled={scanning}
          onClick={onAddVolume}
        >
          <Plus size={13} strokeWidth={2} aria-hidden />
        </button>
      </div>
      <div className="side-volumes scroll">
        {volumes.length === 0 ? (
          <div className="side-empty dim">Henüz kayıtlı tarama yok.</div>
        ) : (
          volumes.map((v) => {
            const active = nav === 'ogeler' && v.id === activeVolumeId;
            return (
              <button
                key={v.id}
                type="button"
                className={`side-item side-volume${active ? ' is-active' : ''}`}
                disabled={!v.has_index}
                title={`${v.root_path}${v.has_index ? ' — son indeksi aç' : ' — henüz indeks yok'}`}
                onClick={() => onOpenVolume(v)}
              >
                <HardDrive size={16} strokeWidth={1.75} aria-hidden />
                <span className="side-text side-volume-text">
                  <VolumeNameText volume={v} className="side-volume-name" />
                  <span className="side-volume-sub dim">
                    {volumeSideLine(v, shortScanDate)}
                  </span>
                </span>
              </button>
            );
          })
        )}
      </div>
      <AiChip ai={ai} onClick={() => onNav('ayarlar')} />
    </aside>
  );
}
