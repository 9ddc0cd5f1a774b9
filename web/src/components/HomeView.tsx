import { Check, Cpu, HardDrive, LoaderCircle, Lock, Plus, RefreshCw, Shield, Trash2, TriangleAlert } from 'lucide-react';
import { useRef, type ReactNode } from 'react';
import { useAmbientGlow } from '../lib/ambient';
import {
  INCOMPLETE_TITLE,
  indexIncomplete,
  indexOutdated,
  latestVolume,
  OUTDATED_LABEL,
  OUTDATED_TITLE,
  volumeName,
  volumeScanDate,
} from '../lib/browse';
import { riseStyle, useAnimatedNumber } from '../lib/motion';
import type { VolumeDto } from '../lib/types';
import { HiddenFoldersSwitch } from './BrowseParts';
import { PathText, VolumeNameText } from './PathText';
import { TopFoldersRing } from './TopFoldersRing';
import './HomeView.css';

export interface HomeViewProps {
  volumes: VolumeDto[];
  removingId: number | null;
  includeHidden: boolean;
  scanning: boolean;
  status: ReactNode;
  onToggleHidden: (on: boolean) => void;
  onAddVolume: () => void;
  onOpenIndex: (volume: VolumeDto) => void;
  onRescan: (volume: VolumeDto) => void;
  onRemove: (volume: VolumeDto) => void;
}

const FIGURE_MS = 700;
const CARD_RISE_MAX = 8;

function Figure({ label, value, index }: { label: string; value: ReactNode; index: number }) {
  return (
    <div className="card home-figure rise" style={riseStyle(index)}>
      <div className="dim">{label}</div>
      <div className="home-figure-value num">{value}</div>
    </div>
  );
}

function VolumeCard(props: { v: VolumeDto; index: number; removing: boolean } & Pick<
  HomeViewProps,
  'onOpenIndex' | 'onRescan' | 'onRemove'
>) {
  const { v, index, removing } = props;
  return (
    <article
      className={`card vol-card rise${removing ? ' is-removing' : ''}`}
      style={riseStyle(5 + Math.min(index, CARD_RISE_MAX))}
      aria-label={volumeName(v)}
    >
      <div className="vol-card-head">
        <span className={`vol-card-icon${v.has_index ? ' is-indexed' : ''}`} aria-hidden>
          <HardDrive size={18} strokeWidth={1.75} />
        </span>
        <div className="vol-card-names">
          <strong className="vol-card-label">
            <VolumeNameText volume={v} />
          </strong>
          <PathText path={v.root_path} className="mono dim vol-card-path" />
        </div>
      </div>
      <div className="vol-card-meta">
        {indexIncomplete(v) ? (
          <span className="pill pill-warn" title={INCOMPLETE_TITLE}>
            <TriangleAlert size={12} aria-hidden /> Eksik indeks
          </span>
        ) : indexOutdated(v) ? (
          <span className="pill pill-warn" title={OUTDATED_TITLE}>
            <TriangleAlert size={12} aria-hidden /> {OUTDATED_LABEL}
          </span>
        ) : v.has_index ? (
          <span className="pill pill-ok">
            <Check size={12} aria-hidden /> İndeks
          </span>
        ) : (
          <span className="pill pill-neutral">İndeks yok</span>
        )}
        <span className="muted vol-card-date">
          <RefreshCw size={12} aria-hidden /> {volumeScanDate(v)}
        </span>
      </div>
      <div className="vol-card-actions">
        <button
          type="button"
          className="btn btn-primary btn-sm"
          disabled={!v.has_index}
          title={v.has_index ? 'Kayıtlı tarama indeksini aç' : 'Henüz indeks yok'}
          onClick={() => props.onOpenIndex(v)}
        >
          Son indeksi aç
        </button>
        <button type="button" className="btn btn-sm" onClick={() => props.onRescan(v)}>
          Yeniden tara
        </button>
        <button
          type="button"
          className="btn btn-sm btn-danger vol-card-remove"
          title="Listeden sil — indeks dosyası da silinir"
          aria-label="Listeden sil"
          disabled={removing}
          onClick={() => props.onRemove(v)}
        >
          {removing ? (
            <>
              <LoaderCircle size={13} className="spin" aria-hidden /> Siliniyor…
            </>
          ) : (
            <Trash2 size={13} aria-hidden />
          )}
        </button>
      </div>
    </article>
  );
}

/** The home surface: hero with the main actions, the latest scan's ring, figures and volume cards. */
export function HomeView(props: HomeViewProps) {
  const { volumes, removingId, includeHidden, scanning, status } = props;
  const latest = latestVolume(volumes);
  const registered = useAnimatedNumber(volumes.length, FIGURE_MS);
  const indexed = useAnimatedNumber(volumes.filter((v) => v.has_index).length, FIGURE_MS);
  const heroRef = useRef<HTMLElement>(null);
  const glow = useAmbientGlow(heroRef);

  return (
    <div className="home scroll">
      <div className="home-inner">
        {status}
        <div className="home-top">
          <section ref={heroRef} className={`card home-hero rise ${glow}`.trimEnd()} style={riseStyle(0)}>
            <h2 className="home-hero-title">
              Diskini tara, <em>neyin yer kapladığını</em> gör.
            </h2>
            <p className="muted">
              Geçmişten son indeksi açın (Öğeler sekmesine geçer) veya yeniden tarayın (indeks dosyası silinip yeniden
              yazılır — diskteki dosyalarınıza dokunulmaz). Listeden kaldırmak indeksi de siler.
            </p>
            <div className="home-hero-actions">
              <button type="button" className="btn btn-primary btn-lg" disabled={scanning} onClick={props.onAddVolume}>
                <Plus size={16} aria-hidden /> Yeni klasör ekle ve tara
              </button>
              <HiddenFoldersSwitch on={includeHidden} onChange={props.onToggleHidden} />
            </div>
            <div className="home-safety dim">
              <span>
                <Shield size={13} aria-hidden /> Silme yok, yalnızca Çöp Kutusu
              </span>
              <span>
                <Lock size={13} aria-hidden /> Her işlem sizin onayınızla
              </span>
              <span>
                <Cpu size={13} aria-hidden /> İndeks yerelde kalır
              </span>
            </div>
          </section>
          <TopFoldersRing vol={latest} scanning={scanning} onOpen={props.onOpenIndex} />
        </div>
        <div className="home-figures">
          <Figure label="Kayıtlı klasör" value={Math.round(registered)} index={2} />
          <Figure label="İndeksli" value={Math.round(indexed)} index={3} />
          <Figure label="Son tarama" value={latest ? volumeScanDate(latest) : '—'} index={4} />
        </div>
        {volumes.length === 0 ? (
          <div className="empty home-empty">
            <div className="empty-icon">
              <HardDrive size={20} strokeWidth={1.75} aria-hidden />
            </div>
            <strong>Henüz kayıtlı tarama yok.</strong>
            <span className="muted">İlk taramayı başlatmak için bir klasör veya disk ekleyin.</span>
          </div>
        ) : (
          <>
            <div className="home-history-head">
              <h3>Geçmiş taramalar</h3>
              <span className="dim">Listeden silmek indeksi de siler</span>
            </div>
            <div className="home-cards">
              {volumes.map((v, i) => (
                <VolumeCard
                  key={v.id}
                  v={v}
                  index={i}
                  removing={removingId === v.id}
                  onOpenIndex={props.onOpenIndex}
                  onRescan={props.onRescan}
                  onRemove={props.onRemove}
                />
              ))}
            </div>
          </>
        )}
      </div>
    </div>
  );
}
