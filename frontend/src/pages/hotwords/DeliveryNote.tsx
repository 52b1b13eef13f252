// Whether the current recognition service receives the hotwords, and the
// table of every service behind a button.

import { useEffect, useState } from 'react';
import { ASR_CAPABILITY_MAYBE_CHANGED_EVENT, getSetting } from '../../bridge';
import { ModalDialog } from '../../components/ModalDialog';
import { RichText } from '../../components/RichText';
import { loadCapabilityTable, loadDeliveryNote, type CapabilityGroup, type Delivery, type DeliveryNote } from '../../cleanup/hotwordDelivery';
import { useTranslate } from '../../i18n/useTranslate';

function noteText(note: DeliveryNote, t: ReturnType<typeof useTranslate>): string {
  if (note.delivery === 'sent') return t('dict.delivery.sent');
  if (note.delivery === 'notSent') return t('dict.delivery.notSent');
  if (note.reason === 'declaration_missing') return t('dict.delivery.undecidedDeclaration');
  if (note.reason === 'query_failed') return t('dict.delivery.undecidedQueryFailed');
  return t('dict.delivery.undecided');
}

export function HotwordDeliveryNote({ effectiveCount }: { effectiveCount: number }) {
  const t = useTranslate();
  const [note, setNote] = useState<DeliveryNote | null>(null);
  const [tableOpen, setTableOpen] = useState(false);
  useEffect(() => {
    let live = true;
    const load = () =>
      void loadDeliveryNote()
        .catch((): DeliveryNote => ({ workMode: 'cloud_api', delivery: 'undecided', reason: 'query_failed', pathDependent: false, cap: null, spellingRestore: true }))
        .then((n) => live && setNote(n));
    load();
    window.addEventListener(ASR_CAPABILITY_MAYBE_CHANGED_EVENT, load);
    return () => {
      live = false;
      window.removeEventListener(ASR_CAPABILITY_MAYBE_CHANGED_EVENT, load);
    };
  }, []);
  if (!note) return null;
  const cloud = note.workMode === 'cloud_api';
  return (
    <div className="hint-box" data-testid="delivery-note" data-delivery={note.delivery}>
      <span className={note.delivery === 'notSent' ? 'amber-text' : undefined}>
        <RichText text={noteText(note, t)} />
      </span>{' '}
      <button type="button" className="chip-button" onClick={() => setTableOpen(true)}>
        {t('dict.delivery.openTable')}
      </button>
      {note.pathDependent && <p className="small">{t('dict.delivery.pathDependent')}</p>}
      {note.cap !== null && effectiveCount > note.cap && <p className="small">{t('dict.delivery.clientCap', { cap: note.cap, count: effectiveCount })}</p>}
      {note.delivery === 'notSent' && <p className="small">{t('dict.delivery.fallbackHint')}</p>}
      {cloud && note.delivery !== 'sent' && <p className="small">{t('dict.delivery.spacingRestore')}</p>}
      {tableOpen && <HotwordCapabilityTable onClose={() => setTableOpen(false)} />}
    </div>
  );
}

function DeliveryCell({ delivery }: { delivery: Delivery }) {
  const t = useTranslate();
  if (delivery === 'sent') return <>{t('dict.table.sent')}</>;
  if (delivery === 'notSent') return <span className="amber-text">{t('dict.table.notSent')}</span>;
  return <>{t('dict.table.undecided')}</>;
}

export function HotwordCapabilityTable({ onClose }: { onClose(): void }) {
  const t = useTranslate();
  const [groups, setGroups] = useState<CapabilityGroup[] | null | undefined>(undefined);
  const [current, setCurrent] = useState('');
  useEffect(() => {
    let live = true;
    void loadCapabilityTable().then((g) => live && setGroups(g), () => live && setGroups(null));
    void Promise.all([getSetting<string>('workMode', 'server'), getSetting<string>('cloudAsr.provider', '')])
      .then(([mode, provider]) => live && setCurrent(mode === 'cloud_api' ? provider : ''))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);
  return (
    <ModalDialog title={t('dict.table.title')} onClose={onClose} width="lg" testId="capability-table">
      <p className="muted">{t('dict.table.intro')}</p>
      {groups === null && <p data-testid="capability-unavailable">{t('dict.table.unavailable')}</p>}
      {groups && (
        <table className="capability-table">
          <thead>
            <tr>
              <th>{t('dict.tableModel')}</th>
              <th>{t('dict.tableHotword')}</th>
              <th>{t('dict.tableNote')}</th>
            </tr>
          </thead>
          {groups.map((group) => (
            <tbody key={group.platform}>
              <tr className="platform">
                <th colSpan={3}>{/^[a-zA-Z]+\.[a-zA-Z]+$/.test(group.platform) ? t(group.platform) : group.platform}</th>
              </tr>
              {group.rows.map((row) => (
                <tr key={row.model} className={row.provider === current ? 'current' : undefined}>
                  <td>
                    {row.model} {row.provider === current && <span className="tag">{t('dict.table.current')}</span>}
                  </td>
                  <td>
                    {row.streaming ? (
                      <>
                        <div>{t('dict.table.whenStreaming', { status: '' })}<DeliveryCell delivery={row.streaming} /></div>
                        <div>{t('dict.table.whenBuffered', { status: '' })}<DeliveryCell delivery={row.buffered} /></div>
                      </>
                    ) : (
                      <DeliveryCell delivery={row.buffered} />
                    )}
                  </td>
                  <td>{row.caps.length > 0 && t('dict.table.capNote', { cap: row.caps.join(' / ') })}</td>
                </tr>
              ))}
            </tbody>
          ))}
        </table>
      )}
      <p className="muted small">{t('dict.table.otherModes')}</p>
      <p className="muted small">{t('dict.table.footer')}</p>
    </ModalDialog>
  );
}
