import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge } from '../bridge/fake';
import { installMemoryStore } from './memoryStore';
import {
  BUILTIN_APP_RULES,
  buildStatsAppId,
  createAppRule,
  deleteAppRule,
  firstMatchingRule,
  loadAppPromptRules,
  loadUserStats,
  matchAppRule,
  moveAppRule,
  recordSessionStats,
  resetAppRule,
  saveAppPromptRules,
  setAppRuleEnabled,
  topUserScenes,
  userProfileSnippet,
  type AppPromptRule,
  type UserStats,
} from './appRules';

let store: Record<string, unknown>;

beforeEach(() => {
  ({ store } = installMemoryStore());
});

afterEach(() => uninstallFakeBridge());

const builtin = (id: string, enabled = true): AppPromptRule => ({ ...structuredClone(BUILTIN_APP_RULES.find((r) => r.id === id)!), enabled });
const custom = (matcher: Partial<AppPromptRule['matcher']>): AppPromptRule => ({
  id: 'c', appId: 'c', name: 'C', builtin: false, enabled: true, promptAppend: '',
  matcher: { processNames: [], windowTitleIncludes: [], windowClasses: [], automationIds: [], ...matcher },
});

describe('matchAppRule', () => {
  it.each([
    ['process name, any case', builtin('vscode'), { processName: 'Code.exe' }, true],
    ['path only, trailing segment', builtin('weixin'), { exePath: 'C:\\Program Files\\Tencent\\WeChat.exe' }, true],
    ['path with forward slashes', builtin('qq'), { exePath: '/opt/qq/QQ.exe' }, true],
    ['bundle id', custom({ processNames: ['com.tinyspeck.slackmacgap'] }), { bundleId: 'COM.tinyspeck.SlackMacGap' }, true],
    ['other process', builtin('vscode'), { processName: 'cursor.exe', windowTitle: 'code.exe' }, false],
    ['process names decide alone', custom({ processNames: ['x.exe'], windowTitleIncludes: ['Inbox'] }), { processName: 'y.exe', windowTitle: 'Inbox' }, false],
    ['empty process key falls back to title', custom({ processNames: ['x.exe'], windowTitleIncludes: ['inbox'] }), { windowTitle: 'My INBOX' }, true],
    ['class fragment', custom({ windowClasses: ['chrome_widget'] }), { processName: 'a.exe', windowClass: 'Chrome_WidgetWin_1' }, true],
    ['automation id', custom({ automationIds: ['Editor'] }), { automationId: 'mainEditor' }, true],
    ['editor rule without lists', custom({ processNames: ['x.exe'] }), { windowTitle: 'x.exe' }, false],
    ['no context', builtin('vscode'), null, false],
    // Names compare by their file alone, on both sides.
    ['a rule saved with a whole path', custom({ processNames: ['/usr/bin/python3.11'] }), { processName: 'python3.11' }, true],
    ['a whole path against a rule by file name', custom({ processNames: ['firefox-esr'] }), { processName: '/usr/lib/firefox-esr/firefox-esr' }, true],
    ['a rule saved with a Windows path', builtin('vscode'), { processName: 'C:\\Apps\\Code.exe' }, true],
    ['another file in the same folder', custom({ processNames: ['/usr/bin/python3.11'] }), { processName: 'perl' }, false],
    ['a rule naming only a folder', custom({ processNames: ['/usr/bin/'] }), { bundleId: 'com.example.app' }, false],
    // A built-in rule's Windows file name also names the program without its extension.
    ['a built-in rule and a Linux file name', builtin('vscode'), { processName: 'code' }, true],
    ['a built-in rule and a Linux path', builtin('notepad'), { exePath: '/usr/bin/Notepad' }, true],
    ['a built-in rule, either of its names', builtin('weixin'), { processName: 'wechat' }, true],
    ['a built-in rule and a longer name', builtin('vscode'), { processName: 'code-insiders' }, false],
    ['a built-in rule and a bundle id without it', builtin('vscode'), { bundleId: 'code' }, false],
    ['a custom rule names its file as typed', custom({ processNames: ['code.exe'] }), { processName: 'code' }, false],
    ['a custom rule typed without the extension', custom({ processNames: ['code'] }), { processName: 'code.exe' }, false],
  ])('%s', (_, rule, context, matches) => {
    expect(matchAppRule(rule, context)).toBe(matches);
  });

  it('matches a stored built-in rule by the bare name and leaves its stored names as they were', async () => {
    store.appPromptRules = [{ ...builtin('vscode'), promptAppend: 'mine' }];
    const rules = await loadAppPromptRules();
    expect(firstMatchingRule(rules, { processName: 'code' })?.id).toBe('vscode');
    await saveAppPromptRules(rules);
    expect((store.appPromptRules as AppPromptRule[])[0].matcher.processNames).toEqual(['code.exe']);
  });

  it('lets the upper of two matching rules win, and enabling moves a rule to the top', () => {
    const a = { ...custom({ processNames: ['code.exe'] }), id: 'a', appId: 'a' };
    const rules = [builtin('vscode'), a];
    expect(firstMatchingRule(rules, { processName: 'code.exe' })?.id).toBe('vscode');
    const reordered = setAppRuleEnabled(rules, 'a', true);
    expect(reordered.map((r) => r.id)).toEqual(['a', 'vscode']);
    expect(firstMatchingRule(setAppRuleEnabled(reordered, 'a', false), { processName: 'code.exe' })?.id).toBe('vscode');
  });
});

describe('stored rules', () => {
  it('lists the nine built-ins, disabled, on a fresh installation', async () => {
    const rules = await loadAppPromptRules();
    expect(rules.map((r) => r.id)).toEqual(['teams', 'outlook', 'kiro', 'codex', 'vscode', 'cursor', 'notepad', 'weixin', 'qq']);
    expect(rules.every((r) => r.builtin && !r.enabled)).toBe(true);
  });

  it('repairs junk: templates stand in for broken built-ins, repeats and nameless customs go', async () => {
    store.appPromptRules = [
      { id: 'qq', enabled: true, promptAppend: '  short  ', matcher: { processNames: [' QQ.exe ', 3, ''], windowClasses: 'x' } },
      { id: 'qq', enabled: false },
      { id: 'vscode', name: '' },
      { id: 'mine', appId: 'mine', name: 'Mine', builtin: true, enabled: 'yes', presetId: '  ', matcher: null },
      { id: 'nameless', appId: 'n' },
      'junk',
    ];
    const rules = await loadAppPromptRules();
    expect(rules.slice(0, 3)).toEqual([
      { ...builtin('qq'), promptAppend: 'short', matcher: { processNames: ['QQ.exe'], windowTitleIncludes: [], windowClasses: [], automationIds: [] } },
      builtin('vscode', false),
      { id: 'mine', appId: 'mine', name: 'Mine', builtin: false, enabled: false, promptAppend: '', matcher: { processNames: [], windowTitleIncludes: [], windowClasses: [], automationIds: [] } },
    ]);
    expect(rules).toHaveLength(10);
  });

  it('never writes one id twice', async () => {
    await saveAppPromptRules([builtin('qq'), builtin('qq', false), builtin('teams')]);
    expect((store.appPromptRules as AppPromptRule[]).map((r) => [r.id, r.enabled])).toEqual([['qq', true], ['teams', true]]);
  });

  it('creates at the top, resets built-ins, refuses to delete them and moves within bounds', () => {
    const edited = { ...builtin('kiro'), promptAppend: 'mine', presetId: 'casual' };
    let rules = createAppRule([edited, builtin('qq', false)], { name: ' Foo ', processNames: [' foo.exe ', ''], presetId: '', promptAppend: ' hi ' }, 36 ** 3);
    expect(rules[0]).toMatchObject({ name: 'Foo', enabled: true, builtin: false, promptAppend: 'hi', matcher: { processNames: ['foo.exe'] } });
    expect(rules[0].id).toMatch(/^custom_1000_[0-9a-z]{4}$/);
    expect(rules[0].presetId).toBeUndefined();
    rules = resetAppRule(rules, 'kiro');
    expect(rules[1]).toEqual(builtin('kiro', false));
    expect(deleteAppRule(rules, 'kiro')).toHaveLength(3);
    expect(deleteAppRule(rules, rules[0].id).map((r) => r.id)).toEqual(['kiro', 'qq']);
    expect(moveAppRule(rules, 0, 2).map((r) => r.id)).toEqual(['kiro', 'qq', rules[0].id]);
    expect(moveAppRule(rules, 0, 3)).toEqual(rules);
  });
});

describe('user statistics and profile', () => {
  const stats = (total: number, domain: Record<string, number>): UserStats => ({ totalWords: total, totalSessions: 1, domainWords: domain, appUsageCount: {} });
  const DEV = '该用户具有深厚的软件开发背景，遇到发音模糊的词汇请优先推测为 IT 术语、API 名称、命令行参数或英文变量。';

  it.each([
    ['1,000 characters', stats(1000, { 'Code.exe': 1000 }), ''],
    ['1,001 at 40 % development', stats(1001, { 'Code.exe': 401, 'chrome.exe': 300, 'x.exe': 300 }), DEV],
    ['1,001 at 30 % development', stats(1001, { 'Code.exe': 300, 'chrome.exe': 300, 'x.exe': 300 }), ''],
    ['browsing on top has no sentence', stats(5000, { 'chrome.exe': 5000 }), ''],
    ['messaging', stats(5000, { 'WeChat.exe': 4000, 'code.exe': 1000 }), '该用户长期处于即时沟通场景，遇到模糊表达时优先整理成简洁、可直接发送的消息。'],
  ])('%s', (_, value, snippet) => {
    expect(userProfileSnippet(value)).toBe(snippet);
  });

  it('ranks scenes by words, first occurrence breaking ties', () => {
    expect(topUserScenes(stats(0, { 'a.exe': 10, 'slack.exe': 10, 'code.exe': 5, 'idea64.exe': 5 }), 3)).toEqual([
      { id: 'general', label: 'userScene.general', words: 10, ratio: 1 / 3 },
      { id: 'communication', label: 'userScene.communication', words: 10, ratio: 1 / 3 },
      { id: 'development', label: 'userScene.development', words: 10, ratio: 1 / 3 },
    ]);
    expect(topUserScenes(stats(0, {}))).toEqual([]);
  });

  it('counts a dictation under its key and reads junk as empty', async () => {
    store.userStats = { totalWords: -3, totalSessions: 'x', domainWords: { ' ': 5, 'a.exe': 2.6, 'b.exe': -1 }, appUsageCount: [], firstUsedAt: 0 };
    expect(await loadUserStats()).toEqual({ totalWords: 0, totalSessions: 0, domainWords: { 'a.exe': 3 }, appUsageCount: {} });
    const after = await recordSessionStats(buildStatsAppId({ processName: ' Code.exe ' }), 12.4, 1000);
    expect(after).toEqual({ totalWords: 12, totalSessions: 1, domainWords: { 'a.exe': 3, 'Code.exe': 12 }, appUsageCount: { 'Code.exe': 1 }, firstUsedAt: 1000, lastUsedAt: 1000 });
    await recordSessionStats('', 0, 2000);
    expect(store.userStats).toMatchObject({ totalSessions: 2, appUsageCount: { unknown: 1 }, firstUsedAt: 1000, lastUsedAt: 2000 });
    store.userStats = 'junk';
    expect((await loadUserStats()).totalWords).toBe(0);
  });

  it.each([
    [{ processName: 'Code.exe' }, 'vscode', 'Code.exe'],
    [{ exePath: 'C:\\apps\\WeChat.exe\\' }, undefined, 'WeChat.exe'],
    [{}, ' rule ', 'rule'],
    [null, undefined, 'unknown'],
  ])('buildStatsAppId(%j, %j)', (context, ruleAppId, key) => {
    expect(buildStatsAppId(context, ruleAppId)).toBe(key);
  });
});
