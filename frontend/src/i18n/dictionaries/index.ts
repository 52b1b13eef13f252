// Both dictionaries, assembled from one module per key group. Each module
// holds a group's texts in both languages side by side, so a translator
// sees the pair and its placeholders together.

import { language } from './groups/language';
import { nav } from './groups/nav';
import { connection } from './groups/connection';
import { mode } from './groups/mode';
import { titleBar } from './groups/titleBar';
import { windowButtons } from './groups/window';
import { settings } from './groups/settings';
import { duration } from './groups/duration';
import { keyName } from './groups/keyName';
import { overlay } from './groups/overlay';
import { home } from './groups/home';
import { shortcut } from './groups/shortcut';
import { common } from './groups/common';
import { welcome } from './groups/welcome';
import { permissions } from './groups/permissions';
import { history } from './groups/history';
import { about } from './groups/about';
import { mic } from './groups/mic';
import { settingsNav } from './groups/settingsNav';
import { status } from './groups/status';
import { workMode } from './groups/workMode';
import { voiceEngine } from './groups/voiceEngine';
import { failure } from './groups/failure';
import { nativeFailure } from './groups/nativeFailure';
import { collectionName } from './groups/collectionName';
import { aiService } from './groups/aiService';
import { aiInstructions } from './groups/aiInstructions';
import { aiProofread } from './groups/aiProofread';
import { hotwordInject } from './groups/hotwordInject';
import { appearance } from './groups/appearance';
import { record } from './groups/record';
import { asrCorrection } from './groups/asrCorrection';
import { feedback } from './groups/feedback';
import { notice } from './groups/notice';
import { textFormat } from './groups/textFormat';
import { textReplace } from './groups/textReplace';
import { dict } from './groups/dict';
import { range } from './groups/range';
import { stats } from './groups/stats';
import { asr } from './groups/asr';
import { local } from './groups/local';
import { ai } from './groups/ai';
import { err } from './groups/err';
import { aiProvider } from './groups/aiProvider';
import { grade } from './groups/grade';
import { time } from './groups/time';
import { asrPlatform } from './groups/asrPlatform';
import { asrProvider } from './groups/asrProvider';
import { server } from './groups/server';
import { asrTest } from './groups/asrTest';
import { backup } from './groups/backup';
import { webdav } from './groups/webdav';
import { promptPreset } from './groups/promptPreset';
import { localModel } from './groups/localModel';
import { appPrompt } from './groups/appPrompt';
import { configTransfer } from './groups/configTransfer';
import { diagnostics } from './groups/diagnostics';
import { logViewer } from './groups/logViewer';
import { diagnosticsReport } from './groups/diagnosticsReport';
import { modeStatus } from './groups/modeStatus';
import { update } from './groups/update';
import { release } from './groups/release';
import { recorder } from './groups/recorder';
import { runtimeConfig } from './groups/runtimeConfig';
import { userScene } from './groups/userScene';
import { ui } from './groups/ui';
import { debug } from './groups/debug';
import { pttLab } from './groups/pttLab';
import { studio } from './groups/studio';
import { shortcutInput } from './groups/shortcutInput';
import { recording } from './groups/recording';
import { theme } from './groups/theme';
import { builtinPreset } from './groups/builtinPreset';
import { builtinApp } from './groups/builtinApp';
import { bridge } from './groups/bridge';
import { serverAddress } from './groups/serverAddress';
import { writeFailed } from './groups/writeFailed';
import { aiEditor } from './groups/aiEditor';
import { diagnosticsPage } from './groups/diagnosticsPage';
import { aiSecurity } from './groups/aiSecurity';
import { webdavOwn } from './groups/webdavOwn';
import { pageTexts } from './groups/pageTexts';
import { fileDialog } from './groups/fileDialog';
import { desktopTexts } from './groups/desktopTexts';
import { libraryText } from './groups/libraryText';
import { jsonPart } from './groups/jsonPart';
import { failurePlace } from './groups/failurePlace';
import { addressCheck } from './groups/addressCheck';
import { providerText } from './groups/providerText';
import { serviceName } from './groups/serviceName';
import { osError } from './groups/osError';
import { httpPhrase } from './groups/httpPhrase';
import { jsonKind } from './groups/jsonKind';
import { libraryOperation } from './groups/libraryOperation';
import { updateCheck } from './groups/updateCheck';
import { credentialName } from './groups/credentialName';
import type { Group } from './types';

/** Every group by its key prefix, in the order the pages were written against. */
export const GROUPS: Readonly<Record<string, Group>> = {
  language,
  nav,
  connection,
  mode,
  titleBar,
  window: windowButtons,
  settings,
  duration,
  keyName,
  overlay,
  home,
  shortcut,
  common,
  welcome,
  permissions,
  history,
  about,
  mic,
  settingsNav,
  status,
  workMode,
  voiceEngine,
  aiService,
  aiInstructions,
  aiProofread,
  hotwordInject,
  appearance,
  record,
  asrCorrection,
  feedback,
  notice,
  textFormat,
  textReplace,
  dict,
  range,
  stats,
  asr,
  local,
  ai,
  err,
  aiProvider,
  grade,
  time,
  asrPlatform,
  asrProvider,
  server,
  asrTest,
  backup,
  webdav,
  promptPreset,
  localModel,
  appPrompt,
  configTransfer,
  diagnostics,
  logViewer,
  diagnosticsReport,
  modeStatus,
  update,
  release,
  recorder,
  runtimeConfig,
  userScene,
  ui,
  debug,
  pttLab,
  studio,
  shortcutInput,
  recording,
  theme,
  builtinPreset,
  builtinApp,
  bridge,
  serverAddress,
  writeFailed,
  aiSecurity,
  aiEditor,
  webdavOwn,
  diagnosticsPage,
  pageTexts,
  fileDialog,
  desktopTexts,
  failure,
  nativeFailure,
  collectionName,
  libraryText,
  jsonPart,
  failurePlace,
  addressCheck,
  providerText,
  serviceName,
  osError,
  httpPhrase,
  jsonKind,
  libraryOperation,
  updateCheck,
  credentialName,
};

function flatten(column: 0 | 1): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [group, texts] of Object.entries(GROUPS)) {
    for (const [key, pair] of Object.entries(texts)) out[`${group}.${key}`] = pair[column];
  }
  return out;
}

/** Simplified Chinese, the fallback language: it holds every key. */
export const zhCN: Record<string, string> = flatten(0);
/** English; a key missing here falls back to the Chinese text. */
export const en: Record<string, string> = flatten(1);
