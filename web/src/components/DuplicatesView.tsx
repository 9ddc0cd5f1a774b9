import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Check, Copy, Hash, Info, LoaderCircle, Shield, Trash, X } from 'lucide-react';
import * as api from '../lib/api';
import { dragRegionProps } from '../lib/dragRegions';
import { formatSize } from '../lib/format';
import { riseStyle, useAnimatedNumber } from '../lib/motion';
import { getSizeFractionDigits, onSizeFractionDigitsChange } from '../lib/prefs';
import type { ActionDto, DupFileDto, DupGroupDto, VolumeDto } from '../lib/types';
import { actionTarget, DraftConfirmModal } from './DraftConfirmModal';
import { VirtualList } from './VirtualList';
import { followHashJob } from './duplicates/hashJob';
import { DupFileRow, DupGroupRow } from './duplicates/rows';
import {
  actionsNotDone,
  applyFailureText,
  errorText,
  FILE_ROW_HEIGHT,
  GROUP_ROW_HEIGHT,
  initialVolumeId,
  keepNewestSelection,
  MIN_SIZE_CHOICES,
  newestPath,
  reclaimableTotal,
  selectedTotals,
  trashActions,
  trashBytes,
  VIRTUAL_LIST_THRESHOLD,
  volumeOptionText,
  volumeTooltip,
} from './duplicates/rules';
import { appliedLine, dupTexts, remainingLine, selectedLine } from './duplicates/texts';
import './duplicates/duplicates.css';

type Tab = 'items' | 'folders';

interface HashJob {
  id: string;
  volumeId: number;
}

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

const errorBanner = (e: unknown): ErrorBanner => ({ text: errorText(e), remaining: [] });
const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function useSizeDigits(): number {
  const [digits, setDigits] = useState(getSizeFractionDigits);
  useEffect(() => onSizeFractionDigitsChange(setDigits), []);
  return digits;
}

/**
 * Duplicate groups of one volume: runs the hash job, lists groups and their files with every copy
 * but the newest chosen, and moves the chosen files to the Trash through a confirmed draft.
 */
export function DuplicatesView() {
  const [tab, setTab] = useState<Tab>('items');
  const [volumes, setVolumes] = useState<VolumeDto[]>([]);
  const [volumeId, setVolumeId] = useState<number | null>(null);
  const [groups, setGroups] = useState<DupGroupDto[]>([]);
  const [activeGroupId, setActiveGroupId] = useState<number | null>(null);
  const [files, setFiles] = useState<DupFileDto[]>([]);
  const [selection, setSelection] = useState<string[]>([]);
  const [minSize, setMinSize] = useState(0);
  const [hashJob, setHashJob] = useState<HashJob | null>(null);
  const [hashPct, setHashPct] = useState<number | null>(null);
  const [hashMessage, setHashMessage] = useState('');
  const [hashing, setHashing] = useState(false);
  const [error, setError] = useState<ErrorBanner | null>(null);
  const [success, setSuccess] = useState<SuccessBanner | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [pendingActions, setPendingActions] = useState<ActionDto[]>([]);
  const [applying, setApplying] = useState(false);
  const [groupsLoading, setGroupsLoading] = useState(false);
  const digits = useSizeDigits();

  // Answers are checked against these rather than against state captured when they were asked.
  const alive = useRef(true);
  const volumeRef = useRef<number | null>(null);
  const groupsRequest = useRef(0);
  const appliedDraft = useRef<AppliedDraft | null>(null);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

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
    const current = () => alive.current && request === groupsRequest.current && vid === volumeRef.current;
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

  const showLoadFailure = useCallback((vid: number, e: unknown) => {
    if (alive.current && vid === volumeRef.current) setError(errorBanner(e));
  }, []);

  // The volume list: once at start, and again after every scan, which can create an index.
  useEffect(() => {
    let ended = false;
    const adopt = (list: VolumeDto[]) => {
      if (ended) return;
      setVolumes(list);
      const current = volumeRef.current;
      if (current === null || !list.some((v) => v.id === current)) chooseVolume(initialVolumeId(list));
    };
    const fail = (e: unknown) => !ended && setError(errorBanner(e));
    api.volumesList().then(adopt, fail);
    const unlisten = api
      .onScanFinished((event) => {
        if (ended) return;
        api.volumesList().then(adopt, fail);
        // A new scan replaces the index the groups came from.
        if (event.volume_id === volumeRef.current)
          loadGroups(event.volume_id).catch((e) => showLoadFailure(event.volume_id, e));
      })
      .catch(() => () => {});
    return () => {
      ended = true;
      unlisten.then((stop) => stop());
    };
  }, [chooseVolume, loadGroups, showLoadFailure]);

  useEffect(() => {
    if (volumeId === null) return;
    loadGroups(volumeId).catch((e) => showLoadFailure(volumeId, e));
  }, [volumeId, loadGroups, showLoadFailure]);

  useEffect(() => {
    if (volumeId === null || activeGroupId === null) return;
    let ended = false;
    api.dupGroupFiles(volumeId, activeGroupId).then(
      (list) => {
        if (ended) return;
        setFiles(list);
        setSelection(keepNewestSelection(list));
      },
      (e) => !ended && setError(errorBanner(e)),
    );
    return () => {
      ended = true;
    };
  }, [volumeId, activeGroupId]);

  // Following the hash job: progress events between polls, the poll loop decides the end.
  useEffect(() => {
    if (!hashJob) return;
    const job = hashJob;
    let ended = false;
    const unlisten = api
      .onJobProgress((event) => {
        if (ended || event.job_id !== job.id) return;
        setHashPct(event.pct ?? null);
        setHashMessage(event.message ?? '');
      })
      .catch(() => () => {});
    followHashJob(job.id, {
      status: api.hashStatus,
      onPct: setHashPct,
      onFinal: () => setHashing(false),
      reload: async () => {
        await loadGroups(job.volumeId);
      },
      stopped: () => ended || !alive.current,
      sleep,
    }).then((end) => {
      if (end.kind === 'stopped' || ended) return;
      if (end.kind === 'done' && volumeRef.current === job.volumeId) setSuccess({ text: dupTexts.hashDone });
      if (end.kind === 'cancelled') setSuccess(null);
      if (end.kind === 'error' || end.kind === 'lost') {
        setHashing(false);
        setError({ text: end.text, remaining: [] });
      }
      setHashJob(null);
    });
    return () => {
      ended = true;
      unlisten.then((stop) => stop());
    };
  }, [hashJob, loadGroups]);

  const chooseVolumeByUser = (value: string) => {
    const id = value === '' ? NaN : Number(value);
    chooseVolume(Number.isFinite(id) ? id : null);
    setError(null);
    setSuccess(null);
  };

  const startHash = async () => {
    const vid = volumeRef.current;
    if (vid === null) return;
    setError(null);
    setSuccess(null);
    setHashing(true);
    setHashPct(0);
    setHashMessage(dupTexts.hashStarting);
    try {
      const id = await api.hashStart(vid, minSize);
      if (alive.current) setHashJob({ id, volumeId: vid });
    } catch (e) {
      if (!alive.current) return;
      setHashing(false);
      setError(errorBanner(e));
    }
  };

  const cancelHash = async () => {
    if (!hashJob) return;
    try {
      await api.scanCancel(hashJob.id);
      if (alive.current) setHashMessage(dupTexts.cancelRequested);
    } catch (e) {
      if (alive.current) setError(errorBanner(e));
    }
  };

  const toggle = useCallback(
    (path: string) => setSelection((sel) => (sel.includes(path) ? sel.filter((p) => p !== path) : [...sel, path])),
    [],
  );

  const openRemoval = () => {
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
      const report = await api.draftApply(draft.id);
      if (!alive.current) return;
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
      if (alive.current) setError(errorBanner(e));
    } finally {
      if (alive.current) setApplying(false);
    }
  };

  const currentVolume = volumes.find((v) => v.id === volumeId);
  const noIndex = currentVolume !== undefined && !currentVolume.has_index;
  const selected = useMemo(() => new Set(selection), [selection]);
  const totals = useMemo(() => selectedTotals(files, selection), [files, selection]);
  const newest = useMemo(() => newestPath(files), [files]);
  const activeGroup = groups.find((g) => g.id === activeGroupId);
  const reclaimable = useAnimatedNumber(reclaimableTotal(groups));

  const renderGroup = (g: DupGroupDto, i: number, plain: boolean) => (
    <DupGroupRow
      key={g.id}
      group={g}
      active={g.id === activeGroupId}
      selectedCount={g.id === activeGroupId ? totals.count : 0}
      digits={digits}
      className={plain ? 'rise' : undefined}
      style={plain ? { ...riseStyle(Math.min(i, 14)), height: GROUP_ROW_HEIGHT } : { height: GROUP_ROW_HEIGHT }}
      onChoose={setActiveGroupId}
    />
  );

  const renderFile = (f: DupFileDto) => (
    <DupFileRow
      key={f.path}
      file={f}
      selected={selected.has(f.path)}
      newest={f.path === newest}
      digits={digits}
      style={{ height: FILE_ROW_HEIGHT }}
      onToggle={toggle}
    />
  );

  return (
    <div className="page dup-page">
      <header className="page-header">
        <h1 className="page-title">{dupTexts.title}</h1>
        <div className="dup-drag-fill" {...dragRegionProps} />
      </header>

      <div className="dup-body">
        <div className="dup-controls">
          {volumes.length === 0 ? (
            <span className="dup-chip">{dupTexts.noVolumes}</span>
          ) : (
            <label className="dup-field">
              <span className="muted">{dupTexts.volumeField}</span>
              <select
                className="select"
                value={volumeId ?? ''}
                disabled={hashing}
                title={volumeTooltip(currentVolume)}
                onChange={(e) => chooseVolumeByUser(e.target.value)}
              >
                {volumes.map((v) => (
                  <option key={v.id} value={v.id}>
                    {volumeOptionText(v)}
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
                  disabled={hashing}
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
          {hashing ? (
            <button type="button" className="btn btn-danger" onClick={cancelHash}>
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

        {hashing && (
          <div className="progress dup-progress" role="status">
            <span className="dup-orb spin" aria-hidden />
            <span className="num dup-pct">{hashPct === null ? '…' : `${Math.round(hashPct)}%`}</span>
            <div className="dup-track">
              <div className="dup-fill" style={{ width: `${hashPct === null ? 0 : Math.min(100, hashPct)}%` }} />
            </div>
            <span className="muted dup-message">{hashMessage}</span>
          </div>
        )}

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
              {error.text}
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

        {tab === 'items' && groups.length > 0 && (
          <div className="dup-figures">
            <div className="card dup-figure rise" style={riseStyle(0)}>
              <span className="muted">{dupTexts.figureGroups}</span>
              <strong className="num">{groups.length.toLocaleString('tr-TR')}</strong>
            </div>
            <div className="card dup-figure rise" style={riseStyle(1)}>
              <span className="muted">{dupTexts.figureReclaimable}</span>
              <strong className="num dup-accent" data-testid="dup-reclaimable">
                {formatSize(reclaimable, digits)}
              </strong>
            </div>
            <div className="card dup-figure rise" style={riseStyle(2)}>
              <span className="muted">{dupTexts.figurePolicy}</span>
              <strong>{dupTexts.policyText}</strong>
            </div>
          </div>
        )}

        {tab === 'folders' ? (
          <div className="empty dup-folders">
            <div className="empty-icon">
              <Copy size={20} strokeWidth={1.75} aria-hidden />
            </div>
            <strong>{dupTexts.foldersTitle}</strong>
            <span className="muted">{dupTexts.foldersSoon}</span>
          </div>
        ) : (
          <div className="dup-panes">
            <section className="pane dup-groups" aria-label={dupTexts.groupPane}>
              <div className="dup-pane-head">
                <strong>{dupTexts.groupsHead}</strong>
                <span className="muted num">{groups.length.toLocaleString('tr-TR')}</span>
              </div>
              {groupsLoading ? (
                <div className="empty is-plain">{dupTexts.groupsLoading}</div>
              ) : groups.length === 0 ? (
                <div className="empty is-plain">{dupTexts.noGroups}</div>
              ) : groups.length >= VIRTUAL_LIST_THRESHOLD ? (
                <VirtualList
                  className="virtual dup-list"
                  aria-label={dupTexts.groupList}
                  items={groups}
                  rowHeight={GROUP_ROW_HEIGHT}
                  renderRow={(g, i) => renderGroup(g, i, false)}
                />
              ) : (
                <div className="scroll dup-list">{groups.map((g, i) => renderGroup(g, i, true))}</div>
              )}
            </section>

            <section className="pane dup-files" aria-label={dupTexts.filePane}>
              {!activeGroup ? (
                <div className="empty is-plain">{dupTexts.chooseGroup}</div>
              ) : (
                <>
                  <div className="dup-pane-head">
                    <span className="mono" title={activeGroup.hash}>
                      {activeGroup.hash.slice(0, 16)}…
                    </span>
                    <span className="num muted">{formatSize(activeGroup.size, digits)}</span>
                    <span className="dup-spacer" />
                    <span className="pill pill-neutral">
                      <Shield size={11} strokeWidth={1.75} aria-hidden />
                      {dupTexts.policyPill}
                    </span>
                  </div>
                  <div className="dup-table" role="table" aria-label={dupTexts.filePane}>
                    <div className="dup-file dup-file-head" role="row">
                      <span role="columnheader">{dupTexts.colRemove}</span>
                      <span role="columnheader">{dupTexts.colPath}</span>
                      <span role="columnheader">{dupTexts.colMtime}</span>
                      <span role="columnheader" className="dup-file-size">
                        {dupTexts.colSize}
                      </span>
                    </div>
                    {files.length >= VIRTUAL_LIST_THRESHOLD ? (
                      <VirtualList
                        className="virtual dup-list"
                        aria-label={dupTexts.fileList}
                        items={files}
                        rowHeight={FILE_ROW_HEIGHT}
                        renderRow={renderFile}
                      />
                    ) : (
                      <div className="scroll dup-list">{files.map(renderFile)}</div>
                    )}
                  </div>
                </>
              )}
            </section>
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
