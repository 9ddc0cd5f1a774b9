import { useCallback, useEffect, useRef, useState } from 'react';
import { MessageSquare } from 'lucide-react';
import * as api from '../lib/api';
import { appVersion, isShell } from '../lib/shell';
import { NotificationStore } from '../lib/notifications';
import { readStorage, storageKeys, writeStorage } from '../lib/storage';
import { checkForUpdate, installUpdate, publishUpdateResult } from '../lib/updates';
import { useCommand } from '../lib/useCommand';
import type { VolumeDto } from '../lib/types';
import { BrowseView, type BrowseShellState, type ShellRequest } from './BrowseView';
import { ChatPanel } from './chat/ChatPanel';
import { DuplicatesView } from './DuplicatesView';
import { NotificationBell } from './NotificationBell';
import { SettingsView } from './SettingsView';
import { Sidebar, type AiStatus } from './Sidebar';
import { screenPath, type NavId } from './nav';
import './AppShell.css';

export const UPDATE_INTERVAL_MS = 1_800_000;
export const ACTIVITY_INTERVAL_MS = 15_000;

function readPinned(): boolean {
  return readStorage(storageKeys.chatPinned) === '1';
}

/** Sends the first user activity at once and then at most one per interval. */
function useActivityReports() {
  useEffect(() => {
    let last = 0;
    const on = () => {
      const now = Date.now();
      if (now - last < ACTIVITY_INTERVAL_MS) return;
      last = now;
      api.telemetryActivity().catch(() => {});
    };
    window.addEventListener('pointerdown', on);
    window.addEventListener('keydown', on);
    return () => {
      window.removeEventListener('pointerdown', on);
      window.removeEventListener('keydown', on);
    };
  }, []);
}

/** Checks at mount and every 30 minutes; a mandatory offer installs without asking. */
function useUpdateCycle() {
  useEffect(() => {
    let ended = false;
    const cycle = async () => {
      const result = await checkForUpdate();
      if (ended) return;
      publishUpdateResult(result);
      if (result.status === 'available' && result.mandatory) {
        // The notice stays in the store when this fails; nothing else is shown.
        installUpdate().catch(() => {});
      }
    };
    void cycle();
    const timer = setInterval(() => void cycle(), UPDATE_INTERVAL_MS);
    return () => {
      ended = true;
      clearInterval(timer);
    };
  }, []);
}

/** The desktop's start-up notices join the notification list once, under their own ids. */
function useStartNotices() {
  useEffect(() => {
    let ended = false;
    api
      .appNotices()
      .then((notices) => {
        if (ended || !Array.isArray(notices)) return;
        for (const n of notices)
          NotificationStore.upsert({ id: `app:${n.id}`, kind: 'info', title: n.title, body: n.body });
      })
      .catch(() => {});
    return () => {
      ended = true;
    };
  }, []);
}

/**
 * False until the first frame has been drawn: the screens not shown at start are built after it,
 * still ahead of their first visit, so they do not delay the home.
 */
function useFirstFrameDrawn(): boolean {
  const [drawn, setDrawn] = useState(false);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    // The callback of the frame after the first runs once that first frame was drawn.
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        timer = setTimeout(() => setDrawn(true), 0);
      });
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);
  return drawn;
}

function useAiStatus(refresh: number): AiStatus {
  const status = useCommand(() => api.ollamaStatus(), [refresh]);
  if (status.data) return { ok: Boolean(status.data.ok), model: status.data.model ?? '' };
  if (status.error !== null) return { ok: false, model: '' };
  return { ok: null, model: '' };
}

/** The window: sidebar, the four screens (all mounted from the first drawn frame on), floating buttons, chat. */
export function AppShell() {
  const [nav, setNav] = useState<NavId>('home');
  const [chatOpen, setChatOpen] = useState(false);
  const [chatPinned, setChatPinned] = useState(readPinned);
  const [shellState, setShellState] = useState<BrowseShellState>({
    volumes: [],
    activeVolumeId: null,
    scanning: false,
  });
  const [request, setRequest] = useState<ShellRequest | null>(null);
  const [aiRefresh, setAiRefresh] = useState(0);
  const ai = useAiStatus(aiRefresh);
  const previousNav = useRef<NavId>(nav);

  useActivityReports();
  useUpdateCycle();
  useStartNotices();
  const firstFrameDrawn = useFirstFrameDrawn();
  // Built once, then kept: a screen keeps its state while hidden.
  const built = (screen: NavId) => firstFrameDrawn || nav === screen;

  // The browser preview has no shell to ask; the build's own version stands in.
  const shellVersion = useCommand(() => (isShell() ? appVersion() : null), []);
  const version = isShell() ? (shellVersion.error !== null ? '?' : (shellVersion.data ?? '…')) : __APP_VERSION__;
  const shellError = shellVersion.error;

  useEffect(() => {
    // The assistant's command may not exist yet; its failure changes nothing here.
    api.uiContextSet({ nav }).catch(() => {});
    if (previousNav.current === 'ayarlar' && nav !== 'ayarlar') setAiRefresh((n) => n + 1);
    previousNav.current = nav;
  }, [nav]);

  useEffect(() => {
    api.telemetryScreen(chatOpen ? '/chat' : screenPath(nav)).catch(() => {});
  }, [nav, chatOpen]);

  const onPinnedChange = useCallback((pinned: boolean) => {
    setChatPinned(pinned);
    writeStorage(storageKeys.chatPinned, pinned ? '1' : '0');
    if (pinned) setChatOpen(true);
  }, []);

  const openVolume = useCallback((volume: VolumeDto) => setRequest({ kind: 'open', volume, nonce: Date.now() }), []);
  const addVolume = useCallback(() => setRequest({ kind: 'add', nonce: Date.now() }), []);
  const enterHome = useCallback(() => setNav('home'), []);
  const enterBrowse = useCallback(() => setNav('ogeler'), []);

  const overlay = chatOpen && !chatPinned;
  const browseActive = nav === 'home' || nav === 'ogeler';
  const panel = (active: boolean) => ({
    className: 'shell-screen',
    hidden: !active,
    'aria-hidden': !active,
  });

  return (
    <div className={`shell${overlay ? ' has-chat-overlay' : ''}${chatOpen && chatPinned ? ' has-chat-pinned' : ''}`}>
      <Sidebar
        nav={nav}
        version={version}
        volumes={shellState.volumes}
        activeVolumeId={shellState.activeVolumeId}
        scanning={shellState.scanning}
        ai={ai}
        onNav={setNav}
        onOpenVolume={openVolume}
        onAddVolume={addVolume}
      />
      <main className="shell-main">
        <div {...panel(browseActive)} data-screen="browse">
          <BrowseView
            surface={nav === 'home' ? 'home' : 'browse'}
            request={request}
            onShellState={setShellState}
            onEnterHome={enterHome}
            onEnterBrowse={enterBrowse}
          />
        </div>
        <div {...panel(nav === 'yinelenenler')} data-screen="yinelenenler">
          {built('yinelenenler') && <DuplicatesView active={nav === 'yinelenenler'} />}
        </div>
        <div {...panel(nav === 'ayarlar')} data-screen="ayarlar">
          {built('ayarlar') && <SettingsView />}
        </div>
        <div className="shell-buttons glass-rim">
          <NotificationBell />
          <button
            type="button"
            className={`icon-btn${chatOpen ? ' is-on' : ''}`}
            aria-label={chatOpen ? 'Sohbeti kapat' : 'Sohbeti aç'}
            title={chatOpen ? 'Sohbeti kapat' : 'Sohbet'}
            aria-expanded={chatOpen}
            aria-controls="varnholme-chat-panel"
            onClick={() => setChatOpen((o) => !o)}
          >
            <MessageSquare size={16} strokeWidth={1.75} aria-hidden />
          </button>
        </div>
        {shellError && (
          <div className="banner banner-err shell-error" role="alert">
            {shellError}
          </div>
        )}
      </main>
      <ChatPanel open={chatOpen} pinned={chatPinned} onOpenChange={setChatOpen} onPinnedChange={onPinnedChange} />
    </div>
  );
}
