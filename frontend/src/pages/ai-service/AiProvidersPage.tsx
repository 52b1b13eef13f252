// The AI providers page: one card per language model, the selected card in
// use for clean-up, the editor, tests and, in server mode, the switch that
// moves clean-up from the companion server to this client.

import { errorText } from '../../errors/errorCodes';
import { Loader2, Pencil, Play, Plus, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { getSetting, setSetting } from '../../bridge';
import { setServerAiSourceCache } from '../../cleanup/aiSwitch';
import {
  checkFromTest,
  draftIsUnsaved,
  newEditorDraft,
  deleteQuestion,
  passedDetails,
  passedText,
  profileStatusBadge,
  singleTestMessage,
  testAllMessage,
  withoutProfile,
  type EditorDraft,
  type PageMessage,
} from '../../cleanup/aiProvidersPage';
import { loadAiProfiles, newAiProfile, profilesFromEditor, profileSubtitle, profileTitle, saveAiProfiles, testAiProfile, type AiProfileState, type AiTestResult } from '../../cleanup/profiles';
import { formatLatency, isAiProfileComplete, latencyGrade, providerEntry, type AiProfile } from '../../cleanup/providers';
import { ModalDialog } from '../../components/ModalDialog';
import { PageTitle, SwitchHead } from '../../components/SettingCard';
import { useStoredValue } from '../../components/useStoredSetting';
import { translate } from '../../i18n';
import { useTranslate } from '../../i18n/useTranslate';
import '../../styles/settings-pages.css';
import { setUnsavedChanges } from '../../shell/unsavedChanges';
import { useAiEnabled, useServerCleanupMissing } from '../useAiEnabled';
import { MessageBox } from './MessageBox';
import { ProfileEditor } from './ProfileEditor';

interface EditorState {
  draft: EditorDraft;
  /** What the editor was opened with or last saved. */
  opened: EditorDraft;
  modelInput: string;
  isNew: boolean;
}

type ServerSource = 'managed' | 'custom';

/** Who cleans up in server mode; null outside it. The page's badge and the switch share it. */
function useServerSource(): { source: ServerSource | null; error: string; flip(custom: boolean): Promise<void> } {
  const setting = useStoredValue<ServerSource | null>('server.aiSource', {
    load: async () => {
      const [mode, stored] = await Promise.all([getSetting<string>('workMode', 'server'), getSetting<string>('server.aiSource', 'managed')]);
      return mode === 'server' ? (stored === 'custom' ? 'custom' : 'managed') : null;
    },
    save: (next) => setSetting('server.aiSource', next),
  });
  const source = setting.value;
  // The recorder's copy follows what the switch shows, a refused flip included.
  useEffect(() => {
    if (source) setServerAiSourceCache(source);
  }, [source]);
  const flip = async (custom: boolean) => {
    if (!source) return;
    await setting.set(custom ? 'custom' : 'managed');
  };
  return { source, error: setting.error, flip };
}

function ServerSourceCard({ source, error, flip, serverCannot }: ReturnType<typeof useServerSource> & { serverCannot: boolean }) {
  const t = useTranslate();
  if (!source) return null;
  const description = source === 'custom' ? 'ai.serverSource.descCustom' : serverCannot ? 'desktopTexts.serverNoCleanupSource' : 'ai.serverSource.descManaged';
  return (
    <section className="card" data-testid="server-source">
      <SwitchHead
        title={<h2 title={t('ai.serverSource.help')}>{t('ai.serverSource.title')}</h2>}
        label={t('ai.serverSource.title')}
        description={<p className="muted small" data-testid="server-source-desc">{t(description)}</p>}
        checked={source === 'custom'}
        onChange={(on) => void flip(on)}
        testId="server-source-switch"
      />
      {error && (
        <div className="field-error" role="alert" data-testid="server-source-error">
          {error}
        </div>
      )}
    </section>
  );
}

function inactiveReason(ai: { enabled: boolean; loaded: boolean }, source: ServerSource | null, serverCannot: boolean): string | null {
  if (ai.loaded && !ai.enabled) return 'ai.inactiveAiOff';
  if (source === 'managed') return serverCannot ? 'desktopTexts.inactiveServerNoCleanup' : 'ai.inactiveServerManaged';
  return null;
}

export function AiProvidersPage() {
  const t = useTranslate();
  const [state, setState] = useState<AiProfileState | null>(null);
  const [editor, setEditor] = useState<EditorState | null>(null);
  useEffect(() => setUnsavedChanges(editor !== null && draftIsUnsaved(editor.draft, editor.opened, editor.modelInput)), [editor]);
  useEffect(() => () => setUnsavedChanges(false), []);
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState<Set<string>>(new Set());
  const [batch, setBatch] = useState<{ done: number; total: number } | null>(null);
  const [message, setMessage] = useState<PageMessage | null>(null);
  const [pendingDelete, setPendingDelete] = useState<AiProfile | null>(null);
  const latest = useRef<AiProfileState | null>(null);
  const ai = useAiEnabled();
  const serverSource = useServerSource();
  // The server would clean up but has said it cannot: nothing cleans up until the user's own service is chosen.
  const serverCannot = useServerCleanupMissing();
  const inactive = inactiveReason(ai, serverSource.source, serverCannot);

  useEffect(() => {
    let live = true;
    void loadAiProfiles()
      .then((loaded) => {
        if (!live) return;
        latest.current = loaded;
        setState(loaded);
      })
      .catch((error: unknown) => live && setMessage({ tone: 'error', text: t('ai.err.saveFailed'), details: [errorText(error)] }));
    return () => {
      live = false;
    };
  }, [t]);

  const store = async (next: AiProfileState) => {
    await saveAiProfiles(next);
    latest.current = next;
    setState(next);
  };
  const say = (m: PageMessage) => setMessage(m);
  const choose = (id: string) =>
    void store({ ...latest.current!, activeId: id }).catch((error: unknown) => say({ tone: 'error', text: t('ai.err.saveFailed'), details: [errorText(error)] }));

  /** Stores a test's result on its card, as it comes. */
  const recordTest = async (id: string, result: AiTestResult) => {
    const current = latest.current!;
    const profiles = current.profiles.map((p) => (p.id === id ? { ...p, check: checkFromTest(result) } : p));
    await store({ ...current, profiles });
  };

  const testCard = async (profile: AiProfile) => {
    if (!isAiProfileComplete(profile)) {
      say({ tone: 'warning', text: t('ai.msg.incompleteCard', { title: profileTitle(profile, translate) }), details: [] });
      return;
    }
    setTesting((s) => new Set(s).add(profile.id));
    const result = await testAiProfile(profile);
    setTesting((s) => {
      const next = new Set(s);
      next.delete(profile.id);
      return next;
    });
    await recordTest(profile.id, result).catch(() => undefined);
    say(singleTestMessage(profile, result));
  };

  const testAll = async () => {
    const all = latest.current?.profiles ?? [];
    const complete = all.filter(isAiProfileComplete);
    if (complete.length === 0) {
      say({ tone: 'warning', text: t('ai.msg.nothingToTest'), details: [] });
      return;
    }
    setBatch({ done: 0, total: complete.length });
    setTesting(new Set(complete.map((p) => p.id)));
    const results = await Promise.all(
      complete.map(async (profile) => {
        const result = await testAiProfile(profile);
        setBatch((b) => (b ? { ...b, done: b.done + 1 } : b));
        return { profile, result };
      }),
    );
    const current = latest.current!;
    const profiles = current.profiles.map((p) => {
      const tested = results.find((r) => r.profile.id === p.id);
      return tested ? { ...p, check: checkFromTest(tested.result) } : p;
    });
    await store({ ...current, profiles }).catch((error: unknown) => say({ tone: 'error', text: t('ai.err.saveFailed'), details: [errorText(error)] }));
    setTesting(new Set());
    setBatch(null);
    say(testAllMessage(results, all.length - complete.length));
  };

  const save = async (draft: EditorDraft, modelInput: string, test: boolean) => {
    const current = latest.current;
    if (!current || !editor) return;
    const outcome = profilesFromEditor(current, draft.profile, draft.chips, modelInput, editor.isNew);
    if ('error' in outcome) {
      say({ tone: 'warning', text: t(outcome.error), details: [] });
      return;
    }
    setSaving(true);
    try {
      await store(outcome.state);
    } catch (error) {
      say({ tone: 'error', text: t('ai.err.saveFailed'), details: [errorText(error)] });
      setSaving(false);
      return;
    }
    const written = outcome.written;
    const first = written[0];
    if (written.length > 1) setEditor(null);
    else {
      const saved = { ...draft, profile: first, chips: first.model ? [first.model] : [] };
      setEditor({ draft: saved, opened: saved, modelInput: '', isNew: false });
    }
    const entry = providerEntry(first.provider);
    if (!entry.keyless && first.apiKey === '') say({ tone: 'warning', text: t('ai.msg.savedNoKey', { count: written.length }), details: [] });
    else if (first.model === '') say({ tone: 'warning', text: t('ai.msg.savedNoModel'), details: [] });
    else if (!test) say(written.length > 1 ? { tone: 'success', text: t('ai.msg.savedCount', { count: written.length }), details: written.map((p) => p.model) } : { tone: 'success', text: t('ai.msg.savedOne'), details: [] });
    if (test && first.model !== '') {
      const results: Array<{ profile: AiProfile; result: AiTestResult }> = [];
      for (const profile of written) {
        setTesting((s) => new Set(s).add(profile.id));
        const result = await testAiProfile(profile);
        results.push({ profile, result });
        await recordTest(profile.id, result).catch(() => undefined);
        setTesting((s) => {
          const next = new Set(s);
          next.delete(profile.id);
          return next;
        });
      }
      if (results.length === 1) {
        const [{ profile, result }] = results;
        if (result.ok) {
          const passed = passedText(profile.model, result.elapsedMs ?? 0);
          say({ tone: passed.ok ? 'success' : 'warning', text: t('ai.msg.savedAndTested', { result: passed.text }), details: passedDetails(profile, result) });
        } else {
          say({ tone: 'error', text: t('ai.msg.savedButFailed', { message: result.message ?? '' }), details: result.detail ? [result.detail] : [] });
        }
      } else {
        const working = results.filter((r) => r.result.ok).length;
        const failing = results.length - working;
        say({
          tone: failing === 0 ? 'success' : working === 0 ? 'error' : 'warning',
          text: t('ai.msg.savedBatch', { total: results.length, working, failing }),
          details: results.map(({ profile, result }) =>
            result.ok
              ? t('ai.msg.batchItemOk', { model: profile.model, latency: formatLatency(result.elapsedMs ?? 0), grade: t(`grade.${latencyGrade(result.elapsedMs ?? 0).grade}`) })
              : t('ai.msg.batchItemFail', { model: profile.model, message: result.message ?? '' }),
          ),
        });
      }
    }
    setSaving(false);
  };

  const confirmDelete = async () => {
    const profile = pendingDelete;
    setPendingDelete(null);
    if (!profile || !latest.current) return;
    if (editor?.draft.profile.id === profile.id) setEditor(null);
    await store(withoutProfile(latest.current, profile.id)).catch((error: unknown) => say({ tone: 'error', text: t('ai.err.saveFailed'), details: [errorText(error)] }));
    const resolved = await loadAiProfiles().catch(() => null);
    if (resolved) {
      latest.current = resolved;
      setState(resolved);
    }
  };

  const openNew = () => {
    if (!state) return;
    setMessage(null);
    const draft = newEditorDraft(state, (p) => newAiProfile(p));
    setEditor({ draft, opened: draft, modelInput: '', isNew: true });
  };
  const openEdit = (profile: AiProfile) => {
    setMessage(null);
    const draft = { profile: { ...profile }, chips: profile.model ? [profile.model] : [], keyReusedFrom: null };
    setEditor({ draft, opened: draft, modelInput: '', isNew: false });
  };

  const busy = saving || testing.size > 0 || batch !== null;
  return (
    <div className="page settings-page" data-testid="ai-service-page">
      <PageTitle title={t('nav.aiService')} subtitle={t('aiService.subtitle')} />
      <ServerSourceCard {...serverSource} serverCannot={serverCannot} />
      <div className="page-head">
        <div>
          <div className="row">
            <h2 title={t('ai.pickAdvice')}>{t('ai.title')}</h2>
            {inactive && <span className="badge" data-testid="inactive-badge">{t('ai.inactiveBadge')}</span>}
          </div>
          <p className="muted small" data-testid="ai-service-desc">{inactive ? t(inactive) : t('ai.desc')}</p>
        </div>
        <div className="page-head-actions">
          <button type="button" className="button secondary" data-testid="test-all" disabled={busy || !state || state.profiles.length === 0} onClick={() => void testAll()}>
            {batch ? t('ai.testingBatch', { done: batch.done, total: batch.total }) : t('ai.testAll')}
          </button>
          <button type="button" className="button primary" data-testid="new-profile" disabled={!state} onClick={openNew}>
            <Plus size={14} /> {t('common.new')}
          </button>
        </div>
      </div>
      {!editor && message && <MessageBox message={message} />}
      {!state && <p className="muted">{t('ai.loading')}</p>}
      {state && state.profiles.length === 0 && <p className="muted">{t('ai.empty')}</p>}
      {state && state.profiles.length > 0 && (
        <div className="profile-grid" role="radiogroup" aria-label={t('ai.title')}>
          {state.profiles.map((profile) => {
            const active = profile.id === state.activeId;
            const badge = profileStatusBadge(profile, testing.has(profile.id));
            const title = profileTitle(profile, translate);
            return (
              <div
                key={profile.id}
                className={`card profile-card${active ? ' active' : ''}${inactive ? ' faded' : ''}`}
                role="radio"
                aria-checked={active}
                tabIndex={0}
                data-testid="profile-card"
                data-profile-id={profile.id}
                onClick={() => !active && choose(profile.id)}
                onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && !active && choose(profile.id)}
              >
                <div className="row">
                  <strong>{title}</strong>
                  {/* While clean-up goes elsewhere the chosen card is only outlined: "In use" would contradict the badge above. */}
                  {active && !inactive && <span className="tag" data-testid="in-use-mark">{t('common.inUse')}</span>}
                </div>
                <div className="row">
                  <span className={`badge ${badge.color}`} title={badge.hint} aria-label={badge.spoken ?? badge.label} data-testid="status-badge">
                    {badge.label}
                  </span>
                </div>
                <div className="muted small">{profileSubtitle(profile, translate)}</div>
                <div className="card-actions" onClick={(e) => e.stopPropagation()}>
                  <button type="button" className="icon-button" aria-label={t('ai.testAria', { name: title })} title={t('common.test')} disabled={busy} onClick={() => void testCard(profile)}>
                    {testing.has(profile.id) ? <Loader2 size={14} className="spin" /> : <Play size={14} />}
                  </button>
                  <button type="button" className="icon-button" aria-label={t('ai.editAria', { name: title })} title={t('common.edit')} onClick={() => openEdit(profile)}>
                    <Pencil size={14} />
                  </button>
                  <button type="button" className="icon-button" aria-label={t('ai.deleteAria', { name: title })} title={t('common.delete')} onClick={() => setPendingDelete(profile)}>
                    <Trash2 size={14} />
                  </button>
                </div>
              </div>
            );
          })}
        </div>
      )}
      {editor && state && (
        <ProfileEditor
          draft={editor.draft}
          modelInput={editor.modelInput}
          isNew={editor.isNew}
          profiles={state.profiles}
          saving={saving}
          message={message}
          onDraft={(draft, modelInput) => {
            setMessage(null);
            setEditor({ ...editor, draft, modelInput });
          }}
          onSave={(draft, modelInput, test) => void save(draft, modelInput, test)}
          onClose={() => {
            setEditor(null);
            setMessage(null);
          }}
        />
      )}
      {pendingDelete && (
        <ModalDialog title={t('ai.deleteTitle')} onClose={() => setPendingDelete(null)} width="sm" testId="delete-profile">
          <p>
            {deleteQuestion(profileTitle(pendingDelete, translate), profileSubtitle(pendingDelete, translate))}
          </p>
          <div className="modal-buttons">
            <button type="button" className="button secondary" onClick={() => setPendingDelete(null)}>
              {t('common.cancel')}
            </button>
            <button type="button" className="button primary danger" data-testid="confirm-delete" onClick={() => void confirmDelete()}>
              {t('common.delete')}
            </button>
          </div>
        </ModalDialog>
      )}
    </div>
  );
}
