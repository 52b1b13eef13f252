import { useTranslate } from '../i18n/useTranslate';

type DiagramKey = [code: string, label: string | null, width?: number];

/**
 * The name on the key between Ctrl and Alt where the user is: Linux desktops
 * call it Super, Windows its own name.
 */
export function metaKeyLabel(platform: string): string {
  return /linux|x11|freebsd|openbsd/i.test(platform) ? 'Super' : 'Win';
}

const META = metaKeyLabel(typeof navigator === 'undefined' ? '' : `${navigator.platform} ${navigator.userAgent}`);

const ROWS: readonly (readonly DiagramKey[])[] = [
  [
    ['ShiftLeft', 'Shift', 52],
    ['KeyZ', 'Z'],
    ['KeyX', 'X'],
    ['KeyC', 'C'],
    ['KeyV', 'V'],
    ['KeyB', 'B'],
    ['KeyN', 'N'],
    ['KeyM', 'M'],
    ['Comma', '<'],
    ['Period', '>'],
    ['Slash', '?'],
    ['ShiftRight', 'Shift', 52],
  ],
  [
    ['ControlLeft', 'Ctrl', 42],
    ['MetaLeft', META, 40],
    ['AltLeft', 'Alt', 34],
    ['Space', null, 142],
    ['AltRight', 'Alt', 34],
    ['ControlRight', 'Ctrl', 42],
  ],
];

/** Two rows of the keyboard with the named keys marked. */
export function KeyboardDiagram({ activeKeys, pressed = false }: { activeKeys: readonly string[]; pressed?: boolean }) {
  const t = useTranslate();
  return (
    <div className="keyboard-diagram" aria-hidden="true">
      {ROWS.map((row, i) => (
        <div className="keyboard-row" key={i}>
          {row.map(([code, label, width = 30]) => {
            const active = activeKeys.includes(code);
            return (
              <span
                key={code}
                data-key={code}
                className={`diagram-key${active ? ' active' : ''}${active && pressed ? ' pressed' : ''}`}
                style={{ width: active ? width + 4 : width }}
              >
                {label ?? t('keyName.Space')}
              </span>
            );
          })}
        </div>
      ))}
    </div>
  );
}
