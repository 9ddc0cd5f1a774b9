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

/**
 * What a trash action sends away, as the dialog shows it: the index's size for the path when an index
 * holds it (a draft proposed by the assistant carries the model's own figure, which may be anything),
 * else the draft's own figure.
 */
export function trashBytes(action: Extract<ActionDto, { kind: 'trash' }>): number {
  return action.index_bytes ?? action.bytes;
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
      bytes += trashBytes(a);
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
 * One path of an action: the folders above on a line of their own, cut at their start when too long
 * (the folder nearest the name stays in view), and under them the name, whole, wrapping where it must.
 * The two read as one text, the path as written.
 */
function DraftPath({ path, title }: { path: string; title: string }) {
  // A trailing slash stays with the name, as in PathText.
  const cut = path.length > 1 ? path.lastIndexOf('/', path.length - 2) : -1;
  const folder = path.slice(0, cut + 1);
  return (
    <span className="draft-path">
      {folder && <PathText path={folder} className="draft-path-folder" title={title} />}
      <span className="draft-path-name">{path.slice(cut + 1)}</span>
    </span>
  );
}

/** The paths of an action; for a move or rename the destination follows under an arrow. */
function ActionPaths({ action, title }: { action: ActionDto; title: string }) {
  if (action.kind !== 'move' && action.kind !== 'rename') return <DraftPath path={action.path} title={title} />;
  return (
    <>
      <DraftPath path={action.from} title={title} />{' '}
      <span className="draft-target-to">
        <span className="draft-target-arrow">→</span> <DraftPath path={action.to} title={title} />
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
                  <ActionPaths action={a} title={target} />
                </span>
                <span role="cell" className="num draft-size">
                  {a.kind === 'trash' ? formatSize(trashBytes(a), digits) : '—'}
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
