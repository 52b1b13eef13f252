// Every reason the native layer refuses with, through every message that
// carries it to the user: the configuration import and the restore on the
// backup card, a speech card's test, the WebDAV card. In Chinese no English
// reason is left, however deeply it is wrapped; in English the reason reads
// word for word as the native layer wrote it.

import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../bridge/fake';
import { newProfile } from '../config/speechCatalogue';
import { setLanguage, translate } from '../i18n';
import { LATIN_IN_CHINESE, latinWordsIn } from '../i18n/latinInChinese';
import { BackupCard } from '../pages/settings/BackupCard';
import { webdavErrorText } from '../pages/settings/webdavSync';
import { singleTestNotice, testSpeechProfile } from '../pages/voice-engine/cloud/cardLogic';
import { mountPerTest } from '../testing/mount';
import { classifyProviderError, classifyServerError } from './errorCodes';

// Reasons of the address judge for an address that could reach another
// machine than the one shown: refused wherever an address comes in.
const MISLEADING = [
  'it holds a backslash, which a browser reads as a slash',
  'it holds a space or other white space (U+0020)',
  'it holds a space or other white space (U+3000)',
  'it holds a control character (U+0007)',
  'it is not valid UTF-8 text',
  'it does not begin with a scheme such as https://',
  'its scheme ftp is not http, https, ws or wss',
  'it names no host',
  'its port is not a number',
  'its port is above 65535',
  'its host is not plain ASCII (write it in its xn-- form)',
  'its host looks like an IPv4 address with too many parts',
  'its host looks like an IPv4 address but is not one',
  'its IPv6 host is not closed by ]',
  'its host is not a valid IPv6 address',
  'its host holds a character a host name cannot hold (U+005E)',
  'a browser reads the host 1.2.3.4 from it, but the request would go to 1.2.3.4.',
  'a browser reads the port 443 from it, but the request would use 80',
  'a browser reads the scheme https from it, but the request would use http',
];
// Reasons no reading gives a usable address for: the URL parser's own, and
// a scheme a request may not use. Refused before a request is built.
const UNUSABLE = [
  'Bad hostname',
  'Bad IPv6 address',
  'Port number was not a decimal number between 0 and 65535',
  'No host part in the URL',
  'Malformed input to a URL function',
  'Unsupported number of slashes following scheme',
  'URL decode error, most likely because of rubbish in the input',
  'URL scheme is not allowed: ftp',
  'URL scheme is not allowed: wss',
  'bad IPv6 host',
];
// The live socket's refusal of an address it cannot read as a WebSocket address.
const SOCKET_ADDRESS = ['invalid WebSocket URL'];
const MISSING_KEY = [
  'Doubao ASR is missing API Key; complete it in Settings',
  'Doubao ASR is missing Access Token; complete it in Settings',
  'Qwen ASR is missing the API Key; complete it in Settings',
  'Qwen-Omni is missing the API Key; complete it in Settings',
  'OpenRouter is missing the API Key; complete it in Settings',
  'Gemini transcription is missing the API Key; complete it in Settings',
  'Gemini live transcription is missing the API Key; complete it in Settings',
  'OpenAI transcription is missing the API Key; complete it in Settings',
];
// The JSON parser's details on a file it cannot read, as the parser words them.
const JSON_DETAIL = [
  'parse error at line 1, column 9: syntax error while parsing value - invalid literal; last read: \'"a":tru,\'',
  "parse error at line 1, column 6: syntax error while parsing object separator - unexpected number literal; expected ':'",
  "parse error at line 1, column 7: syntax error while parsing object - unexpected end of input; expected '}'",
  "parse error at line 1, column 5: syntax error while parsing array - unexpected end of input; expected ']'",
  'parse error at line 1, column 8: syntax error while parsing value - invalid string: missing closing quote; last read: \'"x\'',
  'parse error at line 1, column 2: syntax error while parsing object key - unexpected number literal; expected string literal',
  "parse error at line 1, column 7: syntax error while parsing value - invalid number; expected digit after '-'; last read: '-}'",
  "parse error at line 1, column 8: syntax error while parsing value - invalid number; expected digit after '.'; last read: '1.}'",
  "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal",
  "parse error at line 1, column 8: syntax error while parsing object key - unexpected '}'; expected string literal",
  'parse error at line 1, column 9: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: \'"\\ud800"\'',
  'expected value at line 1 column 1',
  'trailing characters at offset 12',
  'recursion limit exceeded',
  'duplicate field `kind`',
];

const SETTING = 'appSettings.cloudAsr.profiles[0].apiUrl';

// Where each kind of reason is carried, as the native layer wraps it.
const CARRIED = {
  misleading: [
    ['a configuration import', (r: string) => `The configuration file holds an address that cannot be used (${SETTING}: ${r}); nothing was imported`],
    ['a restore', (r: string) => `The backup holds an address that cannot be used (appSettings.webdav.url: ${r}); nothing was restored`],
    ['a speech request', (r: string) => `vokra_error:provider_unreachable:Request failed: the address cannot be used: ${r}; nothing was sent`],
    ['a live speech socket', (r: string) => `vokra_error:provider_unreachable:WebSocket connection failed: the address cannot be used: ${r}; nothing was sent`],
    ['a connection test', (r: string) => `vokra_error:provider_unreachable:Connection failed: the address cannot be used: ${r}; nothing was sent`],
    ['a WebDAV request', (r: string) => `PROPFIND failed: the address cannot be used: ${r}; nothing was sent`],
    ['a certificate probe', (r: string) => `the address cannot be used: ${r}`],
  ],
  unusable: [
    ['a speech request', (r: string) => `vokra_error:provider_unreachable:Request failed: builder error: ${r}`],
    ['an HTTP request', (r: string) => `vokra_error:provider_unreachable:HTTP request failed: builder error: ${r}`],
    ['a connection test', (r: string) => `vokra_error:provider_unreachable:Connection failed: builder error: ${r}`],
  ],
  socketAddress: [['a live speech socket', (r: string) => `vokra_error:provider_unreachable:WebSocket connection failed: ${r}`]],
  missingKey: [['a speech request', (r: string) => `vokra_error:provider_bad_key:${r}`]],
  json: [
    ['a configuration file', (r: string) => `Failed to parse the file; it may be damaged or have an invalid format: ${r}`],
    ['a backup', (r: string) => `Failed to parse backup.json: ${r}`],
  ],
} as const;

type Kind = keyof typeof CARRIED;
const REASONS: Record<Kind, readonly string[]> = { misleading: MISLEADING, unusable: UNUSABLE, socketAddress: SOCKET_ADDRESS, missingKey: MISSING_KEY, json: JSON_DETAIL };
const ROWS = (Object.keys(CARRIED) as Kind[]).flatMap((kind) =>
  CARRIED[kind].flatMap(([where, wrap]) => REASONS[kind].map((reason) => ({ kind, where, reason, native: wrap(reason) }))),
);

// What a Chinese text may hold beyond the names of the dictionaries: the
// place of a setting, an address's parts, a character's code, and what the
// parser last read of the file (in quotes), all as they came.
const ALLOWED = new Set([...LATIN_IN_CHINESE, 'ftp', 'xn--', 'U+0020', 'U+3000', 'U+0007', 'U+005E', 'Access', 'Token']);
const leftEnglish = (zh: string) =>
  latinWordsIn(
    zh
      .replaceAll(SETTING, ' ')
      .replaceAll('appSettings.webdav.url', ' ')
      .replace(/'[^']*'/g, ' ')
      .replace(/`[^`]*`/g, ' '),
    ALLOWED,
  );

const view = mountPerTest();
let fake: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  setLanguage('zh-CN');
  fake = installFakeBridge('main');
  fake.answer('store_get', null);
});
afterEach(() => vi.useRealTimers());

const flush = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
    await vi.advanceTimersByTimeAsync(0);
  });
const byTestId = (id: string) => document.querySelector<HTMLElement>(`[data-testid=${id}]`);
const click = async (element: Element | null) => {
  expect(element).not.toBeNull();
  await act(async () => (element as HTMLElement).click());
  await flush();
};

/** What the backup card says when the configuration import is refused so. */
async function configImportSays(native: string): Promise<string> {
  fake.answer('shell:dialog.open', '/home/u/vokra-config.json').fail('inspect_config_import', native);
  act(() => view.root.render(<BackupCard />));
  await flush();
  await click(byTestId('config-import'));
  return byTestId('backup-error')?.textContent ?? '';
}

/** What the backup card says when a restore is refused so. */
async function restoreSays(native: string): Promise<string> {
  fake.answer('shell:dialog.open', '/home/u/vokra-backup.zip').fail('import_full', native);
  act(() => view.root.render(<BackupCard />));
  await flush();
  await click(byTestId('full-import'));
  await click(byTestId('full-import-dialog')!.querySelector('button.danger'));
  return byTestId('backup-error')?.textContent ?? '';
}

/** The notice a speech card's test shows: its headline and its detail. */
async function speechTestSays(native: string): Promise<string> {
  fake.fail('cloud_transcribe', native);
  const profile = { ...newProfile('groq'), id: 'p1', apiKey: 'k' };
  const result = await testSpeechProfile(profile, { audioB64: 'AAAA', audioSec: 2 });
  const notice = singleTestNotice(profile, result, 2);
  return `${notice.message} ${notice.detail ?? ''}`;
}

async function shown(kind: Kind, where: string, native: string): Promise<string> {
  if (where === 'a configuration import' || where === 'a configuration file') return configImportSays(native);
  if (where === 'a restore' || (kind === 'json' && where === 'a backup')) return restoreSays(native);
  if (where === 'a WebDAV request') return webdavErrorText(native);
  return speechTestSays(native);
}

describe('every native refusal reason, through every message that carries it', () => {
  it.each(ROWS)('in Chinese, no English left: $kind "$reason" through $where', async ({ kind, where, native }) => {
    setLanguage('zh-CN');
    const zh = await shown(kind, where, native);
    expect(zh).not.toBe('');
    expect(leftEnglish(zh), zh).toEqual([]);
  });

  it.each(ROWS)('in English, word for word: $kind "$reason" through $where', async ({ kind, where, reason, native }) => {
    setLanguage('en');
    expect(await shown(kind, where, native)).toContain(reason);
  });
});

describe('the headline says what is wrong with the address, not the network', () => {
  it.each([
    ...MISLEADING.map((r) => [CARRIED.misleading[2][1](r), 'serverAddress.refused'] as const),
    ...UNUSABLE.map((r) => [CARRIED.unusable[0][1](r), 'serverAddress.malformed'] as const),
    [CARRIED.socketAddress[0][1](SOCKET_ADDRESS[0]), 'serverAddress.malformed'] as const,
    ['vokra_error:provider_unreachable:Request failed: builder error', 'serverAddress.malformed'] as const,
    ['vokra_error:connect_failed:builder error', 'serverAddress.malformed'] as const,
    ...MISSING_KEY.map((r) => [`vokra_error:provider_bad_key:${r}`, 'err.provider.missingKey'] as const),
    // A header refused before the request is built is no fault of the address.
    ['vokra_error:provider_unreachable:Request failed: builder error: header X-Api-Key cannot be sent: it holds a control character', 'err.provider.unreachable'] as const,
    ['vokra_error:provider_unreachable:Request failed: error sending request for url (https://example.com/v1): Could not resolve host: example.com', 'err.provider.unreachable'] as const,
  ])('%s', (native, key) => {
    setLanguage('zh-CN');
    expect(classifyProviderError(native).message).toBe(translate(key));
    if (key.startsWith('serverAddress.')) expect(classifyServerError(native, true).message).toBe(translate(key));
  });
});
