import { useSyncExternalStore } from 'react';
import type { OverlayPageController } from '../../overlay/pageController';
import { FailureCard, ResultCard } from './Cards';
import { PillStack } from './Pill';

// The overlay window's page: a see-through stage whose content sits at the
// bottom centre; only cards take clicks.
export function OverlayApp({ controller }: { controller: OverlayPageController }) {
  const s = useSyncExternalStore(controller.subscribe, controller.snapshot, controller.snapshot);
  let content = null;
  if (s.state === 'fallback') content = <ResultCard s={s} controller={controller} />;
  else if (s.state === 'failure') content = <FailureCard s={s} controller={controller} />;
  else if (s.state !== 'blank') content = <PillStack s={s} />;
  return (
    <div className="overlay-stage" data-state={s.state} data-phase={s.phase} data-presentation={s.presentationId}>
      {content}
    </div>
  );
}
