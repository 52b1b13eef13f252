// Every control on a page that writes a setting does it through
// `useStoredValue` (or `useStoredSetting`), which shows the stored value again
// and says why when the store refuses. This guard reads the pages and
// components and fails on any other write: a raw store write, or a call of
// any function elsewhere in the front end that ends in one. Writes that are
// not a control's (a repair on read, an editor with its own save and error
// line, a module that keeps its own stored choice) are listed below, each
// with why; an entry that no longer matches anything fails too, so the list
// stays true.

import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const SRC = join(import.meta.dirname, '..');
const GUARDED = ['pages', 'components'];

/**
 * Functions outside the pages whose writes are no user's choice of a
 * setting: seeds, repairs and migrations on read, and stored state that is
 * no setting. Calling them is no control's write.
 */
const NOT_A_CHOICE: Record<string, string> = {
  seedLanguageSettings: 'seeds language-dependent defaults at start',
  completeOnboarding: 'marks the first-run guide done; a refusal only shows the guide again',
  loadSpeechProfiles: 'repairs the stored speech profiles as they are read',
  loadHotwordState: 'repairs the stored word lists as they are read',
  listPromptPresets: 'drops stored overrides equal to their default as they are read',
  loadAiProfiles: 'moves the old single AI setting into profiles once',
  initAiEnabledSwitch: "starts the clean-up switch; its key's flips go through the switch's own stored choice",
  handlePresetSwitch: 'a preset key pressed outside the pages; what is stored shows again on a refusal',
  rememberGoodDevice: 'the recorder remembers a microphone that worked; no choice',
  saveUserStats: 'usage counts; no choice',
  storePending: 'the update waiting to install; no setting',
  dismissNotice: 'which notices were closed; no setting',
};

/** `file › where › writer`, where is the enclosing function's name (or `load` of a stored value). */
const ALLOWED: Record<string, string> = {
  'pages/hotwords/TextProcessing.tsx › load › saveTextPostProcessSettings': 'repairs an unreadable stored value as it is read',
  'pages/hotwords/TextProcessing.tsx › load › saveTextReplacements': 'repairs an unreadable stored value as it is read',
  'pages/settings/WebdavCard.tsx › load › setSetting': 'stores the preset address the first time the card is read',
  'pages/settings/MicrophoneCard.tsx › load › setSetting': 'stores the normalised device id as it is read',
  'pages/settings/webdavSync.ts › write › setSetting': 'a restore writes what the backup holds; no control',
  'pages/main/TitleBar.tsx › flip › setAiEnabled': 'the clean-up switch keeps its own stored choice and refusal line, shared with the tray and key',
  'pages/ai-instructions/AiCleanupPage.tsx › flip › toggleAiEnabled': 'the clean-up switch keeps its own stored choice and refusal line, shared with the tray and key',
  'pages/settings/AppearancePage.tsx › chooseTheme › saveTheme': 'the theme outlives the page and keeps its own stored choice; the page says the refusal',
  'pages/ai-service/AiProvidersPage.tsx › store › saveAiProfiles': 'the service list: shown only once stored, and every caller says a refusal in the page message',
  'pages/voice-engine/cloud/CloudServiceCards.tsx › store › saveSpeechProfiles': 'the service list: shown only once stored, and a refusal is said in the card notice',
  'pages/hotwords/HotwordsPage.tsx › apply › storeHotwordChanges': 'a list edit; a refusal reads the stored lists again and says why',
  'pages/ai-instructions/PresetsCard.tsx › save › savePromptPreset': 'an editor with its own save button; a refusal keeps the draft open and says why',
  'pages/ai-instructions/PresetsCard.tsx › save › setPresetShortcut': 'an editor with its own save button; a refusal keeps the draft open and says why',
  'pages/ai-instructions/PresetsCard.tsx › move › movePromptPreset': 'a list edit; a refusal reads the stored list again and says why',
  'pages/ai-instructions/aiCleanupPage.ts › deletePresetAction › deletePromptPreset': 'a list edit; the caller reads the stored list again and says why',
  'pages/ai-instructions/aiCleanupPage.ts › deletePresetAction › setPresetShortcut': 'a list edit; the caller reads the stored list again and says why',
  'pages/ai-instructions/aiCleanupPage.ts › switchBuiltinPromptLanguage › setBuiltinPromptLanguage': 'the save of the presets\' language, a stored value, which puts the language back on a refusal',
  'pages/history/AsrCorrectionDialog.tsx › submit › setSetting': "consent is stored as part of sending; its refusal is the send's error line",
  'pages/voice-engine/ServerCards.tsx › save › setBackendBaseUrl': 'an address field with its own save button and error line',
  'pages/voice-engine/ServerCards.tsx › restore › resetBackendBaseUrl': 'an address field with its own reset button and error line',
};

const isTest = (file: string) => /\.test\.tsx?$/.test(file);

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(entry.name) && !isTest(entry.name) && !entry.name.endsWith('.d.ts') ? [path] : [];
  });
}

const parsed = new Map<string, ts.SourceFile>();
function parse(file: string): ts.SourceFile {
  let source = parsed.get(file);
  if (!source) {
    source = ts.createSourceFile(file, readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, true);
    parsed.set(file, source);
  }
  return source;
}

const rel = (file: string) => relative(SRC, file).split('\\').join('/');
const guarded = (file: string) => GUARDED.some((dir) => rel(file).startsWith(`${dir}/`));

function rawStoreWrite(node: ts.Node): boolean {
  if (!ts.isCallExpression(node) || !ts.isIdentifier(node.expression) || node.expression.text !== 'invoke') return false;
  const first = node.arguments[0];
  return first !== undefined && ts.isStringLiteralLike(first) && (first.text === 'store_set' || first.text === 'store_delete');
}

/** A plain use of a name: not its declaration, import or a property name. */
function isReference(id: ts.Identifier): boolean {
  const parent = id.parent;
  if (ts.isImportSpecifier(parent) || ts.isImportClause(parent) || ts.isExportSpecifier(parent)) return false;
  if ((ts.isFunctionDeclaration(parent) || ts.isVariableDeclaration(parent) || ts.isParameter(parent)) && parent.name === id) return false;
  if (ts.isPropertyAccessExpression(parent) && parent.name === id) return false;
  if ((ts.isPropertyAssignment(parent) || ts.isMethodDeclaration(parent)) && parent.name === id) return false;
  return true;
}

function mentionsWriter(body: ts.Node, writers: Set<string>): boolean {
  let found = false;
  const visit = (node: ts.Node) => {
    if (found) return;
    if (rawStoreWrite(node) || (ts.isIdentifier(node) && writers.has(node.text) && isReference(node))) found = true;
    else ts.forEachChild(node, visit);
  };
  visit(body);
  return found;
}

/** Top-level functions of the modules outside the pages, by name. */
function moduleFunctions(): { name: string; body: ts.Node }[] {
  const out: { name: string; body: ts.Node }[] = [];
  for (const file of sourceFiles(SRC).filter((f) => !guarded(f))) {
    for (const statement of parse(file).statements) {
      if (ts.isFunctionDeclaration(statement) && statement.name && statement.body) out.push({ name: statement.name.text, body: statement.body });
      if (ts.isVariableStatement(statement)) {
        for (const d of statement.declarationList.declarations) {
          if (ts.isIdentifier(d.name) && d.initializer && (ts.isArrowFunction(d.initializer) || ts.isFunctionExpression(d.initializer))) out.push({ name: d.name.text, body: d.initializer });
        }
      }
    }
  }
  return out;
}

/** Every function that writes to the store, however many calls down. */
export function storeWriters(notAChoice: Record<string, string> = NOT_A_CHOICE): Set<string> {
  const writers = new Set(['storeSet', 'storeDelete', 'setSetting']);
  const functions = moduleFunctions().filter((f) => !(f.name in notAChoice));
  for (let grew = true; grew; ) {
    grew = false;
    for (const f of functions) {
      if (!writers.has(f.name) && mentionsWriter(f.body, writers)) {
        writers.add(f.name);
        grew = true;
      }
    }
  }
  return writers;
}

const propertyName = (node: ts.Node) => (ts.isPropertyAssignment(node) && (ts.isIdentifier(node.name) || ts.isStringLiteral(node.name)) ? node.name.text : null);

/** The `save` or `load` of a stored value's source, when the node lies in one. */
function storedValueRole(node: ts.Node): 'save' | 'load' | null {
  for (let at: ts.Node = node; at.parent; at = at.parent) {
    const role = propertyName(at);
    if (role !== 'save' && role !== 'load') continue;
    const literal = at.parent;
    const call = literal.parent;
    if (ts.isObjectLiteralExpression(literal) && call && ts.isCallExpression(call) && ts.isIdentifier(call.expression) && call.expression.text === 'useStoredValue' && call.arguments.includes(literal)) return role;
  }
  return null;
}

function enclosingName(node: ts.Node): string {
  for (let at: ts.Node | undefined = node.parent; at; at = at.parent) {
    if (ts.isFunctionDeclaration(at) && at.name) return at.name.text;
    if (ts.isVariableDeclaration(at) && ts.isIdentifier(at.name)) return at.name.text;
    if ((ts.isPropertyAssignment(at) || ts.isMethodDeclaration(at)) && ts.isIdentifier(at.name)) return at.name.text;
  }
  return '(module)';
}

export interface WriteSite {
  site: string;
  line: number;
}

/** The writes in the pages and components that bypass the stored value's save. */
export function writesOutsideTheOneWay(files: readonly { name: string; text: string }[], writers: Set<string>): WriteSite[] {
  const sites: WriteSite[] = [];
  for (const { name, text } of files) {
    const source = ts.createSourceFile(name, text, ts.ScriptTarget.Latest, true);
    const visit = (node: ts.Node) => {
      const writer = rawStoreWrite(node) ? 'invoke' : ts.isIdentifier(node) && writers.has(node.text) && isReference(node) ? node.text : null;
      if (writer !== null) {
        const role = storedValueRole(node);
        if (role !== 'save') {
          const where = role ?? enclosingName(node);
          sites.push({ site: `${name} › ${where} › ${writer}`, line: source.getLineAndCharacterOfPosition(node.getStart()).line + 1 });
        }
        if (writer === 'invoke') return;
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
  return sites;
}

const guardedFiles = () => sourceFiles(SRC).filter(guarded).map((file) => ({ name: rel(file), text: readFileSync(file, 'utf8') }));

describe('one way to write a setting', () => {
  const writers = storeWriters();

  it('finds the writers through the modules that wrap the store', () => {
    // A raw invoke, a wrapper of setSetting and a wrapper of that wrapper.
    for (const name of ['setBackendBaseUrl', 'saveSpeechProfiles', 'setActivePresetId', 'saveAppPromptRules', 'setLanguagePreference', 'setPresetShortcuts']) {
      expect(writers, name).toContain(name);
    }
    expect(writers).not.toContain('getSetting');
    // Listed as no choice, yet each writes (else the entry is stale).
    const everyWriter = storeWriters({});
    expect(Object.keys(NOT_A_CHOICE).filter((name) => !everyWriter.has(name) || writers.has(name))).toEqual([]);
    expect(writers).not.toContain('loadAppPromptRules');
  });

  it.each([
    ['a raw write in a click handler', `const Page = () => <input onChange={(e) => void setSetting('k', e.target.checked)} />;`, ['Page.tsx › Page › setSetting']],
    ['a wrapped write passed as a handler', `function Page() { return <Switch onChange={saveTextReplacements} />; }`, ['Page.tsx › Page › saveTextReplacements']],
    ['a raw store command', `async function flip() { await invoke('store_delete', { key: 'k' }); }`, ['Page.tsx › flip › invoke']],
    ['a read-time repair', `const s = useStoredValue('k', { load: async () => { await setSetting('k', 1); return 1; }, save: (v) => setSetting('k', v) });`, ['Page.tsx › load › setSetting']],
    ['the save of a stored value', `const s = useStoredValue('k', { load: getActivePresetId, save: setActivePresetId });`, []],
    ['a save named outside a stored value', `const s = useOtherHook('k', { save: setActivePresetId });`, ['Page.tsx › save › setActivePresetId']],
    ['an import and a read', `import { setSetting, getSetting } from '../bridge'; const v = getSetting('k', 1);`, []],
  ])('tells %s', (_, text, expected) => {
    expect(writesOutsideTheOneWay([{ name: 'Page.tsx', text }], writers).map((s) => s.site)).toEqual(expected);
  });

  it('lets no control on a page write a setting any other way', () => {
    const sites = writesOutsideTheOneWay(guardedFiles(), writers);
    const unlisted = sites.filter((s) => !(s.site in ALLOWED)).map((s) => `${s.site} (line ${s.line})`);
    expect(unlisted, 'write through useStoredValue/useStoredSetting, or list it in ALLOWED with why').toEqual([]);
    const found = new Set(sites.map((s) => s.site));
    expect(Object.keys(ALLOWED).filter((site) => !found.has(site)), 'allowed writes no longer in the code').toEqual([]);
  });
});
