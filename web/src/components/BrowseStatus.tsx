import { CircleCheck, Info, LoaderCircle, TriangleAlert, X } from 'lucide-react';
import { formatScanProgress } from '../lib/browse';
import { inTurkish, inTurkishOrNull } from '../lib/engineTexts';

export interface ScanProgress {
  pct: number | null;
  message: string;
  bytesDone?: number;
  bytesTotal?: number;
}

export interface BrowseStatusProps {
  progress: ScanProgress | undefined;
  scanning: boolean;
  canCancel: boolean;
  cancelRequested: boolean;
  scanSummary: string | null;
  /** Green with a check only for a scan that finished; a cancelled or failed one warns. */
  summaryTone?: 'ok' | 'warn';
  /** What the view shows after the scan, told after the summary. */
  summaryNote?: string | null;
  error: string | null;
  loading: boolean;
  onCancel: () => void;
}

/** Scan progress with its cancel button, then the summary, error and loading banners. */
export function BrowseStatus(props: BrowseStatusProps) {
  const { progress, scanning, canCancel, cancelRequested, scanSummary, summaryTone, summaryNote, error, loading, onCancel } =
    props;
  const pct = progress?.pct ?? null;
  const shownPct = pct === null ? null : Math.round(Math.min(100, Math.max(0, pct)));
  return (
    <div className="browse-status">
      {(progress?.message || scanning) && (
        <div className={`progress scan-progress${scanning ? ' is-live' : ''}`} role="status">
          <div className="scan-progress-row">
            {scanning && <span className="scan-orb" aria-hidden />}
            <span className="scan-pct num">
              {shownPct === null ? <LoaderCircle size={14} className="spin" aria-hidden /> : `${shownPct}%`}
            </span>
            <span className="scan-text num">
              {formatScanProgress(inTurkishOrNull(progress?.message), progress?.bytesDone, progress?.bytesTotal)}
            </span>
            {scanning && (
              <button
                type="button"
                className="btn btn-sm btn-danger"
                disabled={!canCancel || cancelRequested}
                onClick={onCancel}
              >
                {cancelRequested ? (
                  <>
                    <LoaderCircle size={13} className="spin" aria-hidden /> İptal ediliyor…
                  </>
                ) : (
                  <>
                    <X size={13} aria-hidden /> İptal
                  </>
                )}
              </button>
            )}
          </div>
          <div className="scan-track">
            <div
              className={`scan-fill${shownPct === null ? ' is-indeterminate' : ''}`}
              style={shownPct === null ? undefined : { width: `${shownPct}%` }}
            />
          </div>
        </div>
      )}
      {scanSummary && !scanning && (
        <div className={`banner ${summaryTone === 'warn' ? 'banner-warn' : 'banner-ok'}`} role="status">
          {summaryTone === 'warn' ? (
            <TriangleAlert size={14} strokeWidth={1.75} aria-hidden />
          ) : (
            <CircleCheck size={14} strokeWidth={1.75} aria-hidden />
          )}
          <span>
            {inTurkish(scanSummary)}
            {summaryNote && <span className="banner-note"> {summaryNote}</span>}
          </span>
        </div>
      )}
      {error && (
        <div className="banner banner-err" role="alert">
          <Info size={14} strokeWidth={1.75} aria-hidden />
          {inTurkish(error)}
        </div>
      )}
      {loading && <div className="banner banner-info">Yükleniyor…</div>}
    </div>
  );
}
