import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Check, Hash, Info, LoaderCircle, Trash, X } from 'lucide-react';
import * as api from '../lib/api';
import { inTurkish } from '../lib/engineTexts';
import { formatSize } from '../lib/format';
import { onIndexChanged } from '../lib/indexChanges';
import { errorText, useEndedRef } from '../lib/useCommand';
import { useSizeFractionDigits } from '../lib/usePrefs';
import type { ActionDto, DupFileDto, DupGroupDto, VolumeDto } from '../lib/types';
import { actionTarget, DraftConfirmModal } from './DraftConfirmModal';
import { PageHeader } from './PageHeader';
import { FilePane, Figures, FoldersPlaceholder, GroupPane, HashProgress } from './duplicates/panes';
import {
  actionsNotDone,
  applyFailureText,
  initialVolumeId,
  isVolumeGone,
  keepNewestSelection,
  MIN_SIZE_CHOICES,
  newestPath,
  selectedTotals,
  takesEveryCopy,
  trashActions,
  trashBytes,
  volumeOptionText,
  volumeTooltip,
} from './duplicates/rules';
import { appliedLine, dupTexts, remainingLine, selectedLine } from './duplicates/texts';
import { useHashJob } from './duplicates/useHashJob';
import './duplicates/duplicates.css';

type Tab = 'items' | 'folders';

/** The red banner; after a partly failed removal it also names the files still in place. */
interface ErrorBanner {
  text: string;
  remaining: string[];
}

/** The green banner; a removal's size is written at render time so it follows the digits preference. */
type SuccessBanner = { text: string } | { applied: number; bytes: number };

/** A draft that was created and approved; confirming again re-applies it, skipping what is done. */
interface AppliedDraft {
  id: string;
  actions: ActionDto[];
}

/** A volume removed meanwhile is named in Turkish; every other failure shows its own text. */
const bannerText = (text: string): string => (isVolumeGone(text) ? dupTexts.volumeGone : text);
const errorBanner = (e: unknown): ErrorBanner => ({ text: bannerText(errorText(e)), remaining: [] });

/**
 * Duplicate groups of one volume: runs the hash job, lists groups and their files with every copy
 * but the newest chosen, and moves the chosen files to the Trash through a confirmed draft.
 * `active` is true while the screen is shown; each time it is shown again the volume list is read
 * anew, so a folder removed or added on another screen is not offered stale.
 */
/** Room for a control's own text, with its padding and the drop-down arrow taken off. */
const SELECT_ARROW_PX = 28;

/**
 * The width a select shows of its chosen option's text, and a measure of texts in its font; none
 * where nothing is laid out (the browser-less tests). Follows the control's size.
 */
function useTextFit(ref: React.RefObject<HTMLSelectElement | null>, shown: boolean) {
  const [fit, setFit] = useState<{ width: number; measure: (text: string) => number } | undefined>(undefined);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !shown || typeof ResizeObserver === 'undefined') return;
    const context = document.createElement('canvas').getContext('2d');
    if (!context) return;
    const take = () => {
      const style = getComputedStyle(el);
      context.font = style.font;
      const width = Math.floor(
        el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - SELECT_ARROW_PX,
      );
      // Hidden (another screen shown): nothing is cut until the control has a width again.
      if (width <= 0) return setFit(undefined);
      setFit((f) => (f?.width === width ? f : { width, measure: (text) => context.measureText(text).width }));
    };
    take();
    const observer = new ResizeObserver(take);
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref, shown]);
  return fit;
}

export function DuplicatesView({ active = true }: { active?: boolean }) {
  const [tab, setTab] = useState<Tab>('items');
  const [volumes, setVolumes] = useState<VolumeDto[]>([]);
  const [volumeId, setVolumeId] = useState<number | null>(null);
  const [groups, setGroups] = useState<DupGroupDto[]>([]);
  const [activeGroupId, setActiveGroupId] = useState<number | null>(null);
  const [files, setFiles] = useState<DupFileDto[]>([]);
  const [selection, setSelection] = useState<string[]>([]);
  const [minSize, setMinSize] = useState(0);
  const [error, setError] = useState<ErrorBanner | null>(null);
  const [success, setSuccess] = useState<SuccessBanner | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [pendingActions, setPendingActions] = useState<ActionDto[]>([]);
  const [applying, setApplying] = useState(false);
  const [groupsLoading, setGroupsLoading] = useState(false);
  const digits = useSizeFractionDigits();

  // Answers are checked against these rather than against state captured when they were asked.
  const ended = useEndedRef();
  const volumeRef = useRef<number | null>(null);
  const groupsRequest = useRef(0);
  const appliedDraft = useRef<AppliedDraft | null>(null);

  const chooseVolume = useCallback((id: number | null) => {
    if (id === volumeRef.current) return;
    volumeRef.current = id;
    groupsRequest.current += 1;
    setVolumeId(id);
    // Group ids belong to one volume's index: none of them may be asked of another volume.
    setGroups([]);
    setActiveGroupId(null);
    setFiles([]);
    setSelection([]);
    setGroupsLoading(false);
  }, []);

  /**
   * Loads the groups of `vid`; resolves false when the answer was dropped because another
   * volume was chosen or a newer load started meanwhile. Rejects with the command's error.
   */
  const loadGroups = useCallback(async (vid: number): Promise<boolean> => {
    if (vid !== volumeRef.current) return false;
    const request = ++groupsRequest.current;
    const current = () => !ended.current && request === groupsRequest.current && vid === volumeRef.current;
    setGroupsLoading(true);
    try {
      const list = await api.dupList(vid);
      if (!current()) return false;
      setGroups(list);
      if (list.length === 0) {
        setActiveGroupId(null);
        setFiles([]);
        setSelection([]);
      } else {
        setActiveGroupId((id) => (id !== null && list.some((g) => g.id === id) ? id : list[0].id));
      }
      return true;
    } finally {
      if (current()) setGroupsLoading(false);
    }
  }, []);

  const volumesRequest = useRef(0);
  /** Reads the volume list; a chosen volume that left it gives way to the first one still there. */
  const refreshVolumes = useCallback(() => {
    const request = ++volumesRequest.current;
    const current = () => !ended.current && request === volumesRequest.current;
    api.volumesList().then(
      (list) => {
        if (!current()) return;
        setVolumes(list);
        const chosen = volumeRef.current;
        if (chosen === null || !list.some((v) => v.id === chosen)) {
          // A banner about the folder that left (its hash finished, its copies removed) no longer holds.
          if (chosen !== null) setSuccess(null);
          chooseVolume(initialVolumeId(list));
        }
      },
      (e) => current() && setError(errorBanner(e)),
    );
  }, [chooseVolume]);

  /** Shows a failure; one that says the volume is gone also drops it from the list. */
  const showFailure = useCallback(
    (e: unknown) => {
      if (ended.current) return;
      setError(errorBanner(e));
      if (isVolumeGone(errorText(e))) refreshVolumes();
    },
    [refreshVolumes],
  );

  const showLoadFailure = useCallback(
    (vid: number, e: unknown) => {
      if (vid === volumeRef.current) showFailure(e);
    },
    [showFailure],
  );

  // The volume list: at start (the screen loads while hidden), each time it is shown, and after
  // every scan, which can create an index.
  const listedOnce = useRef(false);
  useEffect(() => {
    if (!active && listedOnce.current) return;
    listedOnce.current = true;
    refreshVolumes();
  }, [active, refreshVolumes]);

  useEffect(() => {
    let ended = false;
    const unlisten = api
      .onScanFinished((event) => {
        if (ended) return;
        refreshVolumes();
        // A new scan replaces the index the groups came from.
        if (event.volume_id === volumeRef.current)
          loadGroups(event.volume_id).catch((e) => showLoadFailure(event.volume_id, e));
      })
      .catch(() => () => {});
    return () => {
      ended = true;
      unlisten.then((stop) => stop());
    };
  }, [refreshVolumes, loadGroups, showLoadFailure]);

  useEffect(() => {
    if (volumeId === null) return;
    loadGroups(volumeId).catch((e) => showLoadFailure(volumeId, e));
  }, [volumeId, loadGroups, showLoadFailure]);

  // A draft applied elsewhere (from the chat) may have taken copies away; this screen's own removal
  // updates its lists itself.
  const ownApply = useRef(false);
  const [filesAsked, setFilesAsked] = useState(0);
  useEffect(
    () =>
      onIndexChanged(() => {
        const vid = volumeRef.current;
        if (ownApply.current || vid === null) return;
        loadGroups(vid).catch((e) => showLoadFailure(vid, e));
        setFilesAsked((n) => n + 1);
      }),
    [loadGroups, showLoadFailure],
  );

  useEffect(() => {
    if (volumeId === null || activeGroupId === null) return;
    let ended = false;
    api.dupGroupFiles(volumeId, activeGroupId).then(
      (list) => {
        if (ended) return;
        setFiles(list);
        setSelection(keepNewestSelection(list));
      },
      (e) => !ended && showFailure(e),
    );
    return () => {
      ended = true;
    };
  }, [volumeId, activeGroupId, filesAsked, showFailure]);

  const hash = useHashJob({
    reload: loadGroups,
    isChosen: (vid) => vid === volumeRef.current,
    onDone: () => setSuccess({ text: dupTexts.hashDone }),
    onCancelled: () => setSuccess(null),
    onError: (text) => {
      setError({ text: bannerText(text), remaining: [] });
      if (isVolumeGone(text)) refreshVolumes();
    },
  });

  const chooseVolumeByUser = (value: string) => {
    const id = value === '' ? NaN : Number(value);
    chooseVolume(Number.isFinite(id) ? id : null);
    setError(null);
    setSuccess(null);
  };

  const startHash = () => {
    const vid = volumeRef.current;
    if (vid === null) return;
    setError(null);
    setSuccess(null);
    hash.start(vid, minSize);
  };

  const toggle = useCallback(
    (path: string) => setSelection((sel) => (sel.includes(path) ? sel.filter((p) => p !== path) : [...sel, path])),
    [],
  );

  // The refusal below speaks of the selection it saw; once the selection changes (a tick, another
  // group, a folder gone) it no longer holds.
  useEffect(() => setError((e) => (e?.text === dupTexts.keepOneCopy ? null : e)), [selection]);

  const openRemoval = () => {
    if (takesEveryCopy(files, selection)) {
      setSuccess(null);
      setError({ text: dupTexts.keepOneCopy, remaining: [] });
      return;
    }
    const actions = trashActions(files, selection);
    if (actions.length === 0) return;
    appliedDraft.current = null;
    setPendingActions(actions);
    setDialogOpen(true);
  };

  const closeDialog = () => {
    if (applying) return;
    setDialogOpen(false);
    appliedDraft.current = null;
  };

  /** What went to the Trash leaves the file list and the selection; the groups are asked again. */
  const afterRemoval = (removed: readonly ActionDto[]) => {
    const gone = new Set(removed.map(actionTarget));
    setFiles((list) => list.filter((f) => !gone.has(f.path)));
    setSelection((sel) => sel.filter((p) => !gone.has(p)));
    const vid = volumeRef.current;
    if (vid !== null) loadGroups(vid).catch((e) => showLoadFailure(vid, e));
  };

  const confirmRemoval = async () => {
    if (applying) return;
    const actions = pendingActions;
    setApplying(true);
    setError(null);
    setSuccess(null);
    try {
      let draft = appliedDraft.current;
      if (!draft) {
        const created = await api.draftCreate(actions);
        await api.draftApprove(created.id);
        draft = { id: created.id, actions };
        appliedDraft.current = draft;
      }
      // A re-applied draft skips the actions its log records as done, so a retry does only the rest.
      let report;
      ownApply.current = true;
      try {
        report = await api.draftApply(draft.id);
      } finally {
        ownApply.current = false;
      }
      if (ended.current) return;
      const left = actionsNotDone(draft.actions, report);
      const done = actions.filter((a) => !left.includes(a));
      if (!report.ok) {
        setPendingActions(left);
        setError({ text: applyFailureText(report), remaining: left.map(actionTarget) });
        if (done.length > 0) afterRemoval(done);
        return;
      }
      appliedDraft.current = null;
      setDialogOpen(false);
      setPendingActions([]);
      setSelection([]);
      setSuccess({ applied: actions.length, bytes: trashBytes(actions) });
      afterRemoval(actions);
    } catch (e) {
      showFailure(e);
    } finally {
      if (!ended.current) setApplying(false);
    }
  };

  const currentVolume = volumes.find((v) => v.id === volumeId);
  const noIndex = currentVolume !== undefined && !currentVolume.has_index;
  const selected = useMemo(() => new Set(selection), [selection]);
  const totals = useMemo(() => selectedTotals(files, selection), [files, selection]);
  const volumeSelect = useRef<HTMLSelectElement>(null);
  const optionFit = useTextFit(volumeSelect, volumes.length > 0);
  const newest = useMemo(() => newestPath(files), [files]);
  const activeGroup = groups.find((g) => g.id === activeGroupId);

  return (
    <div className="page dup-page">
      <PageHeader>
        <h1 className="page-title">{dupTexts.title}</h1>
      </PageHeader>

      <div className="dup-body">
        <div className="dup-controls">
          {volumes.length === 0 ? (
            <span className="dup-chip">{dupTexts.noVolumes}</span>
          ) : (
            <label className="dup-field dup-volume-field">
              <span className="muted">{dupTexts.volumeField}</span>
              <select
                ref={volumeSelect}
                className="select"
                value={volumeId ?? ''}
                disabled={hash.hashing}
                title={volumeTooltip(currentVolume)}
                onChange={(e) => chooseVolumeByUser(e.target.value)}
              >
                {volumes.map((v) => (
                  <option key={v.id} value={v.id} title={v.label || v.root_path}>
                    {volumeOptionText(v, optionFit)}
                  </option>
                ))}
              </select>
            </label>
          )}
          <div className="dup-field">
            <span className="muted" id="dup-min-size">
              {dupTexts.minSizeField}
            </span>
            <div className="seg" role="group" aria-labelledby="dup-min-size">
              {MIN_SIZE_CHOICES.map((c) => (
                <button
                  key={c.bytes}
                  type="button"
                  aria-pressed={minSize === c.bytes}
                  disabled={hash.hashing}
                  onClick={() => setMinSize(c.bytes)}
                >
                  {c.label}
                </button>
              ))}
            </div>
          </div>
          <div className="dup-spacer" />
          <div className="seg" role="tablist">
            {(
              [
                ['items', dupTexts.tabItems],
                ['folders', dupTexts.tabFolders],
              ] as const
            ).map(([id, label]) => (
              <button key={id} type="button" role="tab" aria-selected={tab === id} onClick={() => setTab(id)}>
                {label}
              </button>
            ))}
          </div>
          {hash.hashing ? (
            <button type="button" className="btn btn-danger" onClick={hash.cancel}>
              <X size={14} strokeWidth={1.75} aria-hidden />
              {dupTexts.hashCancel}
            </button>
          ) : (
            <button
              type="button"
              className="btn btn-primary"
              disabled={volumeId === null || noIndex}
              onClick={startHash}
            >
              <Hash size={14} strokeWidth={1.75} aria-hidden />
              {dupTexts.hashStart}
            </button>
          )}
        </div>

        {hash.hashing && <HashProgress pct={hash.pct} message={hash.message} />}

        {success && (
          <div className="banner banner-ok" role="status">
            <Check size={14} strokeWidth={1.75} aria-hidden />
            {'text' in success ? success.text : appliedLine(success.applied, formatSize(success.bytes, digits))}
          </div>
        )}
        {error && (
          <div className="banner banner-err" role="alert">
            <Info size={14} strokeWidth={1.75} aria-hidden />
            <span>
              {inTurkish(error.text)}
              {error.remaining.length > 0 && <span className="dup-remaining">{remainingLine(error.remaining)}</span>}
            </span>
          </div>
        )}
        {noIndex && (
          <div className="banner banner-info">
            <Info size={14} strokeWidth={1.75} aria-hidden />
            {dupTexts.noIndexBanner}
          </div>
        )}

        {tab === 'items' && groups.length > 0 && <Figures groups={groups} digits={digits} />}

        {tab === 'folders' ? (
          <FoldersPlaceholder />
        ) : (
          <div className="dup-panes">
            <GroupPane
              groups={groups}
              loading={groupsLoading}
              activeGroupId={activeGroupId}
              selectedCount={totals.count}
              digits={digits}
              onChoose={setActiveGroupId}
            />
            <FilePane
              group={activeGroup}
              files={files}
              selected={selected}
              newest={newest}
              digits={digits}
              onToggle={toggle}
            />
          </div>
        )}
      </div>

      <footer className="dup-footer">
        <span className="num">{selectedLine(formatSize(totals.bytes, digits), totals.count)}</span>
        <span className="dim dup-hint">{dupTexts.trashHint}</span>
        <span className="dup-spacer" />
        <button
          type="button"
          className="btn btn-lg btn-danger-solid"
          disabled={selection.length === 0 || applying}
          onClick={openRemoval}
        >
          {applying ? (
            <LoaderCircle size={16} strokeWidth={1.75} className="spin" aria-hidden />
          ) : (
            <Trash size={16} strokeWidth={1.75} aria-hidden />
          )}
          {dupTexts.remove}
        </button>
      </footer>

      {dialogOpen && (
        <DraftConfirmModal
          actions={pendingActions}
          busy={applying}
          onCancel={closeDialog}
          onConfirm={confirmRemoval}
        />
      )}
    </div>
  );
}
