import { TriangleAlert } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import * as api from '../lib/api';
import {
  clearSession,
  createThrottle,
  cutNotice,
  folderWhole,
  countedSize,
  INCOMPLETE_LABEL,
  INCOMPLETE_TITLE,
  indexOutdated,
  OUTDATED_NOTICE,
  readIncludeHidden,
  readSession,
  ROOT_CRUMB_NAME,
  scanEndSummary,
  volumeName,
  writeIncludeHidden,
  writeSession,
  type Crumb,
} from '../lib/browse';
import { inTurkish } from '../lib/engineTexts';
import { formatSize } from '../lib/format';
import { onIndexChanged } from '../lib/indexChanges';
import { isShell, openFolderDialog } from '../lib/shell';
import { takeStartupVolumes } from '../lib/startup';
import { errorText } from '../lib/useCommand';
import { useSizeFractionDigits } from '../lib/usePrefs';
import type { ChildRowDto, FolderDto, JobProgressEvent, ScanFinishedEvent, VolumeDto } from '../lib/types';
import { Breadcrumbs, BrowseToolbar, NoIndexState, ScanAnimation } from './BrowseParts';
import { BrowseStatus, type ScanProgress } from './BrowseStatus';
import { FolderList } from './FolderList';
import { HomeView } from './HomeView';
import { PageHeader } from './PageHeader';
import { Treemap } from './Treemap';
import './BrowseView.css';

export type Surface = 'home' | 'browse';

export type ShellRequest = { kind: 'open'; volume: VolumeDto; nonce: number } | { kind: 'add'; nonce: number };

export interface BrowseShellState {
  volumes: VolumeDto[];
  activeVolumeId: number | null;
  scanning: boolean;
}

export interface BrowseViewProps {
  surface: Surface;
  request: ShellRequest | null;
  onShellState: (state: BrowseShellState) => void;
  onEnterHome: () => void;
  onEnterBrowse: () => void;
}

interface ViewState {
  volumeId: number | null;
  parentId: number | null;
  breadcrumb: Crumb[];
  children: ChildRowDto[];
  /** The open folder as a whole: the rows may be only its largest entries. */
  folder: Omit<FolderDto, 'rows'> | null;
  scanJobId?: string;
  progress?: ScanProgress;
  /** The open volume's last scan ended with no index at all (stopped before its walk): nothing to list. */
  unindexed?: boolean;
}

const initialView: ViewState = {
  volumeId: null,
  parentId: null,
  breadcrumb: [{ id: null, name: ROOT_CRUMB_NAME }],
  children: [],
  folder: null,
};

export const PROGRESS_INTERVAL_MS = 200;
const CONTEXT_ROWS = 40;
const LOADING_SHOWN_AFTER_MS = 150;
const CANCEL_REQUESTED = 'İptal isteniyor…';
/** The index's answer for a folder that is no longer in it. */
const NODE_GONE = /^not found: node -?\d+ not in volume -?\d+$/;

/** The browser preview has no folder picker; a prompt stands in. */
async function chooseFolder(): Promise<string | null> {
  if (!isShell()) {
    const typed = window.prompt('Klasör yolu (tarayıcı mock)')?.trim() ?? '';
    return typed === '' ? null : typed;
  }
  const chosen: unknown = await openFolderDialog({ title: 'Tarama klasörü seç' });
  return typeof chosen === 'string' ? chosen : null;
}

function openedView(volume: VolumeDto, keepJob?: string): ViewState {
  return { ...initialView, volumeId: volume.id, breadcrumb: [{ id: null, name: volumeName(volume) }], scanJobId: keepJob };
}

/**
 * Finds the folder the breadcrumb names again, by name from the root, after a rescan gave
 * every node a new id. Null when some folder on the way is gone.
 */
async function resolveByNames(volumeId: number, crumbs: Crumb[]): Promise<Crumb[] | null> {
  const resolved: Crumb[] = [crumbs[0]];
  let parentId: number | null = null;
  for (const crumb of crumbs.slice(1)) {
    const { rows } = await api.queryChildren(volumeId, parentId);
    const match = rows.find((r) => r.is_dir && r.name === crumb.name);
    if (!match) return null;
    parentId = match.id;
    resolved.push({ id: match.id, name: match.name });
  }
  return resolved;
}

/** Home and items surfaces over one state: volumes, the open folder, and the followed scan. */
export function BrowseView({ surface, request, onShellState, onEnterHome, onEnterBrowse }: BrowseViewProps) {
  const [view, setViewState] = useState<ViewState>(initialView);
  const [loading, setLoading] = useState(false);
  const viewRef = useRef(view);
  const setView = useCallback((next: ViewState | ((v: ViewState) => ViewState)) => {
    const value = typeof next === 'function' ? next(viewRef.current) : next;
    viewRef.current = value;
    setViewState(value);
  }, []);
  const loadSeq = useRef(0);
  /** A replaced view drops the answers of loads still on their way. */
  const replaceView = useCallback(
    (next: ViewState) => {
      loadSeq.current += 1;
      setLoading(false);
      setView(next);
    },
    [setView],
  );
  const [startupVolumes] = useState(takeStartupVolumes);
  const [volumes, setVolumes] = useState<VolumeDto[]>(() => startupVolumes ?? []);
  const [error, setError] = useState<string | null>(null);
  const [includeHidden, setIncludeHidden] = useState(readIncludeHidden);
  const [scanSummary, setScanSummary] = useState<string | null>(null);
  const [summaryLook, setSummaryLook] = useState<{ tone: 'ok' | 'warn'; note: string | null }>({ tone: 'ok', note: null });
  const [cancelRequested, setCancelRequestedState] = useState(false);
  const cancelRef = useRef(false);
  const setCancelRequested = useCallback((on: boolean) => {
    cancelRef.current = on;
    setCancelRequestedState(on);
  }, []);
  const [removingId, setRemovingId] = useState<number | null>(null);
  const digits = useSizeFractionDigits();
  const restoreAttempted = useRef(false);
  const ended = useRef(false);
  const handledNonce = useRef<number | null>(null);

  useEffect(() => {
    ended.current = false;
    return () => {
      ended.current = true;
    };
  }, []);

  const scanning = view.scanJobId !== undefined || Boolean(view.progress?.message);
  const openVolume = volumes.find((v) => v.id === view.volumeId) ?? null;

  const refreshVolumes = useCallback(async () => {
    const list = await api.volumesList();
    if (!ended.current) setVolumes(list);
    return list;
  }, []);

  /**
   * Shows folder `parentId`. With `breadcrumb`, the view moves there too: at once with the rows when
   * they come quickly (one drawn frame instead of two: a frame costs tens of ms under a software
   * renderer), or after LOADING_SHOWN_AFTER_MS with the loading state when they do not.
   */
  const load = useCallback(
    async (volumeId: number, parentId: number | null, breadcrumb?: Crumb[]) => {
      const seq = ++loadSeq.current;
      const current = () => !ended.current && seq === loadSeq.current;
      const moveThere = (v: ViewState) => (breadcrumb ? { ...v, parentId, breadcrumb } : v);
      setError(null);
      if (!breadcrumb) setLoading(true);
      const shown = breadcrumb
        ? setTimeout(() => {
            if (!current()) return;
            setLoading(true);
            setView(moveThere);
          }, LOADING_SHOWN_AFTER_MS)
        : undefined;
      try {
        const { rows: children, entries, size, complete } = await api.queryChildren(volumeId, parentId);
        if (!current()) return;
        setView((v) => ({ ...moveThere(v), volumeId, parentId, children, folder: { entries, size, complete } }));
      } catch (e) {
        if (!current()) return;
        setView(moveThere);
        setError(errorText(e));
      } finally {
        clearTimeout(shown);
        if (current()) setLoading(false);
      }
    },
    [setView],
  );

  /** After a rescan the open folder's id may be stale: find it again by its path, else the root. */
  const reloadAfterRescan = useCallback(async () => {
    const { volumeId, parentId, breadcrumb } = viewRef.current;
    if (volumeId === null) return;
    if (parentId === null) return load(volumeId, null);
    const seq = ++loadSeq.current;
    let crumbs: Crumb[] | null = null;
    try {
      crumbs = await resolveByNames(volumeId, breadcrumb);
    } catch {
      crumbs = null;
    }
    if (ended.current || seq !== loadSeq.current || viewRef.current.volumeId !== volumeId) return;
    const target = crumbs ?? breadcrumb.slice(0, 1);
    const targetId = target[target.length - 1].id;
    setView((v) => ({ ...v, parentId: targetId, breadcrumb: target, children: [], folder: null }));
    await load(volumeId, targetId);
  }, [load, setView]);

  /**
   * After a draft was applied: the open folder asked again in place, its rows kept until the new
   * ones come. When the open folder itself went to the Trash, the nearest folder above it that is
   * still in the index opens instead.
   */
  const refreshAfterApply = useCallback(async () => {
    const { volumeId, breadcrumb, scanJobId } = viewRef.current;
    // A followed scan rewrites the index and reloads the folder when it ends.
    if (volumeId === null || scanJobId !== undefined) return;
    const seq = ++loadSeq.current;
    const current = () => !ended.current && seq === loadSeq.current && viewRef.current.volumeId === volumeId;
    for (let depth = breadcrumb.length - 1; depth >= 0; depth--) {
      const id = breadcrumb[depth].id;
      let folder: FolderDto;
      try {
        folder = await api.queryChildren(volumeId, id);
      } catch (e) {
        if (!current()) return;
        if (depth > 0 && NODE_GONE.test(errorText(e))) continue;
        setError(errorText(e));
        return;
      }
      if (!current()) return;
      const { rows: children, entries, size } = folder;
      const kept = breadcrumb.slice(0, depth + 1);
      setView((v) => ({ ...v, parentId: id, breadcrumb: kept, children, folder: { entries, size } }));
      return;
    }
  }, [setView]);

  useEffect(
    () =>
      onIndexChanged(() => {
        // The last scan's counts are no longer what the index holds.
        setScanSummary(null);
        void refreshAfterApply();
        refreshVolumes().catch(() => {});
      }),
    [refreshAfterApply, refreshVolumes],
  );

  // Mount: volumes (unless the page fetched them just before), the hidden-folders switch and the
  // event subscriptions.
  useEffect(() => {
    if (startupVolumes) return;
    let live = true;
    api.volumesList().then(
      (list) => live && setVolumes(list),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [startupVolumes]);

  useEffect(() => {
    const throttle = createThrottle<JobProgressEvent>(PROGRESS_INTERVAL_MS, (ev) => {
      const current = viewRef.current;
      // Without a followed job the event may be a hash run or another volume's scan.
      if (current.scanJobId === undefined || ev.job_id !== current.scanJobId) return;
      let message = ev.message ?? '';
      if (cancelRef.current && !message.toLowerCase().startsWith('iptal'))
        message = current.progress?.message || CANCEL_REQUESTED;
      setView((v) => ({
        ...v,
        progress: {
          pct: ev.pct,
          message,
          bytesDone: ev.bytes_done ?? undefined,
          bytesTotal: ev.bytes_total ?? undefined,
        },
      }));
    });
    let unlisten: (() => void) | null = null;
    let live = true;
    api.onJobProgress((ev) => live && throttle.push(ev)).then((off) => (live ? (unlisten = off) : off()));
    return () => {
      live = false;
      throttle.cancel();
      unlisten?.();
    };
  }, [setView]);

  useEffect(() => {
    const onFinished = (ev: ScanFinishedEvent) => {
      const current = viewRef.current;
      if (current.volumeId !== null && ev.volume_id !== current.volumeId) return;
      // A late finish of a scan this view no longer follows (replaced by a newer one).
      if (current.scanJobId !== undefined && ev.job_id && ev.job_id !== current.scanJobId) return;
      const summary = scanEndSummary(ev);
      setScanSummary(summary.text);
      setSummaryLook({ tone: summary.tone, note: summary.note });
      setCancelRequested(false);
      // No index to read: asking for the folder would only answer that there is none.
      const unindexed = ev.index === 'none';
      setView((v) => ({ ...v, scanJobId: undefined, progress: undefined, unindexed: unindexed || undefined }));
      if (current.volumeId !== null && !unindexed) void reloadAfterRescan();
      refreshVolumes().catch(() => {});
    };
    let unlisten: (() => void) | null = null;
    let live = true;
    api.onScanFinished((ev) => live && onFinished(ev)).then((off) => (live ? (unlisten = off) : off()));
    return () => {
      live = false;
      unlisten?.();
    };
  }, [reloadAfterRescan, refreshVolumes, setCancelRequested, setView]);

  const startScan = useCallback(
    async (volumeId: number, previousJob: string | undefined) => {
      setScanSummary(null);
      onEnterBrowse();
      if (previousJob !== undefined) api.scanCancel(previousJob).catch(() => {});
      setCancelRequested(false);
      setView((v) => ({
        ...v,
        children: [],
        folder: null,
        scanJobId: undefined,
        unindexed: undefined,
        progress: { pct: null, message: 'Tarama başlatılıyor…' },
      }));
      let jobId: string;
      try {
        jobId = await api.scanStart(volumeId, includeHidden);
      } catch (e) {
        // No job was started: the starting message must not leave the view "scanning" for good.
        if (!ended.current) setView((v) => ({ ...v, progress: undefined }));
        throw e;
      }
      if (ended.current) return;
      setView((v) => ({ ...v, scanJobId: jobId, progress: v.progress ?? { pct: null, message: 'Tarama başladı' } }));
    },
    [includeHidden, onEnterBrowse, setCancelRequested, setView],
  );

  const openIndex = useCallback(
    (volume: VolumeDto) => {
      setError(null);
      setScanSummary(null);
      if (!volume.has_index) {
        setError('Son indeks yok — önce Yeniden tara.');
        return;
      }
      replaceView(openedView(volume));
      onEnterBrowse();
      void load(volume.id, null);
    },
    [load, onEnterBrowse, setView],
  );

  const rescan = useCallback(
    (volume: VolumeDto) => {
      setError(null);
      const previousJob = viewRef.current.scanJobId;
      replaceView(openedView(volume));
      startScan(volume.id, previousJob).catch((e) => !ended.current && setError(errorText(e)));
    },
    [setView, startScan],
  );

  const rescanOpen = useCallback(() => {
    const { volumeId, scanJobId } = viewRef.current;
    if (volumeId === null) return;
    setError(null);
    startScan(volumeId, scanJobId).catch((e) => !ended.current && setError(errorText(e)));
  }, [startScan]);

  const addVolume = useCallback(async () => {
    setError(null);
    try {
      const path = await chooseFolder();
      if (path === null) return;
      const added = await api.volumeAdd(path);
      await refreshVolumes();
      const previousJob = viewRef.current.scanJobId;
      replaceView(openedView(added, previousJob));
      await startScan(added.id, previousJob);
    } catch (e) {
      if (!ended.current) setError(errorText(e));
    }
  }, [refreshVolumes, setView, startScan]);

  const removeVolume = useCallback(
    async (volume: VolumeDto) => {
      setError(null);
      setRemovingId(volume.id);
      setVolumes((list) => list.filter((v) => v.id !== volume.id));
      if (viewRef.current.volumeId === volume.id) {
        clearSession();
        replaceView(initialView);
        setScanSummary(null);
      }
      try {
        await api.volumeRemove(volume.id);
      } catch (e) {
        if (!ended.current) {
          setError(errorText(e));
          refreshVolumes().catch(() => {});
        }
      } finally {
        if (!ended.current) setRemovingId(null);
      }
    },
    [refreshVolumes, setView],
  );

  const cancelScan = useCallback(async () => {
    const { scanJobId } = viewRef.current;
    if (scanJobId === undefined || cancelRef.current) return;
    setError(null);
    setCancelRequested(true);
    setView((v) => ({ ...v, progress: { pct: v.progress?.pct ?? null, ...v.progress, message: CANCEL_REQUESTED } }));
    try {
      await api.scanCancel(scanJobId);
    } catch (e) {
      if (ended.current) return;
      setCancelRequested(false);
      setError(errorText(e));
    }
  }, [setCancelRequested, setView]);

  const goHome = useCallback(() => {
    setScanSummary(null);
    clearSession();
    replaceView(initialView);
    restoreAttempted.current = false;
    onEnterHome();
  }, [onEnterHome, setView]);

  const drill = useCallback(
    (row: ChildRowDto) => {
      const v = viewRef.current;
      if (!row.is_dir || v.volumeId === null || v.scanJobId !== undefined) return;
      if (row.id === v.parentId || v.breadcrumb[v.breadcrumb.length - 1].id === row.id) return;
      void load(v.volumeId, row.id, [...v.breadcrumb, { id: row.id, name: row.name }]);
    },
    [load],
  );

  const navigateCrumb = useCallback(
    (index: number) => {
      const v = viewRef.current;
      if (v.volumeId === null) return;
      const crumb = v.breadcrumb[index];
      if (!crumb) return;
      void load(v.volumeId, crumb.id, v.breadcrumb.slice(0, index + 1));
    },
    [load],
  );

  const toggleHidden = useCallback((on: boolean) => {
    setIncludeHidden(on);
    writeIncludeHidden(on);
  }, []);

  // Requests from the sidebar, each handled once.
  useEffect(() => {
    if (!request || request.nonce === handledNonce.current) return;
    handledNonce.current = request.nonce;
    if (request.kind === 'open') openIndex(request.volume);
    else void addVolume();
  }, [request, openIndex, addVolume]);

  // The last session comes back when the items surface is entered with nothing open.
  useEffect(() => {
    if (surface === 'home') {
      restoreAttempted.current = false;
      return;
    }
    if (viewRef.current.volumeId !== null || restoreAttempted.current) return;
    restoreAttempted.current = true;
    let live = true;
    let answered = false;
    api.volumesList().then(
      (list) => {
        answered = true;
        if (!live || ended.current) return;
        setVolumes(list);
        const session = readSession();
        if (!session) return;
        const volume = list.find((v) => v.id === session.volumeId);
        if (!volume || !volume.has_index) {
          clearSession();
          return;
        }
        if (viewRef.current.volumeId !== null) return;
        replaceView({ ...initialView, volumeId: session.volumeId, parentId: session.parentId, breadcrumb: session.breadcrumb });
        void load(session.volumeId, session.parentId);
      },
      (e) => {
        answered = true;
        if (live) setError(errorText(e));
      },
    );
    return () => {
      live = false;
      // An attempt cut short by the effect being replaced has not happened.
      if (!answered) restoreAttempted.current = false;
    };
  }, [surface, load, replaceView]);

  // The open folder survives restarts.
  useEffect(() => {
    if (view.volumeId === null) return;
    writeSession({ volumeId: view.volumeId, parentId: view.parentId, breadcrumb: view.breadcrumb });
  }, [view.volumeId, view.parentId, view.breadcrumb]);

  useEffect(() => {
    onShellState({ volumes, activeVolumeId: view.volumeId, scanning });
  }, [volumes, view.volumeId, scanning, onShellState]);

  // What the user sees, for the assistant.
  useEffect(() => {
    const open = volumes.find((v) => v.id === view.volumeId);
    api
      .uiContextSet({
        nav: surface === 'home' ? 'home' : 'ogeler',
        volumeId: view.volumeId,
        volumePath: open?.root_path ?? null,
        parentId: view.parentId,
        breadcrumb: view.breadcrumb.map((c) => c.name),
        scanJobId: view.scanJobId ?? null,
        hashJobId: null,
        scanning: view.scanJobId !== undefined,
        hasIndex: open?.has_index ?? false,
        visibleRows: view.children.slice(0, CONTEXT_ROWS).map((r) => ({
          id: r.id,
          name: r.name,
          isDir: r.is_dir,
          size: r.size,
          fileCount: r.file_count ?? undefined,
        })),
      })
      .catch(() => {});
  }, [surface, view.volumeId, view.parentId, view.breadcrumb, view.scanJobId, view.children, volumes]);

  const status = (
    <BrowseStatus
      progress={view.progress}
      scanning={scanning}
      canCancel={view.scanJobId !== undefined}
      cancelRequested={cancelRequested}
      scanSummary={scanSummary}
      summaryTone={summaryLook.tone}
      summaryNote={summaryLook.note}
      error={error}
      loading={loading}
      onCancel={() => void cancelScan()}
    />
  );

  const showBrowser = view.volumeId !== null || scanning;
  const listed = view.children.reduce((s, r) => s + countedSize(r), 0);
  const whole = folderWhole(view.children, view.folder);
  // A cancelled scan's part: its totals are lower bounds, and a folder with none counted is unknown.
  const incomplete = view.folder?.complete === false;
  const shownTotal = incomplete && (whole?.size ?? listed) === 0 ? '—' : formatSize(whole?.size ?? listed);
  const title = surface === 'home' ? 'Tarama' : showBrowser ? null : 'Öğeler';

  return (
    <section className="page browse" aria-label={surface === 'home' ? 'Tarama' : 'Öğeler'}>
      <PageHeader>
        {title !== null ? (
          <h1 className="page-title">{title}</h1>
        ) : (
          <Breadcrumbs crumbs={view.breadcrumb} onNavigate={navigateCrumb} />
        )}
      </PageHeader>
      {surface === 'home' ? (
        <HomeView
          volumes={volumes}
          removingId={removingId}
          includeHidden={includeHidden}
          scanning={scanning}
          status={status}
          onToggleHidden={toggleHidden}
          onAddVolume={() => void addVolume()}
          onOpenIndex={openIndex}
          onRescan={rescan}
          onRemove={(v) => void removeVolume(v)}
        />
      ) : !showBrowser ? (
        <NoIndexState
          status={status}
          includeHidden={includeHidden}
          scanning={scanning}
          onToggleHidden={toggleHidden}
          onAddVolume={() => void addVolume()}
          onEnterHome={onEnterHome}
        />
      ) : (
        <div className="browse-body">
          <BrowseToolbar
            volumeLabel={openVolume ? volumeName(openVolume) || null : null}
            volumePath={openVolume?.root_path ?? null}
            includeHidden={includeHidden}
            scanning={scanning}
            canRescan={view.volumeId !== null}
            showHome
            onToggleHidden={toggleHidden}
            onHome={goHome}
            onAddVolume={() => void addVolume()}
            onRescan={rescanOpen}
          />
          {status}
          {openVolume && indexOutdated(openVolume) && !scanning && (
            <div className="banner banner-warn browse-outdated" role="status">
              <TriangleAlert size={14} strokeWidth={1.75} aria-hidden />
              <span>
                {OUTDATED_NOTICE}
                <span className="banner-note"> Güncel boyutlar için yeniden tarayın.</span>
              </span>
              <button type="button" className="btn btn-sm" onClick={rescanOpen}>
                Yeniden tara
              </button>
            </div>
          )}
          {!view.unindexed && (
            <div className="browse-panes">
              <section className="pane browse-list" aria-label="Öğeler">
                <div className="browse-list-head">
                  <span className="browse-list-title">
                    <strong>Öğeler</strong>
                    {incomplete && (
                      <span className="pill pill-warn browse-incomplete" title={INCOMPLETE_TITLE}>
                        <TriangleAlert size={11} strokeWidth={2} aria-hidden /> {INCOMPLETE_LABEL}
                      </span>
                    )}
                  </span>
                  <span className="muted num">
                    {whole?.entries ?? view.children.length} öğe · {shownTotal}
                  </span>
                </div>
                {whole && whole.entries > view.children.length && (
                  <div className="browse-list-cut muted" role="note">
                    {cutNotice(view.children.length, whole.entries)}
                  </div>
                )}
                <FolderList
                  key={`list-${digits}`}
                  rows={view.children}
                  onDrill={drill}
                  scanning={scanning}
                  loading={loading}
                  folderSize={whole?.size}
                  incomplete={incomplete}
                />
              </section>
              <div className="browse-map">
                {scanning && view.children.length === 0 ? (
                  <ScanAnimation pct={view.progress?.pct ?? null} label={inTurkish(view.progress?.message ?? '') || 'Taranıyor…'} />
                ) : (
                  <Treemap key={`map-${digits}`} children={view.children} onDrill={drill} whole={whole ?? undefined} />
                )}
              </div>
            </div>
          )}
        </div>
      )}
    </section>
  );
}
