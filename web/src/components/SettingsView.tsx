import { Moon, Sun } from 'lucide-react';
import { setSizeFractionDigits, setTheme } from '../lib/prefs';
import { useSizeFractionDigits, useTheme } from '../lib/usePrefs';
import { PageHeader } from './PageHeader';
import './SettingsView.css';

/** The settings screen as far as the display preferences go; the rest comes with its own work. */
export function SettingsView() {
  const theme = useTheme();
  const digits = useSizeFractionDigits();
  return (
    <section className="page" aria-label="Ayarlar">
      <PageHeader>
        <h1 className="page-title">Ayarlar</h1>
      </PageHeader>
      <div className="settings-body scroll">
        <section className="card settings-card">
          <h2>Görünüm</h2>
          <div className="settings-row">
            <span>Tema</span>
            <div className="seg" role="radiogroup" aria-label="Tema">
              {(
                [
                  ['dark', 'Koyu', Moon],
                  ['light', 'Açık', Sun],
                ] as const
              ).map(([value, label, Icon]) => (
                <button key={value} type="button" role="radio" aria-checked={theme === value} onClick={() => setTheme(value)}>
                  <Icon size={12} strokeWidth={1.75} aria-hidden /> {label}
                </button>
              ))}
            </div>
          </div>
          <div className="settings-row">
            <span>Boyut ondalığı</span>
            <div className="seg" role="radiogroup" aria-label="Boyut ondalığı">
              {[0, 1, 2, 3, 4].map((d) => (
                <button key={d} type="button" role="radio" aria-checked={digits === d} onClick={() => setSizeFractionDigits(d)}>
                  {d}
                </button>
              ))}
            </div>
          </div>
        </section>
      </div>
    </section>
  );
}
