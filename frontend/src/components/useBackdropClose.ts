// A dialog's backdrop closes it only when the press began on the backdrop
// too: a drag that starts in the panel (selecting text, resizing a text
// area) and is let go outside must not throw the dialog away, and the click
// the browser then sends to the backdrop says nothing about where it began.

import { useRef, type MouseEvent } from 'react';

export function useBackdropClose(close: () => void) {
  const pressedOnBackdrop = useRef(false);
  const latest = useRef(close);
  latest.current = close;
  return {
    onMouseDown: (e: MouseEvent) => {
      pressedOnBackdrop.current = e.target === e.currentTarget;
    },
    onMouseUp: (e: MouseEvent) => {
      const both = pressedOnBackdrop.current && e.target === e.currentTarget;
      pressedOnBackdrop.current = false;
      if (both) latest.current();
    },
  };
}
