import { PageHeader } from './PageHeader';
import { AiCard } from './settings/AiCard';
import { AppearanceCard, PrivacyCard, UpdateCard } from './settings/SettingsCards';
import './settings/SettingsView.css';

/** The settings screen: display, privacy, updates and the assistant's model endpoint. */
export function SettingsView() {
  return (
    <section className="page" aria-label="Ayarlar">
      <PageHeader>
        <h1 className="page-title">Ayarlar</h1>
      </PageHeader>
      <div className="settings-scroll scroll">
        <div className="settings-inner">
          <p className="settings-lead muted">
            Görünüm, uygulama güncellemesi ve OpenAI-uyumlu AI endpoint (Ollama, NVIDIA NIM, LM Studio…).
          </p>
          <AppearanceCard />
          <PrivacyCard />
          <UpdateCard />
          <AiCard />
        </div>
      </div>
    </section>
  );
}
