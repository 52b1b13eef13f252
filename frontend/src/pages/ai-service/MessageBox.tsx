import { asSentence } from '../../i18n';
import type { PageMessage } from '../../cleanup/aiProvidersPage';

export function MessageBox({ message }: { message: PageMessage }) {
  return (
    <div className={`message ${message.tone}`} role="status" data-testid="ai-message">
      <div>{message.text}</div>
      {message.details.length > 0 && (
        <ul>
          {message.details.map((line, i) => (line === '' ? <br key={i} /> : <li key={i}>{asSentence(line)}</li>))}
        </ul>
      )}
    </div>
  );
}
