import { useEffect, useState, type ReactNode } from 'react';
import { Check, Download, Palette, RefreshCw, ShieldCheck, Sparkles, type LucideIcon } from 'lucide-react';
import * as api from '../../lib/api';
import { inTurkish } from '../../lib/engineTexts';
import { setSizeFractionDigits, setTheme } from '../../lib/prefs';
import { checkForUpdate, failureText, installUpdate, publishUpdateResult, type UpdateCheckResult } from '../../lib/updates';
import { useSizeFractionDigits, useTheme } from '../../lib/usePrefs';
import { updateHint, updateHost } from './buildSettings';

export function Card({ icon: Icon, title, children }: { icon: LucideIcon; title: string; children: ReactNode }) {
  return (
    <section className="card settings-card" aria-label={title}>
      <h2>
        <Icon size={16} strokeWidth={1.75} aria-hidden />
        {title}
      </h2>
      {children}
    </section>
  );
}

export function Row({ label, children, labelFor }: { label: ReactNode; children: ReactNode; labelFor?: string }) {
  return (
    <div className="srow">
      {labelFor ? (
        <label className="srow-label" htmlFor={labelFor}>
          {label}
        </label>
      ) : (
        <div className="srow-label">{label}</div>
      )}
      <div className="srow-body">{children}</div>
    </div>
  );
}

export function AppearanceCard() {
  const theme = useTheme();
  const digits = useSizeFractionDigits();
  return (
    <Card icon={Palette} title="Görünüm">
      <Row label="Tema">
        <div className="seg" role="group" aria-label="Tema">
          {(
            [
              ['dark', 'Koyu (varsayılan)'],
              ['light', 'Açık'],
            ] as const
          ).map(([value, label]) => (
            <button key={value} type="button" aria-pressed={theme === value} onClick={() => setTheme(value)}>
              {label}
            </button>
          ))}
        </div>
        <p className="settings-hint">Tercih bu cihazda saklanır; uygulama yeniden açılınca hatırlanır.</p>
      </Row>
      <Row label="Boyut ondalık hanesi (virgülden sonra)" labelFor="settings-digits">
        <select
          id="settings-digits"
          className="select"
          value={digits}
          onChange={(e) => setSizeFractionDigits(Number(e.target.value))}
        >
          {[0, 1, 2, 3, 4].map((d) => (
            <option key={d} value={d}>
              {d} hane{d === 2 ? ' (varsayılan)' : ''}
            </option>
          ))}
        </select>
        <p className="settings-hint">Örn. 2 hane → 29,08 GB. Liste, treemap ve tarama satırına uygulanır.</p>
      </Row>
    </Card>
  );
}

export function PrivacyCard() {
  const [enabled, setEnabled] = useState(true);
  useEffect(() => {
    let ended = false;
    api.usageSettingsGet().then(
      // Anything but a clear answer leaves the switch on.
      (s) => !ended && typeof s?.enabled === 'boolean' && setEnabled(s.enabled),
      () => {},
    );
    return () => {
      ended = true;
    };
  }, []);
  const toggle = () => {
    const next = !enabled;
    setEnabled(next);
    api.usageSettingsSet(next).catch(() => setEnabled(!next));
  };
  return (
    <Card icon={ShieldCheck} title="Gizlilik">
      <Row label="Kullanım verisi gönder">
        <label className="settings-switch">
          <button type="button" className="switch" role="switch" aria-checked={enabled} aria-label="Kullanım verisi gönder" onClick={toggle} />
          <span>{enabled ? 'Açık' : 'Kapalı'}</span>
        </label>
        <p className="settings-hint">
          Anonim kullanım istatistikleri: açık ekran, sürüm, platform ve tarama, kopya bulma, taslak ve asistan kullanımının
          sonuçları (yalnızca sayı ve boyut aralıkları). Dosya adı, yol, içerik veya kişisel veri gönderilmez.
        </p>
        <p className="settings-hint">
          Varnholme rastgele bir kurulum kimliğiyle hangi ekranın açık olduğunu, sürümü, platformu ve işlemlerin özetini
          gönderir (ör. bir taramanın "1k-10k dosya", "10 saniyeden kısa" sürdüğü). Dosya ve klasör adları, yollar, AI
          adresi/anahtarı ve sohbet içeriği hiçbir zaman gönderilmez. Bu seçenek kapalıyken hiçbir veri gönderilmez.
        </p>
      </Row>
    </Card>
  );
}

export function UpdateCard() {
  const [info, setInfo] = useState<UpdateCheckResult | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  useEffect(() => {
    let ended = false;
    void checkForUpdate().then((r) => {
      if (ended) return;
      setInfo(r);
      publishUpdateResult(r);
    });
    return () => {
      ended = true;
    };
  }, []);

  const check = async () => {
    setBusy(true);
    setMessage(null);
    const r = await checkForUpdate();
    setInfo(r);
    publishUpdateResult(r);
    if (r.status === 'up-to-date') setMessage(`Güncel — v${r.currentVersion}`);
    else if (r.status !== 'available') setMessage(r.message);
    setBusy(false);
  };
  const install = async () => {
    setBusy(true);
    setMessage(null);
    try {
      await installUpdate();
    } catch (e) {
      setMessage(failureText(e));
      setBusy(false);
    }
  };

  return (
    <Card icon={Download} title="Güncelleme">
      <div className="srow is-wide">
        {info?.status === 'available' && (
          <div className="settings-update">
            <Sparkles size={16} strokeWidth={1.75} aria-hidden />
            <div>
              <strong>v{info.version} mevcut</strong>
              {info.notes.trim() !== '' && <p className="settings-hint">{info.notes.trim()}</p>}
            </div>
            <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void install()}>
              <Download size={14} strokeWidth={1.75} aria-hidden />
              {busy ? 'İndiriliyor…' : 'İndir ve kur'}
            </button>
          </div>
        )}
        {info?.status === 'up-to-date' && (
          <div className="banner banner-info">
            <Check size={14} strokeWidth={1.75} aria-hidden />
            Kurulu sürüm güncel (v{info.currentVersion}).
          </div>
        )}
        <div className="settings-actions">
          <button type="button" className="btn" disabled={busy} onClick={() => void check()}>
            <RefreshCw size={14} strokeWidth={1.75} aria-hidden />
            {busy && info?.status !== 'available' ? 'Kontrol…' : 'Güncellemeleri kontrol et'}
          </button>
          {message && (
            <span className={`settings-msg ${info?.status === 'error' ? 'is-err' : 'is-ok'}`}>{inTurkish(message)}</span>
          )}
        </div>
        <p className="settings-hint settings-update-hint">{updateHint(updateHost)}</p>
      </div>
    </Card>
  );
}
