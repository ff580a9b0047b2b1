// A text that asks for its whole width but, when its line is short of room, gives way down to
// a letter and is cut with an ellipsis. Its sizes come from a hidden copy of the text (a
// pseudo-element, so neither read out nor part of the page's text); the text shown takes the
// width it is given.
export function CutText({ text, className = '' }: { text: string; className?: string }) {
  return (
    <span className={`zyr-cut ${className}`} data-text={text}>
      <span>{text}</span>
    </span>
  );
}
