import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { subscribe } from '../../bridge/core';
import { exposeBridgeGlobal } from '../../bridge/global';
import { applyPayloadLocale } from '../../i18n';
import '../../styles/transparent.css';

interface Snapshot {
  revision: number;
  data: unknown;
}

// A late or repeated snapshot must not undo a newer one.
function newer(current: Snapshot, next: unknown): Snapshot {
  const candidate = next as Partial<Snapshot> | null;
  if (!candidate || typeof candidate.revision !== 'number' || candidate.revision < current.revision) return current;
  return { revision: candidate.revision, data: candidate.data ?? null };
}

function UpdateNotificationApp() {
  const [snapshot, setSnapshot] = useState<Snapshot>({ revision: 0, data: null });
  useEffect(() => subscribe('update-notification-state', (next) => setSnapshot((cur) => newer(cur, next))), []);
  useEffect(() => applyPayloadLocale(snapshot.data), [snapshot.data]);
  if (snapshot.data === null) return null;
  return <div className="update-card" data-revision={snapshot.revision} />;
}

exposeBridgeGlobal();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <UpdateNotificationApp />
  </StrictMode>,
);
