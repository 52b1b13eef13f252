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

/** Everything wrong with the drawn page, one line per fault. Runs in the page. */
function pageFaults() {
  const faults = [];
  const width = document.documentElement.clientWidth;
  const name = (el) => `${el.tagName.toLowerCase()}.${String(el.className).trim().replace(/\s+/g, '.')} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 40)}"`;
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && style.visibility !== 'hidden' && style.display !== 'none';
  };

  // Text cut off in its own box, or reaching past the page's right edge.
  for (const el of document.querySelectorAll('button, .badge, .tag, .field-label, .card-title, .page-title, label, .segmented, .history-day-label')) {
    if (!shown(el)) continue;
    const r = el.getBoundingClientRect();
    if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'auto') faults.push(`cut: ${name(el)}`);
    if (r.right > width + 1) faults.push(`past the edge: ${name(el)} (${Math.round(r.right)} > ${width})`);
  }
  if (document.documentElement.scrollWidth > width + 1) faults.push(`page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);

  // Words broken inside themselves: a word, or a number and the unit after
  // it, whose letters land on two lines ("5 chars/mi|n", "6 分钟 0|秒"),
  // and text that runs out of the card or tile that holds it. Chinese
  // wraps between any two characters, so only its units are held whole;
  // long tokens (addresses, paths) may give way.
  const units = '(?:字/分钟|小时|分钟|秒|分|字|次|条|天|(?:chars/min|chars|takes|min|ms|s|h|KB|MB|GB)(?![A-Za-z])|%)';
  // A break after a hyphen is the language's own; one inside a word is not.
  const token = new RegExp(`\\d[\\d.,:]*[ \\u00a0]?${units}|[A-Za-z0-9][A-Za-z0-9'’.,:%/+]*`, 'g');
  const lines = (rects) => {
    const tops = [];
    for (const r of rects) if (r.width > 0 && !tops.some((t) => Math.abs(t - r.top) < r.height / 2)) tops.push(r.top);
    return tops.length;
  };
  const textWalker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = textWalker.nextNode(); node; node = textWalker.nextNode()) {
    const el = node.parentElement;
    if (!el || !shown(el) || el.closest('pre, textarea, code, script, style, option, .modal-closing')) continue;
    // A figure's tile holds its text inside its padding; elsewhere inside the border.
    const box = el.closest('.usage-figure, .stat-card, .card, .modal-panel, .onboarding-card');
    let edge = box?.getBoundingClientRect();
    if (box?.matches('.usage-figure, .stat-card')) {
      const b = getComputedStyle(box);
      const inset = (side) => parseFloat(b[`padding${side}`]) + parseFloat(b[`border${side}Width`]);
      edge = { left: edge.left + inset('Left'), right: edge.right - inset('Right') };
    }
    // Text a box inside it clips or scrolls (a path cut with an ellipsis) does not run out.
    for (let a = el; edge && a && a !== box; a = a.parentElement) if (getComputedStyle(a).overflowX !== 'visible') edge = undefined;
    for (const m of node.data.matchAll(token)) {
      if (m[0].length > 24) continue;
      const range = document.createRange();
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      const rects = [...range.getClientRects()];
      if (lines(rects) > 1) faults.push(`word broken: "${m[0]}" in ${name(el)}`);
      else if (edge && rects.some((r) => r.width > 0 && (r.right > edge.right + 1 || r.left < edge.left - 1))) faults.push(`runs out of its box: "${m[0]}" in ${name(el)}`);
    }
  }

  // Full-width punctuation carries its own spacing: a space after it ("千问（百炼） 的密钥") is a fault of the text.
  const spacedPunctuation = /[\u3001-\u3011\u3014-\u301f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65][ \u00a0]+\S/;
  const punctuationWalker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = punctuationWalker.nextNode(); node; node = punctuationWalker.nextNode()) {
    const el = node.parentElement;
    if (el && shown(el) && !el.closest('pre, textarea, script, style') && spacedPunctuation.test(node.data)) faults.push(`space after full-width punctuation: "${node.data.trim().slice(0, 40)}" in ${name(el)}`);
  }

  // A placeholder wider than its field's content box is cut ("0 = no mir").
  const ruler = document.createElement('canvas').getContext('2d');
  for (const el of document.querySelectorAll('input')) {
    if (!shown(el) || !el.placeholder || el.value !== '' || el.matches('[type=checkbox], [type=radio], [type=range], [type=color], [type=file], [type=hidden]')) continue;
    const style = getComputedStyle(el, '::placeholder');
    ruler.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const own = getComputedStyle(el);
    const room = el.clientWidth - parseFloat(own.paddingLeft) - parseFloat(own.paddingRight);
    const needed = ruler.measureText(el.placeholder).width;
    if (needed > room + 1) faults.push(`placeholder cut: ${name(el)} "${el.placeholder}" (${Math.round(needed)} px in ${Math.round(room)})`);
  }

  // A dialog's form is one column: every label, field and note starts at
  // its left edge, and a field on its own is as wide as the form.
  for (const form of document.querySelectorAll('.form-stack')) {
    if (!shown(form)) continue;
    const f = form.getBoundingClientRect();
    for (const el of form.children) {
      if (!shown(el)) continue;
      const r = el.getBoundingClientRect();
      if (Math.abs(r.left - f.left) > 1) faults.push(`beside another field: ${name(el)} (at ${Math.round(r.left)}, the form at ${Math.round(f.left)})`);
      else if (el.matches('input, select, textarea') && r.width < f.width - 1) faults.push(`narrower than its form: ${name(el)} (${Math.round(r.width)} of ${Math.round(f.width)})`);
    }
  }

  // Controls outside their card, dialog or the window, squashed, or clipped
  // by a box that hides what overflows it.
  for (const el of document.querySelectorAll('button, input, select, textarea, .segmented')) {
    if (!shown(el) || getComputedStyle(el).opacity === '0') continue;
    const r = el.getBoundingClientRect();
    if (r.left < -1 || r.right > width + 1) faults.push(`outside the window: ${name(el)}`);
    const box = el.closest('.modal-panel, .card, .onboarding-card');
    if (box) {
      const b = box.getBoundingClientRect();
      if (r.left < b.left - 1 || r.right > b.right + 1)
        faults.push(`outside its ${box.classList.contains('card') ? 'card' : 'dialog'}: ${name(el)} (${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(b.left)}..${Math.round(b.right)})`);
    }
    if ((el.matches('button, select, .segmented') && r.height < 12) || r.width < 8) faults.push(`squashed: ${name(el)} (${Math.round(r.width)}×${Math.round(r.height)})`);
    // A box that scrolls on an axis lets the user reach what it holds, so
    // boxes further out cannot clip it away on that axis.
    let reachX = false;
    let reachY = false;
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      const b = a.getBoundingClientRect();
      const hides = (v) => v === 'hidden' || v === 'clip';
      if ((!reachX && hides(s.overflowX) && (r.left < b.left - 1 || r.right > b.right + 1)) || (!reachY && hides(s.overflowY) && (r.top < b.top - 1 || r.bottom > b.bottom + 1))) {
        faults.push(`clipped: ${name(el)} by ${name(a)}`);
        break;
      }
      const scrolls = (v) => v === 'auto' || v === 'scroll';
      reachX ||= scrolls(s.overflowX);
      reachY ||= scrolls(s.overflowY);
    }
  }

  // Declarations that the browser throws away once their var()s are put in:
  // a custom property holding bare HSL numbers is no colour, so a border or
  // background written as var(--x) computes to nothing.
  const substitute = (value, style) => {
    let out = value;
    for (let guard = 0; guard < 50; guard++) {
      const i = out.indexOf('var(');
      if (i < 0) return out;
      let depth = 0;
      let comma = -1;
      let j = i + 3;
      for (; j < out.length; j++) {
        if (out[j] === '(') depth++;
        else if (out[j] === ')' && --depth === 0) break;
        else if (out[j] === ',' && depth === 1 && comma < 0) comma = j;
      }
      const prop = out.slice(i + 4, comma < 0 ? j : comma).trim();
      let v = style.getPropertyValue(prop).trim();
      if (v === '') {
        if (comma < 0) return null;
        v = out.slice(comma + 1, j).trim();
      }
      out = out.slice(0, i) + v + out.slice(j + 1);
    }
    return out;
  };
  const declarations = (cssText) => {
    const out = [];
    let depth = 0;
    let from = 0;
    for (let i = 0; i <= cssText.length; i++) {
      const c = cssText[i];
      if (c === '(') depth++;
      else if (c === ')') depth--;
      else if ((c === ';' || i === cssText.length) && depth === 0) {
        const text = cssText.slice(from, i).trim();
        from = i + 1;
        const colon = text.indexOf(':');
        if (colon > 0) out.push([text.slice(0, colon).trim(), text.slice(colon + 1).replace(/!important\s*$/, '').trim()]);
      }
    }
    return out;
  };
  const rules = [];
  const walk = (list) => {
    for (const rule of list) {
      if (rule instanceof CSSStyleRule) rules.push(rule);
      else if (rule.cssRules) walk(rule.cssRules);
    }
  };
  for (const sheet of document.styleSheets) walk(sheet.cssRules);
  const seen = new Set();
  const checkDeclarations = (where, cssText, el) => {
    const style = getComputedStyle(el);
    for (const [prop, value] of declarations(cssText)) {
      if (prop.startsWith('--') || !value.includes('var(')) continue;
      const put = substitute(value, style);
      if (put === null || CSS.supports(prop, put)) continue;
      const line = `thrown away: ${where} { ${prop}: ${value} } is "${put}"`;
      if (!seen.has(line)) faults.push(line);
      seen.add(line);
    }
  };
  for (const rule of rules) {
    let el = null;
    try {
      el = document.querySelector(rule.selectorText.replace(/::?(before|after|placeholder|selection|-webkit-[\w-]+)/g, ''));
    } catch {
      // A selector this browser cannot query: its rule is checked at the root.
    }
    checkDeclarations(rule.selectorText, rule.style.cssText, el ?? document.documentElement);
  }
  for (const el of document.querySelectorAll('[style*="var("]')) checkDeclarations(name(el), el.getAttribute('style'), el);

  // Contrast of every visible text against what is drawn behind it.
  const rgba = (text) => {
    const m = /rgba?\(([^)]+)\)/.exec(text);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const luminance = ([r, g, b]) => {
    const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const contrast = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const rgb = (c) => `rgb(${c.slice(0, 3).map(Math.round).join(', ')})`;
  // What stands out of the surface around a control: its border where it
  // has one, else its fill.
  const outline = (style, back) => {
    const fill = over(rgba(style.backgroundColor) ?? [0, 0, 0, 0], back);
    const width = parseFloat(style.borderTopWidth);
    const border = width >= 1 && style.borderTopStyle !== 'none' ? over(rgba(style.borderTopColor) ?? [0, 0, 0, 0], back) : fill;
    return Math.max(contrast(border, back), contrast(fill, back));
  };
  const behind = (el) => {
    const layers = [];
    for (let a = el; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.backgroundImage !== 'none') return null;
      const c = rgba(s.backgroundColor);
      if (c && c[3] > 0) layers.push(c);
      if (c && c[3] >= 1) break;
    }
    return layers.reduceRight((under, top) => over(top, under), [255, 255, 255, 1]);
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const checked = new Set();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || checked.has(el) || node.textContent.trim() === '') continue;
    checked.add(el);
    // Disabled controls and the dashed placeholders for new items are not held to it;
    // cards not in use are: their text is still read.
    if (!shown(el) || el.closest('option, script, style, svg, [disabled], [aria-disabled=true], .modal-closing, .card.dashed')) continue;
    const style = getComputedStyle(el);
    let alpha = 1;
    for (let a = el; a; a = a.parentElement) alpha *= Number(getComputedStyle(a).opacity);
    if (alpha < 0.05) continue;
    const back = behind(el);
    const fore = rgba(style.color);
    if (!back || !fore) continue;
    const text = over([fore[0], fore[1], fore[2], fore[3] * alpha], back);
    const ratio = contrast(text, back);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    if (ratio < (large ? 3 : 4.5)) faults.push(`contrast ${ratio.toFixed(2)}:1: ${name(el)} (${style.color} on rgb(${back.slice(0, 3).map(Math.round).join(', ')}))`);
  }

  // A switch tells on from off by its track's colour, not by where its thumb
  // sits: the on and off tracks, each over what is behind the switch, stand
  // 3:1 apart, as a control's state must against what is next to it. The
  // switch's own colours are compared; a card drawn faded fades both alike.
  for (const el of document.querySelectorAll('.switch')) {
    if (!shown(el) || el.disabled) continue;
    const back = behind(el.parentElement);
    if (!back) continue;
    const was = el.classList.contains('on');
    const transition = el.style.transition;
    el.style.transition = 'none';
    const track = (on) => {
      el.classList.toggle('on', on);
      const c = rgba(getComputedStyle(el).backgroundColor) ?? [0, 0, 0, 0];
      return over(c, back);
    };
    const [off, on] = [track(false), track(true)];
    // Its outline, on and off, against what is around it.
    const edges = [false, true].map((state) => {
      el.classList.toggle('on', state);
      return outline(getComputedStyle(el), back);
    });
    // Put back with transitions still off, so it does not animate back.
    el.classList.toggle('on', was);
    void getComputedStyle(el).backgroundColor;
    el.style.transition = transition;
    const ratio = contrast(on, off);
    const where = name(el.closest('label, .card-head, .list-row, .titlebar-switch') ?? el);
    if (ratio < 3) faults.push(`switch on looks like off, ${ratio.toFixed(2)}:1: ${where} (on ${rgb(on)}, off ${rgb(off)})`);
    const edge = Math.min(...edges);
    if (edge < 3) faults.push(`switch lost in its surface, ${edge.toFixed(2)}:1: ${where} (around it ${rgb(back)})`);
  }

  // Fields in the theme's field style: its fill, rounded and padded, an
  // outline 3:1 against what is around it, a placeholder 4.5:1 on its fill.
  const probe = document.createElement('div');
  probe.style.background = 'hsl(var(--input-bg))';
  document.body.append(probe);
  const fieldFill = rgba(getComputedStyle(probe).backgroundColor);
  probe.remove();
  for (const el of document.querySelectorAll('input, select, textarea')) {
    if (!shown(el) || el.disabled || el.matches('[type=checkbox], [type=radio], [type=range], [type=color], [type=file], [type=hidden]') || el.closest('.modal-closing')) continue;
    const style = getComputedStyle(el);
    const back = behind(el.parentElement);
    if (!back) continue;
    const fill = over(rgba(style.backgroundColor) ?? [0, 0, 0, 0], back);
    if (fieldFill && fill.slice(0, 3).some((c, i) => Math.abs(c - fieldFill[i]) > 2)) faults.push(`field not filled as the theme's fields: ${name(el)} (${rgb(fill)}, the theme's ${rgb(fieldFill)})`);
    if (parseFloat(style.borderTopLeftRadius) < 2 || parseFloat(style.paddingLeft) < 4) faults.push(`field square or unpadded: ${name(el)} (radius ${style.borderTopLeftRadius}, padding ${style.paddingLeft})`);
    const edge = outline(style, back);
    if (edge < 3) faults.push(`field lost in its surface, ${edge.toFixed(2)}:1: ${name(el)} (around it ${rgb(back)})`);
    if (el.placeholder) {
      const ph = rgba(getComputedStyle(el, '::placeholder').color);
      const ratio = ph ? contrast(over(ph, fill), fill) : 0;
      if (ratio < 4.5) faults.push(`placeholder ${ratio.toFixed(2)}:1: ${name(el)} "${el.placeholder.slice(0, 30)}"`);
    }
  }

  // Controls and marks drawn over one another (a card's actions over its
  // "In use" mark): two that are not nested share more than a hairline, and
  // the browser draws one of them on top where they meet.
  const marks = [...document.querySelectorAll('button, a[href], .tag, .badge, .pill, .switch, .status-icon')].filter(
    // Not what a closed <details> holds: laid out, but never drawn.
    (el) => shown(el) && el.checkVisibility({ visibilityProperty: true }) && getComputedStyle(el).opacity !== '0' && !el.closest('.modal-closing'),
  );
  // What is left of each once the boxes around it that clip it have cut it.
  const boxes = marks.map((el) => {
    const r = el.getBoundingClientRect();
    const box = { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const c = a.getBoundingClientRect();
      box.left = Math.max(box.left, c.left);
      box.right = Math.min(box.right, c.right);
      box.top = Math.max(box.top, c.top);
      box.bottom = Math.min(box.bottom, c.bottom);
    }
    return box;
  });
  // A dialog and the page under it are drawn on layers of their own.
  const layers = marks.map((el) => el.closest('.modal-backdrop, .settings-backdrop, [data-testid=onboarding]'));
  for (let i = 0; i < marks.length; i++) {
    for (let j = i + 1; j < marks.length; j++) {
      const [a, b] = [marks[i], marks[j]];
      if (layers[i] !== layers[j] || a.contains(b) || b.contains(a)) continue;
      const [p, q] = [boxes[i], boxes[j]];
      const left = Math.max(p.left, q.left);
      const right = Math.min(p.right, q.right);
      const top = Math.max(p.top, q.top);
      const bottom = Math.min(p.bottom, q.bottom);
      if (right - left <= 2 || bottom - top <= 2) continue;
      // Only where one of them is what the user sees: not both scrolled
      // away or under a dialog.
      const seen = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
      if (seen && (a.contains(seen) || b.contains(seen))) faults.push(`drawn over each other: ${name(a)} and ${name(b)}`);
    }
  }
  return faults;
}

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
    // The companion server's notice and feedback, answered in the browser.
    await main.route(`${COMPANION}/api/{notice,feedback}`, (route) => {
      const cors = { 'access-control-allow-origin': '*', 'access-control-allow-headers': 'content-type', 'access-control-allow-methods': 'GET, POST' };
      if (route.request().method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
      const notice = route.request().url().endsWith('/notice');
      return route.fulfill({ status: 200, headers: cors, contentType: 'application/json', body: JSON.stringify(notice ? NOTICE : { ok: true }) });
    });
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
              // Transitions (the theme, a dialog's entry) finish before colours are read.
              await main.evaluate(() =>
                Promise.all(
                  document
                    .getAnimations()
                    .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
                    .map((a) => a.finished.catch(() => undefined)),
                ),
              );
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
