// The "Speech recognition (ASR)" card of the voice-engine page in cloud API
// mode: one card per saved speech-service profile, the card in use, tests
// against the built-in clip, the editor and deleting.

import { errorText } from '../../../errors/errorCodes';
import { Info, Loader2, Pencil, Play, Plus, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { ModalDialog } from '../../../components/ModalDialog';
import { refusalText } from '../../../components/useStoredSetting';
import { isMisleadingAddress } from '../../../config/addressCheck';
import { asSentence, translate } from '../../../i18n';
import { useTranslate } from '../../../i18n/useTranslate';
import { setUnsavedChanges } from '../../../shell/unsavedChanges';
import {
  SPEECH_CATALOGUE,
  loadSpeechProfiles,
  missingCredential,
  modelEntry,
  profileDisplayName,
  refreshModeStatus,
  saveSpeechProfiles,
  type ProfileList,
  type SpeechProfile,
} from '../../../config/speechCatalogue';
import '../../../styles/settings-pages.css';
import {
  batchNotice,
  cardSubtitle,
  draftChanged,
  fetchTestClip,
  newDraft,
  platformLabel,
  savedList,
  savedNotice,
  singleTestNotice,
  statusPill,
  testSpeechProfile,
  withoutProfile,
  withRegionNote,
  type Notice,
  type SpeechTestResult,
  type Tone,
} from './cardLogic';
import { SpeechServiceEditor } from './SpeechServiceEditor';

const PILL_CLASS: Record<Tone, string> = { neutral: '', ok: 'green', warning: 'amber', bad: 'red' };

interface EditorState {
  draft: SpeechProfile;
  isNew: boolean;
  openedJson: string;
}

function NoticeBox({ notice }: { notice: Notice }) {
  return (
    <div className={`message ${notice.tone}`} role="status" data-testid="asr-notice">
      <div>{notice.message}</div>
      {notice.detail !== '' && <>{' '}<div className="small pre-line">{asSentence(notice.detail)}</div></>}
    </div>
  );
}

export function CloudServiceCards() {
  const t = useTranslate();
  const [list, setList] = useState<ProfileList | null>(null);
  const latest = useRef<ProfileList | null>(null);
  const [testing, setTesting] = useState<Set<string>>(new Set());
  const [batch, setBatch] = useState<{ done: number; total: number } | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [pendingDelete, setPendingDelete] = useState<SpeechProfile | null>(null);
  const [editor, setEditor] = useState<EditorState | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    void loadSpeechProfiles()
      .then((loaded) => {
        if (!live) return;
        latest.current = loaded;
        setList(loaded);
      })
      .catch((error: unknown) => live && setNotice({ tone: 'error', message: errorText(error), detail: '' }));
    return () => {
      live = false;
      setUnsavedChanges(false);
    };
  }, []);
  useEffect(() => setUnsavedChanges(editor !== null && draftChanged(editor.draft, editor.openedJson)), [editor]);

  /** Stores the list; a refusal keeps what is shown, says why and answers false. */
  const store = async (next: ProfileList) => {
    try {
      await saveSpeechProfiles(next);
    } catch (error) {
      setNotice({ tone: 'error', message: refusalText(error), detail: '' });
      return false;
    }
    latest.current = next;
    setList(next);
    return true;
  };
  const storeChecks = async (checks: Map<string, SpeechTestResult>) => {
    const current = latest.current!;
    return store({ ...current, profiles: current.profiles.map((p) => (checks.has(p.id) ? { ...p, check: checks.get(p.id)!.check } : p)) });
  };
  const busy = saving || testing.size > 0 || batch !== null;

  const choose = async (profile: SpeechProfile) => {
    if (!latest.current || latest.current.activeId === profile.id) return;
    setNotice(null);
    if (await store({ ...latest.current, activeId: profile.id })) await refreshModeStatus();
  };

  const testOne = async (profile: SpeechProfile) => {
    if (busy) return;
    const label = platformLabel(profile.provider);
    const missing = missingCredential(profile);
    if (missing) {
      setNotice({ tone: 'warning', message: t('asr.msg.missingBeforeTest', { label, missing }), detail: '' });
      return;
    }
    setTesting(new Set([profile.id]));
    try {
      const clip = await fetchTestClip();
      const result = await testSpeechProfile(profile, clip);
      if (!(await storeChecks(new Map([[profile.id, result]])))) return;
      setNotice(singleTestNotice(profile, result, clip.audioSec));
    } catch (error) {
      setNotice({ tone: 'error', message: t('asr.msg.testCrashed', { label, message: errorText(error) }), detail: '' });
    } finally {
      setTesting(new Set());
    }
  };

  const testAll = async () => {
    if (busy || !latest.current) return;
    const all = latest.current.profiles;
    const complete = all.filter((p) => missingCredential(p) === '');
    if (complete.length === 0) {
      setNotice({ tone: 'warning', message: t('asr.msg.nothingToTest'), detail: '' });
      return;
    }
    setTesting(new Set(complete.map((p) => p.id)));
    setBatch({ done: 0, total: complete.length });
    try {
      const clip = await fetchTestClip();
      const tested = await Promise.all(
        complete.map(async (profile) => {
          const result = await testSpeechProfile(profile, clip);
          setBatch((b) => (b ? { ...b, done: b.done + 1 } : b));
          setTesting((s) => {
            const next = new Set(s);
            next.delete(profile.id);
            return next;
          });
          return { profile, result };
        }),
      );
      if (!(await storeChecks(new Map(tested.map(({ profile, result }) => [profile.id, result]))))) return;
      setNotice(batchNotice(tested, all.length - complete.length, clip.audioSec));
    } catch (error) {
      setNotice({ tone: 'error', message: t('asr.msg.batchCrashed', { message: errorText(error) }), detail: '' });
    } finally {
      setTesting(new Set());
      setBatch(null);
    }
  };

  const openEditor = (draft: SpeechProfile, isNew: boolean) => {
    setNotice(null);
    setEditor({ draft, isNew, openedJson: JSON.stringify(draft) });
  };
  const closeEditor = () => {
    if (saving) return;
    setEditor(null);
    setUnsavedChanges(false);
  };
  const save = async () => {
    if (!editor || !latest.current) return;
    // The editor says why; such an address is never stored.
    if (modelEntry(editor.draft).supportsCustomUrl && isMisleadingAddress(editor.draft.apiUrl)) return;
    setSaving(true);
    try {
      const next = savedList(latest.current, editor.draft, editor.isNew);
      if (!(await store(next))) return;
      await refreshModeStatus();
      setEditor(null);
      setUnsavedChanges(false);
      setNotice(savedNotice(editor.draft));
    } finally {
      setSaving(false);
    }
  };
  const confirmDelete = async () => {
    const profile = pendingDelete;
    setPendingDelete(null);
    if (!profile || !latest.current) return;
    setNotice(null);
    if (await store(withoutProfile(latest.current, profile.id))) await refreshModeStatus();
  };

  const countOf = (platformId: string) => list?.profiles.filter((p) => p.provider === platformId).length ?? 0;
  const titleOf = (p: SpeechProfile) => profileDisplayName(p, countOf(p.provider));

  return (
    <section className="card" data-testid="cloud-service-cards">
      <div className="page-head">
        <div>
          <div className="row">
            <h2>{t('asr.title')}</h2>
            <span className="icon-hint" title={t('asr.help')} aria-label={t('asr.helpAria')}>
              <Info size={14} />
            </span>
          </div>
          <p className="muted small">{t('asr.desc')}</p>
        </div>
        <div className="page-head-actions">
          <button type="button" className="button secondary" data-testid="asr-test-all" disabled={busy || !list || list.profiles.length === 0} onClick={() => void testAll()}>
            {batch ? t('asr.testingBatch', { done: batch.done, total: batch.total }) : t('asr.testAll')}
          </button>
          <button type="button" className="button primary" data-testid="asr-new" disabled={busy || !list} onClick={() => list && openEditor(newDraft(list.profiles), true)}>
            <Plus size={14} /> {t('common.new')}
          </button>
        </div>
      </div>
      {!list && <p className="muted">{t('asr.loading')}</p>}
      {list && list.profiles.length === 0 && <p className="muted">{t('asr.empty')}</p>}
      {list && list.profiles.length > 0 && (
        <div className="profile-grid" role="radiogroup" aria-label={t('asr.title')}>
          {list.profiles.map((profile) => {
            const active = profile.id === list.activeId;
            const pill = statusPill(profile, testing.has(profile.id));
            const title = titleOf(profile);
            const subtitle = cardSubtitle(profile);
            const platform = SPEECH_CATALOGUE.find((p) => p.id === profile.provider);
            const needsSetup = missingCredential(profile) !== '';
            return (
              <div
                key={profile.id}
                className={`card profile-card${active ? ' active' : ''}`}
                role="radio"
                aria-checked={active}
                aria-label={`${title} (${subtitle}). ${pill.label}`}
                tabIndex={0}
                data-testid="asr-card"
                data-profile-id={profile.id}
                onClick={() => void choose(profile)}
                onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && void choose(profile)}
              >
                <div className="row">
                  <strong className="ellipsis">{title}</strong>
                  {active && <span className="tag">{t('common.inUse')}</span>}
                </div>
                <div className="row">
                  <span className={`badge ${PILL_CLASS[pill.tone]}`} title={pill.hint} data-testid="asr-pill" data-tone={pill.tone}>
                    {pill.label}
                  </span>
                </div>
                <div className="muted small ellipsis">{subtitle}</div>
                {platform && (
                  <div className="muted small">
                    {platform.availability === 'global' && !platform.customEndpoint
                      ? withRegionNote(translate(`${platform.label}Blurb`), translate('asrProvider.regionGlobal'))
                      : translate(`${platform.label}Blurb`)}
                  </div>
                )}
                <div className="card-actions" style={needsSetup ? { display: 'flex' } : undefined} onClick={(e) => e.stopPropagation()}>
                  <button type="button" className="icon-button" data-testid="asr-card-test" aria-label={t('asr.testAria', { name: title })} title={t('common.test')} disabled={busy} onClick={() => void testOne(profile)}>
                    {testing.has(profile.id) ? <Loader2 size={14} className="spin" /> : <Play size={14} />}
                  </button>
                  <button type="button" className="icon-button" aria-label={t('asr.editAria', { name: title })} title={t('common.edit')} onClick={() => openEditor({ ...profile }, false)}>
                    <Pencil size={14} />
                  </button>
                  <button type="button" className="icon-button" aria-label={t('asr.deleteAria', { name: title })} title={t('common.delete')} disabled={busy} onClick={() => setPendingDelete(profile)}>
                    <Trash2 size={14} />
                  </button>
                </div>
              </div>
            );
          })}
        </div>
      )}
      {notice && <NoticeBox notice={notice} />}
      {editor && list && (
        <SpeechServiceEditor
          draft={editor.draft}
          isNew={editor.isNew}
          unchanged={!draftChanged(editor.draft, editor.openedJson)}
          saving={saving}
          profiles={list.profiles}
          onDraft={(draft) => setEditor({ ...editor, draft })}
          onSave={() => void save()}
          onClose={closeEditor}
        />
      )}
      {pendingDelete && (
        <ModalDialog title={t('asr.deleteTitle')} onClose={() => setPendingDelete(null)} width="sm" testId="asr-delete">
          <p>{t('asr.deleteBody', { name: titleOf(pendingDelete) })}</p>
          <div className="modal-buttons">
            <button type="button" className="button secondary" onClick={() => setPendingDelete(null)}>{t('common.cancel')}</button>
            <button type="button" className="button primary danger" data-testid="asr-confirm-delete" onClick={() => void confirmDelete()}>{t('common.delete')}</button>
          </div>
        </ModalDialog>
      )}
    </section>
  );
}
