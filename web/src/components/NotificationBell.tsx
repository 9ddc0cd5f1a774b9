import { useEffect, useRef, useState } from 'react';
import { Bell, Download, LoaderCircle, Sparkles, X } from 'lucide-react';
import { inTurkish } from '../lib/engineTexts';
import { formatNotificationTime, NotificationStore, type AppNotification } from '../lib/notifications';
import { checkForUpdate, failureText, installUpdate, publishUpdateResult } from '../lib/updates';

function checkMessage(result: Awaited<ReturnType<typeof checkForUpdate>>): string | null {
  switch (result.status) {
    case 'up-to-date':
      return `Güncel — v${result.currentVersion}`;
    case 'unavailable':
    case 'error':
      return result.message;
    default:
      return null;
  }
}

function NotificationItem(props: {
  item: AppNotification;
  installing: boolean;
  busy: boolean;
  onInstall: () => void;
  onRemove: () => void;
}) {
  const { item, installing, busy, onInstall, onRemove } = props;
  const Icon = item.kind === 'update' ? Sparkles : Bell;
  return (
    <li className={`bell-item${item.read ? '' : ' is-unread'}`}>
      <span className="bell-item-icon" aria-hidden>
        <Icon size={15} strokeWidth={1.75} />
      </span>
      <div className="bell-item-main">
        <div className="bell-item-title">{item.title}</div>
        <div className="bell-item-body">{item.body}</div>
        <div className="bell-item-time dim">{formatNotificationTime(item.createdAt)}</div>
        {item.kind === 'update' && (
          <button type="button" className="btn btn-primary btn-sm" disabled={installing || busy} onClick={onInstall}>
            {installing ? (
              <>
                <LoaderCircle size={13} className="spin" aria-hidden /> İndiriliyor…
              </>
            ) : (
              <>
                <Download size={13} aria-hidden /> İndir ve kur
              </>
            )}
          </button>
        )}
      </div>
      {!item.read && <span className="bell-dot" aria-hidden />}
      <button type="button" className="icon-btn bell-remove" aria-label="Kaldır" onClick={onRemove}>
        <X size={14} strokeWidth={1.75} aria-hidden />
      </button>
    </li>
  );
}

/** The bell in the floating capsule: unread badge, the list, update check and install. */
export function NotificationBell() {
  const [open, setOpen] = useState(false);
  const [list, setList] = useState<AppNotification[]>(() => NotificationStore.load());
  const [checking, setChecking] = useState(false);
  const [installingId, setInstallingId] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const unread = list.filter((n) => !n.read).length;

  useEffect(() => NotificationStore.subscribe(setList), []);

  useEffect(() => {
    if (!open) return;
    NotificationStore.markAllRead();
    const onPress = (e: MouseEvent) => {
      if (rootRef.current && e.target instanceof Node && !rootRef.current.contains(e.target)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const check = async () => {
    setChecking(true);
    setMessage(null);
    try {
      const result = await checkForUpdate();
      publishUpdateResult(result);
      setMessage(checkMessage(result));
    } finally {
      setChecking(false);
    }
  };

  const install = async (item: AppNotification) => {
    NotificationStore.markRead(item.id);
    setInstallingId(item.id);
    setMessage(null);
    try {
      await installUpdate();
    } catch (e) {
      setMessage(failureText(e));
      setInstallingId(null);
    }
  };

  return (
    <div className="bell" ref={rootRef}>
      <button
        type="button"
        className={`icon-btn${open ? ' is-on' : ''}`}
        aria-label="Bildirimler"
        aria-expanded={open}
        aria-haspopup="dialog"
        onClick={() => setOpen((o) => !o)}
      >
        <Bell size={16} strokeWidth={1.75} aria-hidden />
        {unread > 0 && <span className="icon-badge num">{unread > 9 ? '9+' : unread}</span>}
      </button>
      {open && (
        <div className="bell-panel glass-rim" role="dialog" aria-label="Bildirimler">
          <div className="bell-head">
            <strong>Bildirimler</strong>
            <button type="button" className="icon-btn" aria-label="Kapat" onClick={() => setOpen(false)}>
              <X size={14} strokeWidth={1.75} aria-hidden />
            </button>
          </div>
          <div className="bell-body scroll">
            {list.length === 0 ? (
              <div className="empty is-plain bell-empty">
                <div className="empty-icon">
                  <Bell size={20} strokeWidth={1.75} aria-hidden />
                </div>
                <div>Bildirim yok</div>
                <div className="dim">Yeni sürüm çıktığında burada görünür.</div>
              </div>
            ) : (
              <ul className="bell-list">
                {list.map((item) => (
                  <NotificationItem
                    key={item.id}
                    item={item}
                    installing={installingId === item.id}
                    busy={installingId !== null}
                    onInstall={() => void install(item)}
                    onRemove={() => NotificationStore.remove(item.id)}
                  />
                ))}
              </ul>
            )}
            {message && <div className="bell-message muted">{inTurkish(message)}</div>}
          </div>
          <div className="bell-foot">
            <button
              type="button"
              className="btn btn-sm"
              disabled={checking || installingId !== null}
              onClick={() => void check()}
            >
              {checking ? 'Kontrol ediliyor…' : 'Güncellemeleri kontrol et'}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
