// The shared sheet first, so each component's own rules come after it.
import './styles.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppShell } from './components/AppShell';
import { installDragRegions } from './lib/dragRegions';
import { applyTheme, getTheme } from './lib/prefs';
import { fetchStartupVolumes } from './lib/startup';
import { drawnInSoftware } from './lib/shell';
import { installWindowRest } from './lib/windowRest';

// The inline script in index.html set the theme already; this covers a page where it was refused.
applyTheme(getTheme());
installDragRegions();
installWindowRest();
// Styles keep endless decoration short where every repaint costs processor time.
if (drawnInSoftware()) document.documentElement.setAttribute('data-drawing', 'software');

const root = document.getElementById('root');
if (root) {
  void fetchStartupVolumes().then(() =>
    createRoot(root).render(
      <StrictMode>
        <AppShell />
      </StrictMode>,
    ),
  );
}
