import { useId, useRef } from 'react';
import { ArrowRight, Check, FolderOpen, LoaderCircle, Shield, Trash, type LucideIcon } from 'lucide-react';
import { formatSize } from '../lib/format';
import { PathText } from './PathText';
import { useFocusTrap } from '../lib/useFocusTrap';
import { useSizeFractionDigits } from '../lib/usePrefs';
import type { ActionDto } from '../lib/types';
import { TRASH_OWNER } from './duplicates/texts';
import './DraftConfirmModal.css';

export const draftTexts = {
  title: 'Taslak onayla',
  safety: `Çöp Kutusu işlemi dosyaları ${TRASH_OWNER} Çöp Kutusu'na taşır (kalıcı silme değil). Onay sizde — AI uygulamaz.`,
  colKind: 'İşlem',
  colPath: 'Yol',
  colSize: 'Boyut',
  cancel: 'İptal',
  confirm: 'Onayla ve uygula',
  busy: 'Uygulanıyor…',
  empty: 'Boş taslak',
} as const;

const kinds: Record<ActionDto['kind'], { label: string; icon: LucideIcon }> = {
  trash: { label: 'Çöp Kutusu', icon: Trash },
  move: { label: 'Taşı', icon: ArrowRight },
  rename: { label: 'Yeniden adlandır', icon: ArrowRight },
  mkdir: { label: 'Klasör oluştur', icon: FolderOpen },
};

export function actionKindLabel(action: ActionDto): string {
  return kinds[action.kind]?.label ?? action.kind;
}

/** What an action works on: its path, or "from → to" for a move or rename. */
export function actionTarget(action: ActionDto): string {
  return action.kind === 'move' || action.kind === 'rename' ? `${action.from} → ${action.to}` : action.path;
}

/** One line for a draft: files to the Trash with their size, moves and renames, new folders. */
export function draftSummaryLine(actions: readonly ActionDto[], digits?: number): string {
  let trash = 0;
  let bytes = 0;
  let moves = 0;
  let mkdirs = 0;
  for (const a of actions) {
    if (a.kind === 'trash') {
      trash += 1;
      bytes += a.bytes;
    } else if (a.kind === 'mkdir') {
      mkdirs += 1;
    } else {
      moves += 1;
    }
  }
  const parts: string[] = [];
  if (trash > 0) parts.push(`${trash} dosya ${TRASH_OWNER} Çöp Kutusu'na · ${formatSize(bytes, digits)}`);
  if (moves > 0) parts.push(`${moves} taşı/yeniden adlandır`);
  if (mkdirs > 0) parts.push(`${mkdirs} klasör oluştur`);
  return parts.length > 0 ? parts.join(' · ') : draftTexts.empty;
}

/**
 * The paths of an action, each cut at its start: the paths of a draft share their volume's root, and
 * what tells them apart is next to the name. The two sides of a move sit on one line while both fit,
 * else the destination wraps under the source with its arrow.
 */
function ActionPaths({ action }: { action: ActionDto }) {
  if (action.kind !== 'move' && action.kind !== 'rename') return <PathText path={action.path} />;
  return (
    <>
      <PathText path={action.from} />{' '}
      <span className="draft-target-to">
        → <PathText path={action.to} />
      </span>
    </>
  );
}

export interface DraftConfirmModalProps {
  actions: readonly ActionDto[];
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

/** Confirmation of a draft's actions over a blurred backdrop; nothing can be dismissed while busy. */
export function DraftConfirmModal({ actions, busy, onCancel, onConfirm }: DraftConfirmModalProps) {
  const titleId = useId();
  const digits = useSizeFractionDigits();
  const dialogRef = useRef<HTMLDivElement>(null);
  useFocusTrap(dialogRef, busy ? null : onCancel);

  return (
    <div className="draft-backdrop" onClick={() => !busy && onCancel()}>
      <div
        ref={dialogRef}
        className="draft-dialog glass-rim"
        role="dialog"
        tabIndex={-1}
        aria-modal="true"
        aria-labelledby={titleId}
        onClick={(e) => e.stopPropagation()}
      >
        <header className="draft-head">
          <span className="draft-head-icon">
            <Trash size={18} strokeWidth={1.75} aria-hidden />
          </span>
          <div className="draft-head-text">
            <h2 id={titleId}>{draftTexts.title}</h2>
            <div className="muted num" data-testid="draft-summary">
              {draftSummaryLine(actions, digits)}
            </div>
          </div>
        </header>

        <div className="draft-note">
          <Shield size={14} strokeWidth={1.75} aria-hidden />
          <span>{draftTexts.safety}</span>
        </div>

        <div className="draft-table scroll" role="table" aria-label={draftTexts.title}>
          <div className="draft-row draft-row-head" role="row">
            <span role="columnheader">{draftTexts.colKind}</span>
            <span role="columnheader">{draftTexts.colPath}</span>
            <span role="columnheader" className="draft-size">
              {draftTexts.colSize}
            </span>
          </div>
          {actions.map((a, i) => {
            const { icon: Icon } = kinds[a.kind] ?? kinds.trash;
            const target = actionTarget(a);
            return (
              <div className="draft-row" role="row" key={i}>
                <span role="cell">
                  <span className={`draft-kind is-${a.kind}`}>
                    <Icon size={12} strokeWidth={1.75} aria-hidden />
                    {actionKindLabel(a)}
                  </span>
                </span>
                <span role="cell" className="mono draft-target" title={target}>
                  <ActionPaths action={a} />
                </span>
                <span role="cell" className="num draft-size">
                  {a.kind === 'trash' ? formatSize(a.bytes, digits) : '—'}
                </span>
              </div>
            );
          })}
        </div>

        <footer className="draft-buttons">
          <button type="button" className="btn" disabled={busy} onClick={onCancel}>
            {draftTexts.cancel}
          </button>
          <button
            type="button"
            className="btn btn-danger-solid"
            disabled={busy || actions.length === 0}
            onClick={onConfirm}
          >
            {busy ? (
              <LoaderCircle size={14} strokeWidth={1.75} className="spin" aria-hidden />
            ) : (
              <Check size={14} strokeWidth={1.75} aria-hidden />
            )}
            {busy ? draftTexts.busy : draftTexts.confirm}
          </button>
        </footer>
      </div>
    </div>
  );
}
