import { emphasisPieces } from '../i18n';

/** A dictionary text whose "**" pairs mark bold. */
export function RichText({ text }: { text: string }) {
  return (
    <>
      {emphasisPieces(text).map((piece, i) => (piece.emphasis ? <strong key={i}>{piece.text}</strong> : <span key={i}>{piece.text}</span>))}
    </>
  );
}
