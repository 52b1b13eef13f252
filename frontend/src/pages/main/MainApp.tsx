import { useEffect, useState } from 'react';
import { getAppName, getAppVersion } from '../../bridge/commands';
import { useTranslate } from '../../i18n/useTranslate';

type Info = { name: string; version: string } | { error: string } | null;

export function MainApp() {
  const t = useTranslate();
  const [info, setInfo] = useState<Info>(null);

  useEffect(() => {
    let live = true;
    Promise.all([getAppName(), getAppVersion()])
      .then(([name, version]) => live && setInfo({ name, version }))
      .catch((error: unknown) => live && setInfo({ error: String(error) }));
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="home">
      <h1 className="product-name" data-testid="product-name">
        {info && 'name' in info ? info.name : ''}
      </h1>
      <p className="muted">{t('about.tagline')}</p>
      <p data-testid="app-version" role={info && 'error' in info ? 'alert' : undefined}>
        {info === null ? t('common.loading') : 'error' in info ? info.error : `v${info.version}`}
      </p>
    </main>
  );
}
