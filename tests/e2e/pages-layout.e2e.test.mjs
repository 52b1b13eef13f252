// Every page of the main window in both languages and both themes at the
// window's real sizes (its default and its minimum), each in the states that
// draw the most: Home with a notice and its feedback form refused and sent,
// the hotwords with categories on and off, their capability table and the
// text rules, the clean-up instructions with a rule and a preset being
// written, the language-model cards and their editor, About after an update
// check, the diagnostics with a report being put together, every step of the
// onboarding, a model downloading beside the selected one, the download
// guide, the speech-service cards hovered and their editor on the Doubao
// legacy console and on a service's own endpoint, its delete dialog, the
// backup card after an export, the WebDAV settings and its list of backups
// on a real server, the history with a row open and its correction dialog.
// For each: no text cut or spilling out sideways, no word or number and
// its unit broken over two lines, no placeholder wider than its field, no
// space after full-width punctuation, no control outside its
// card, dialog or the window or clipped away, no control or mark drawn over
// another, a dialog's form in one column, no colour that the browser throws
// away (a var() whose value is not a colour computes to nothing), every
// visible text at least 4.5:1 against what is behind it (3:1 for large
// text), every field filled and outlined as the theme's fields are, its
// outline 3:1 against what is around it and its placeholder 4.5:1, and every
// switch's track telling on from off by colour, its outline 3:1 against what
// is around it.
// Screenshots go to $VOKRA_SCREENSHOTS when it is set, for a person to look at.

import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { callOk, pageErrors, startSimSession } from './harness.mjs';
import { pageFaults, settled } from './pageFaults.mjs';
import { startApacheDav } from './webdavServer.mjs';

const SIZES = [
  [800, 600],
  [1120, 768],
];
const LOCAL_MODEL = 'sensevoice-small-gguf';
const DOWNLOADING_MODEL = 'funasr-nano-2512-gguf';
// A service with its own endpoint, whose editor shows the address field.
const ENDPOINT_PROFILE = { id: 'own', provider: 'openai_compat', model: 'my-whisper', apiUrl: 'http://127.0.0.1:8000/v1/audio/transcriptions', apiKey: 'k' };
const ENDPOINT_CARD = { hash: '#/voice-engine', ready: '[data-testid=asr-card]', mode: 'cloud_api', profiles: [ENDPOINT_PROFILE] };
// Language-model cards: the one in use answered quickly, the other refused at its last test.
const AI_PROFILES = [
  { id: 'ds', provider: 'deepseek', apiUrl: 'https://api.deepseek.com', apiKey: 'sk-a', model: 'deepseek-v4-flash', check: { ok: true, at: Date.now(), latencyMs: 820 } },
  { id: 'gq', provider: 'groq', apiUrl: 'https://api.groq.com/openai/v1', apiKey: 'gsk_b', model: 'llama-3.3-70b-versatile', check: { ok: false, at: Date.now() - 3_600_000, reason: 'HTTP 401' } },
  // Its key lacks the provider's prefix: the editor warns, naming "千问（百炼）".
  { id: 'qw', provider: 'qwen', apiUrl: 'https://dashscope.aliyuncs.com/compatible-mode', apiKey: 'abc', model: 'qwen-plus' },
];
// The companion server's address the pages use when none is stored; the
// sweep answers its notice and feedback in the browser.
const COMPANION = 'http://127.0.0.1:8787';
const NOTICE = {
  id: 'sweep-notice', level: 'warning', dismissible: true, linkUrl: 'https://example.com/notes', linkLabel: 'Read the notes',
  title: 'Scheduled maintenance on Saturday', body: 'Server mode may be unavailable for up to an hour; cloud and local modes keep working.',
  translations: { 'zh-CN': { title: '周六例行维护', body: '服务器模式可能最多中断一小时，云端和本地模式不受影响。', linkLabel: '查看说明' } },
};
const PNG = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(64, 1)]);
const ONBOARDING_STEPS = ['welcome', 'features', 'hotkey', 'try', 'done'];
const DAV_USER = 'sweep';
const DAV_PASSWORD = 'sweep-pass';
let dav;

/** A fault when a dialog on the page is not `width` wide. */
async function dialogWidth(main, testId, width) {
  const drawn = Math.round((await main.getByTestId(testId).boundingBox()).width);
  return drawn === width ? [] : [`${testId} is ${drawn} px wide, not ${width}`];
}

/** Presses the service card's action button `n` (test, edit, delete), shown while it is hovered. */
async function cardAction(main, n) {
  const card = main.getByTestId('asr-card').first();
  await card.hover();
  await card.locator('.card-actions button').nth(n).click();
}

/**
 * Each view: its name, route, the elements that show it is drawn, the work
 * mode, settings stored before it opens (or a function answering them), its
 * history (`some` records, those and an hour-long take: `long`, or `none`), what to do once it is drawn (`then`, or
 * `stages`: each a name and a step after which the page is measured again),
 * what to do at each window size before it is measured (`each`, answering
 * faults of its own, if any), and window
 * sizes beyond the usual ones (`sizes`).
 */
const VIEWS = [
  {
    view: 'history',
    hash: '#/history',
    ready: '[data-testid=history-row]',
    records: 'some',
    then: (main) => main.locator('[data-id="long"]').getByTestId('expand').click(),
    // The row's actions show while it is hovered.
    each: (main) => main.locator('[data-id="long"]').hover(),
  },
  {
    view: 'history-correction',
    hash: '#/history',
    ready: '[data-id="spoken"] [data-testid=expand]',
    records: 'some',
    async then(main) {
      await main.locator('[data-id="spoken"] [data-testid=expand]').click();
      await main.locator('[data-id="spoken"] [data-testid=fix-transcription]').click();
      await main.getByTestId('correction-text').waitFor({ timeout: 10000 });
    },
    each: (main) => dialogWidth(main, 'correction-dialog', 620),
  },
  { view: 'history-empty', hash: '#/history', ready: '[data-testid=history-page]', records: 'none' },
  { view: 'voice-engine', hash: '#/voice-engine', ready: '[data-testid=server-address-card]', mode: 'server' },
  {
    view: 'voice-engine-local',
    hash: '#/voice-engine',
    ready: '[data-testid=local-model-card] .model-row',
    mode: 'local',
    async then(main) {
      await main.evaluate(
        ([id]) =>
          window.__VOKRA__.emitTo('main', 'model-download-progress', {
            model_id: id, file_name: 'Fun-ASR-Nano-2512-Q8_0.gguf', downloaded_bytes: 300 * 1024 * 1024,
            total_bytes: 800 * 1024 * 1024, percent: 37.5, file_index: 1, file_count: 2, status: 'downloading', error: '',
          }),
        [DOWNLOADING_MODEL],
      );
      await main.getByTestId('model-progress').waitFor({ timeout: 10000 });
    },
  },
  {
    view: 'voice-engine-guide',
    hash: '#/voice-engine',
    ready: '[data-testid=manual-guide-link]',
    mode: 'local',
    async then(main) {
      await main.getByTestId('manual-guide-link').click();
      await main.getByTestId('manual-download-guide').waitFor({ timeout: 10000 });
    },
  },
  {
    view: 'voice-engine-editor',
    hash: '#/voice-engine',
    ready: '[data-testid=asr-new]:not([disabled])',
    mode: 'cloud_api',
    async then(main) {
      await main.getByTestId('asr-new').click();
      const editor = main.getByTestId('speech-editor');
      await editor.waitFor({ timeout: 10000 });
      await main.getByTestId('asr-provider').selectOption('doubao');
      await editor.locator('.segmented [role=radio]').nth(1).click();
      await editor.locator('#asr-app-id').waitFor({ timeout: 10000 });
    },
  },
  {
    ...ENDPOINT_CARD,
    view: 'voice-engine-editor-endpoint',
    async then(main) {
      await cardAction(main, 1);
      await main.getByTestId('asr-url').waitFor({ timeout: 10000 });
    },
  },
  {
    ...ENDPOINT_CARD,
    view: 'voice-engine-cards',
    // The card in use, hovered, shows its actions beside its mark; wide
    // windows draw the cards widest.
    sizes: [[1280, 800]],
    each: (main) => main.getByTestId('asr-card').first().hover(),
  },
  {
    ...ENDPOINT_CARD,
    view: 'voice-engine-delete',
    async then(main) {
      await cardAction(main, 2);
      await main.getByTestId('asr-delete').waitFor({ timeout: 10000 });
    },
    async each(main) {
      assert.equal(Math.round((await main.getByTestId('asr-delete').boundingBox()).width), 420, 'the delete dialog is the narrow one');
    },
  },
  { view: 'settings-general', hash: '#/settings', ready: '[data-testid=mic-select]' },
  {
    view: 'settings-backup-exported',
    hash: '#/settings',
    ready: '[data-testid=config-export]',
    async then(main) {
      await main.getByTestId('config-export').click();
      await main.getByTestId('config-export-selected').click();
      await main.getByTestId('config-export-confirm').click();
      await main.getByTestId('saved-to').first().waitFor({ timeout: 10000 });
    },
    async each(main) {
      await main.getByTestId('backup-card').scrollIntoViewIfNeeded();
      // The long path gives way; its short label is never broken over two lines.
      const labelLines = await main.getByTestId('saved-to').first().locator('.muted').evaluate((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      });
      assert.equal(labelLines, 1, 'the "Saved to" label stays on one line');
    },
  },
  {
    view: 'settings-webdav',
    hash: '#/settings',
    ready: '[data-testid=webdav-setup]',
    store: { 'webdav.url': '', 'webdav.username': '', 'webdav.password': '' },
    async then(main) {
      await main.getByTestId('webdav-setup').click();
      await main.getByTestId('webdav-settings-dialog').waitFor({ timeout: 10000 });
      // Blank, so the address shows its placeholder.
      await main.getByTestId('webdav-url').fill('');
    },
  },
  {
    view: 'settings-webdav-restore',
    hash: '#/settings',
    ready: '[data-testid=webdav-restore]:not([disabled])',
    store: () => ({ 'webdav.url': `${dav.url}/vokra`, 'webdav.username': DAV_USER, 'webdav.password': DAV_PASSWORD }),
    async then(main) {
      await main.getByTestId('webdav-restore').click();
      await main.getByTestId('webdav-restore-list').locator('li').first().waitFor({ timeout: 15000 });
    },
    each: (main) => dialogWidth(main, 'webdav-restore-list', 460),
  },
  { view: 'settings-appearance', hash: '#/settings', ready: '[data-testid=overlay-preview]', section: 'appearance' },
  // An hour-long take beside the short ones: figures of several words ("1 h
  // 2 min", "390 chars/min") in the narrowest tiles.
  { view: 'settings-usage', hash: '#/settings', ready: '[data-testid=usage-hours]', section: 'usage', records: 'long' },
  { view: 'settings-diagnostics', hash: '#/settings', ready: '[data-testid=status-ai]', section: 'diagnostics' },
  {
    view: 'home',
    hash: '#/',
    ready: ['[data-testid=feedback-transcript]', '[data-testid=notice-banner]'],
    mode: 'server',
    // With the hour-long take the figures are at their widest ("390 chars/min").
    records: 'long',
    async each(main) {
      const faults = [];
      const sidebar = Math.round((await main.locator('.sidebar').boundingBox()).width);
      if (sidebar !== 192) faults.push(`the sidebar is ${sidebar} px wide, not 192`);
      // The notice follows the title and the line under it.
      const subtitle = await main.locator('.home-page > .page-title + p').boundingBox();
      const notice = await main.getByTestId('notice-banner').boundingBox();
      if (!subtitle || notice.y < subtitle.y + subtitle.height) faults.push(`the notice (at ${notice.y}) is not under the subtitle`);
      return faults;
    },
    stages: [
      [
        'refused',
        async (main) => {
          await main.locator('.feedback-text').fill('x');
          await main.locator('.feedback-text').press('Enter');
          await main.getByTestId('feedback-error').waitFor({ timeout: 10000 });
        },
      ],
      [
        'sent',
        async (main) => {
          await main.locator('.feedback-text').fill('The overlay covers my editor sometimes.');
          await main.getByTestId('feedback-send').click();
          await main.getByTestId('feedback-sent').waitFor({ timeout: 10000 });
        },
      ],
    ],
  },
  {
    view: 'hotwords',
    hash: '#/hotwords',
    ready: ['[data-testid=delivery-note]', '.card.dashed'],
    mode: 'server',
    stages: [
      ['categories', null],
      [
        'table',
        async (main) => {
          await main.getByTestId('delivery-note').locator('.chip-button').click();
          await main.locator('[data-testid=capability-table] :is(.capability-table, [data-testid=capability-unavailable])').waitFor({ timeout: 10000 });
        },
      ],
      [
        'text',
        async (main) => {
          await main.keyboard.press('Escape');
          await main.getByTestId('capability-table').waitFor({ state: 'detached', timeout: 10000 });
          await main.getByRole('tab').nth(1).click();
          await main.getByTestId('text-replacements').locator('.card-head .button').click();
          await main.getByTestId('replacement-bulk').waitFor({ timeout: 10000 });
        },
      ],
    ],
  },
  {
    view: 'ai-instructions',
    hash: '#/ai-instructions',
    ready: ['[data-testid=preset-row]', '[data-testid=selection-model-picker]'],
    store: { contextAwareWritingEnabled: true },
    stages: [
      [
        'editing',
        async (main) => {
          await main.getByTestId('new-rule').click();
          await main.getByTestId('new-rule-form').waitFor({ timeout: 10000 });
          await main.getByTestId('edit-preset').first().click();
          await main.getByTestId('preset-editor').waitFor({ timeout: 10000 });
        },
      ],
      [
        'prompt',
        async (main) => {
          await main.getByTestId('context-card').locator('.chip-button').click();
          await main.getByTestId('selection-prompt').locator('textarea').waitFor({ timeout: 10000 });
        },
      ],
    ],
  },
  // With AI cleanup off the minimum length is empty and shows its placeholder.
  { view: 'ai-instructions-off', hash: '#/ai-instructions', ready: '[data-testid=min-duration][disabled]', store: { aiEnabled: false } },
  // The server cleans up with its own model, so the cards are not in use.
  {
    view: 'ai-service-not-in-use',
    hash: '#/ai-service',
    ready: ['[data-testid=profile-card].faded', '[data-testid=inactive-badge]'],
    mode: 'server',
    store: { 'server.aiSource': 'managed', 'cloudAi.profiles': AI_PROFILES, 'cloudAi.activeProfileId': 'ds', 'cloudAi.profilesMigrated': true },
  },
  {
    view: 'ai-service',
    hash: '#/ai-service',
    ready: ['[data-testid=profile-card]', '[data-testid=server-source]'],
    mode: 'server',
    store: { 'server.aiSource': 'custom', 'cloudAi.profiles': AI_PROFILES, 'cloudAi.activeProfileId': 'ds', 'cloudAi.profilesMigrated': true },
    stages: [
      ['cards', null],
      [
        'editor',
        async (main) => {
          const card = main.getByTestId('profile-card').first();
          await card.hover();
          await card.locator('.card-actions button').nth(1).click();
          await main.getByTestId('profile-editor').waitFor({ timeout: 10000 });
        },
      ],
      [
        'key-warning',
        async (main) => {
          await main.keyboard.press('Escape');
          await main.getByTestId('profile-editor').waitFor({ state: 'detached', timeout: 10000 });
          const card = main.getByTestId('profile-card').nth(2);
          await card.hover();
          await card.locator('.card-actions button').nth(1).click();
          await main.getByTestId('key-warning').waitFor({ timeout: 10000 });
        },
      ],
    ],
  },
  {
    view: 'about',
    hash: '#/about',
    ready: '[data-testid=update-check]:not([disabled])',
    async then(main) {
      await main.getByTestId('update-check').click();
      await main.locator('[data-testid=update-check]:not([disabled])').waitFor({ timeout: 15000 });
      await main.locator('[data-testid=update-error], [data-testid=update-status]').first().waitFor({ timeout: 10000 });
    },
  },
  {
    view: 'diagnostics',
    hash: '#/diagnostics',
    ready: ['[data-testid=report-summary]', '[data-testid=status-ai]'],
    async then(main) {
      await main.getByTestId('log-filter-all').click();
      // "Something else" keeps the options open and asks for a description.
      await main.getByTestId('issue-other').click();
      await main.getByTestId('report-description').fill('The overlay stays on screen after I stop.');
      await main.getByTestId('report-file').setInputFiles([{ name: 'screen.png', mimeType: 'image/png', buffer: PNG }]);
      await main.getByTestId('report-shot').waitFor({ timeout: 10000 });
      await main.locator('.report-contents > summary').click();
      await main.locator('.report-facts').waitFor({ timeout: 10000 });
    },
  },
  {
    view: 'onboarding',
    hash: '#/',
    ready: '[data-testid=onboarding]',
    mode: 'server',
    store: { onboardingVersion: '' },
    stages: ONBOARDING_STEPS.map((step, i) => [
      step,
      i === 0
        ? null
        : async (main) => {
            await main.getByTestId('onboarding-next').click();
            await main.locator(`[data-testid=onboarding][data-current-step=${step}]`).waitFor({ timeout: 10000 });
            if (step === 'try') await main.locator('[data-testid=health]:not([data-health=checking])').waitFor({ timeout: 15000 });
          },
    ]),
  },
];

describe('page layout in both languages and themes', () => {
  let session;
  let main;
  const ok = (cmd, args) => callOk(main, cmd, args);

  before(async () => {
    dav = await startApacheDav({ user: DAV_USER, password: DAV_PASSWORD });
    // Two backups already there, for the list.
    const folder = path.join(dav.folder, 'vokra');
    await mkdir(folder, { recursive: true });
    for (const stamp of ['2026-03-01_09-15-00', '2026-03-08_09-15-00']) await writeFile(path.join(folder, `vokra-backup-${stamp}.zip`), PNG);
    session = await startSimSession({ env: { VOKRA_WEBDAV_EXTRA_CA: dav.ca } });
    main = session.main;
    await ok('store_set', { key: 'localAsr.modelId', value: LOCAL_MODEL });
    // Hotword categories, one switched off, and replacement rules, one off.
    await ok('store_set', {
      key: 'customHotwordThemes',
      value: [
        { id: 'theme_products', name: 'Product names', words: ['Kubernetes', 'PostgreSQL', 'Grafana'] },
        { id: 'theme_people', name: 'Colleagues', words: ['Zhang Wei', 'Li Na'] },
      ],
    });
    await ok('store_set', { key: 'customThemeActive', value: { theme_products: true, theme_people: false } });
    await ok('store_set', {
      key: 'textReplacements',
      value: [
        { id: 'r1', from: 'Cloud Code', to: 'Claude Code', enabled: true },
        { id: 'r2', from: 'um', to: '', enabled: false },
      ],
    });
    // The companion server's health, notice and feedback, answered in the
    // browser: whatever else listens at its address on this machine (a
    // server without clean-up) must not change what the pages draw.
    await main.route(`${COMPANION}/{healthz,api/notice,api/feedback}`, (route) => {
      const cors = { 'access-control-allow-origin': '*', 'access-control-allow-headers': 'content-type', 'access-control-allow-methods': 'GET, POST' };
      if (route.request().method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
      const url = route.request().url();
      const body = url.endsWith('/notice') ? NOTICE : url.endsWith('/healthz') ? { asr: true, llm: true } : { ok: true };
      return route.fulfill({ status: 200, headers: cors, contentType: 'application/json', body: JSON.stringify(body) });
    });
    // ... and its dictation socket opens, as a companion's does.
    await main.routeWebSocket(`${COMPANION.replace(/^http/, 'ws')}/ws/transcribe`, () => undefined);
  });
  after(async () => {
    await session?.stop();
    await dav?.stop();
  });

  it('fits, shows its colours and reads well at 800 × 600 and 1120 × 768', async () => {
    const shots = process.env.VOKRA_SCREENSHOTS;
    if (shots) await mkdir(shots, { recursive: true });
    const faults = [];
    for (const language of ['en', 'zh-CN']) {
      // The warm theme's colours read the same in either language.
      for (const theme of language === 'en' ? ['light', 'dark', 'claude'] : ['light', 'dark']) {
        await ok('store_set', { key: 'ui.language', value: language });
        await ok('store_set', { key: 'theme', value: theme });
        for (const { view, hash, ready, mode, section, profiles, records, store, then, each, sizes = [], stages = [['', then]] } of VIEWS) {
          if (mode) await ok('store_set', { key: 'workMode', value: mode });
          await ok('store_set', { key: 'cloudAsr.profiles', value: profiles ?? [] });
          for (const [key, value] of Object.entries({ onboardingVersion: '0.2.5', aiEnabled: true, ...(typeof store === 'function' ? store() : store) })) await ok('store_set', { key, value });
          if (records) {
            for (const r of await ok('history_list', { query: {} })) await ok('history_delete', { id: r.id });
          }
          if (records === 'long') await ok('history_add', { record: { id: 'lecture', timestamp: Date.now() - 7_200_000, llmText: 'A lecture.', charCount: 24_300, durationSec: 3725, workMode: 'local' } });
          if (records === 'some' || records === 'long') {
            const now = Date.now();
            const add = (record) => ok('history_add', { record: { timestamp: now, ...record } });
            await add({ id: 'empty', timestamp: now - 86_400_000, isEmpty: true, charCount: 0, failReasonCode: 'no_transcript', workMode: 'server' });
            await add({
              id: 'long', llmText: `${'A rather long dictated sentence that wraps. '.repeat(6)}\n\nSecond paragraph`, asrText: 'raw words here',
              workMode: 'cloud_api', asrProvider: 'qwen_omni_35_plus', aiProvider: 'deepseek', aiModel: 'deepseek-chat', llmMs: 420, asrMs: 900,
              durationSec: 12.3, audioFilePath: '/nowhere/a.wav', manualEditedAt: now, favorite: true,
            });
            // Made with the companion server, so it offers a correction.
            await add({
              id: 'spoken', timestamp: now - 60_000, asrText: 'meet the team at three', llmText: 'Meet the team at 3.', workMode: 'server',
              durationSec: 2.4, audioFilePath: '/nowhere/b.wav',
            });
          }
          // Opened at the smaller size; each state is then measured at both.
          // The pages are laid out by their stylesheets alone (no script
          // measures the window), so a resized page is laid out as one
          // opened at that size.
          await main.setViewportSize({ width: SIZES[0][0], height: SIZES[0][1] });
          await main.evaluate((h) => (window.location.hash = h), hash);
          await main.reload();
          await main.waitForFunction(() => window.__VOKRA__ !== undefined);
          if (section) await main.getByTestId(`section-${section}`).click();
          for (const selector of [ready].flat()) await main.locator(selector).first().waitFor({ timeout: 10000 });
          for (const [stage, step] of stages) {
            if (step) await step(main);
            for (const [width, height] of [...SIZES, ...sizes]) {
              await main.setViewportSize({ width, height });
              const own = (each && (await each(main))) || [];
              await settled(main);
              const name = stage ? `${view}-${stage}` : view;
              for (const fault of [...own, ...(await main.evaluate(pageFaults))]) faults.push(`${name} ${language} ${theme} ${width}x${height}: ${fault}`);
              if (shots) await main.screenshot({ path: path.join(shots, `${name}-${language}-${theme}-${width}x${height}.png`) });
            }
          }
        }
      }
    }
    assert.deepEqual(faults, []);
    assert.deepEqual(pageErrors(main).filter((e) => !/Failed to load resource/.test(e)), []);
  });
});
