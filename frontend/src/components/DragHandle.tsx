// Reordering a list by dragging a row's handle onto another row, or with
// the arrow keys on a focused handle.

import { GripVertical } from 'lucide-react';
import type { DragEvent } from 'react';

const MIME = 'application/x-vokra-index';

export function DragHandle({ index, count, onMove, label }: { index: number; count: number; onMove(from: number, to: number): void; label: string }) {
  return (
    <button
      type="button"
      className="icon-button drag-handle"
      aria-label={label}
      title={label}
      draggable
      onDragStart={(e) => e.dataTransfer.setData(MIME, String(index))}
      onKeyDown={(e) => {
        const to = e.key === 'ArrowUp' ? index - 1 : e.key === 'ArrowDown' ? index + 1 : -1;
        if (to < 0 || to >= count) return;
        e.preventDefault();
        onMove(index, to);
      }}
    >
      <GripVertical size={14} />
    </button>
  );
}

/** Props for a row that accepts a dragged handle. */
export function dropTarget(index: number, onMove: (from: number, to: number) => void) {
  return {
    onDragOver: (e: DragEvent) => {
      if (e.dataTransfer.types.includes(MIME)) e.preventDefault();
    },
    onDrop: (e: DragEvent) => {
      const from = Number(e.dataTransfer.getData(MIME));
      if (Number.isInteger(from) && e.dataTransfer.getData(MIME) !== '') {
        e.preventDefault();
        onMove(from, index);
      }
    },
  };
}
