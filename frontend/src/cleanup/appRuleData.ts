// The nine built-in application rules and the user scenes: data only.

import type { AppPromptRule, UserScene } from './appRules';

export const BUILTIN_APP_RULES: readonly AppPromptRule[] = Object.freeze([
  {
    id: 'teams', appId: 'teams', name: 'Teams', builtin: true, enabled: false, presetId: 'intent',
    promptAppend: "适合即时协作聊天。优先输出可以直接发送的短消息，语气自然、清晰、简洁，避免邮件腔。",
    matcher: { processNames: ["teams.exe", "ms-teams.exe"], windowTitleIncludes: [], windowClasses: [], automationIds: [] },
  },
  {
    id: 'outlook', appId: 'outlook', name: 'Outlook', builtin: true, enabled: false, presetId: 'intent',
    promptAppend: "适合工作邮件草稿。语气正式、完整，必要时自然分段，但不要编造收件人、称呼或任何事实。",
    matcher: { processNames: ["outlook.exe", "olk.exe"], windowTitleIncludes: [], windowClasses: [], automationIds: [] },
  },
  {
    id: 'kiro', appId: 'kiro', name: 'Kiro', builtin: true, enabled: false, presetId: 'faithful',
    promptAppend: "面向开发工具输入。保留代码、命令、文件名、路径、英文标识符和 Markdown 结构，不要把技术词改写成普通中文。",
    matcher: { processNames: ["kiro.exe"], windowTitleIncludes: [], windowClasses: [], automationIds: [] },
  },
  {
    id: 'codex', appId: 'codex', name: 'Codex', builtin: true, enabled: false, presetId: 'faithful',
    promptAppend: "面向 Codex 编码工具，多为用自然语言下达编程指令。保留代码、命令、文件名、路径和英文标识符，把要做的事说清楚，不要把技术词改写成普通中文。",
    matcher: { processNames: ["codex.exe"], windowTitleIncludes: [], windowClasses: [], automationIds: [] },
  },
  {
    id: 'vscode', appId: 'vscode', name: 'VSCode', builtin: true, enabled: false, presetId: 'faithful',
    promptAppend: "面向 VSCode 编辑区。保留代码、命令、文件名、API、英文术语和 Markdown 结构，不要过度润色技术内容。",
    matcher: { processNames: ["code.exe"], windowTitleIncludes: [], windowClasses: [], automationIds: [] },
  },
  {
    id: 'cursor', appId: 'cursor', name: 'Cursor', builtin: true, enabled: false, presetId: 'faithful',
    promptAppend: "面向 Cursor 编辑区。保留代码、命令、路径、技术名词和英文标识符，不要擅自解释或补全技术内容。",
    matcher: { processNames: ["cursor.exe"], windowTitleIncludes: [], windowClasses: [], automationIds: [] },
  },
  {
    id: 'notepad', appId: 'notepad', name: 'Notepad', builtin: true, enabled: false, presetId: 'intent',
    promptAppend: "面向 Windows 记事本，适合随手记录的纯文本。输出纯文本，不要使用 Markdown 标记或特殊格式符号。",
    matcher: { processNames: ["notepad.exe"], windowTitleIncludes: [], windowClasses: [], automationIds: [] },
  },
  {
    id: 'weixin', appId: 'weixin', name: 'WeChat', builtin: true, enabled: false, presetId: 'casual',
    promptAppend: "适合微信聊天。输出可直接发送的自然口语短消息，简洁亲切，不要用书面或邮件腔。",
    matcher: { processNames: ["weixin.exe", "wechat.exe"], windowTitleIncludes: [], windowClasses: [], automationIds: [] },
  },
  {
    id: 'qq', appId: 'qq', name: 'QQ', builtin: true, enabled: false, presetId: 'casual',
    promptAppend: "适合 QQ 聊天。输出轻松自然、可直接发送的短消息，口语化、简洁。",
    matcher: { processNames: ["qq.exe"], windowTitleIncludes: [], windowClasses: [], automationIds: [] },
  },
]);

export const USER_SCENES: readonly UserScene[] = Object.freeze([
  { id: 'development', label: 'userScene.development', matchers: ["code", "cursor", "devenv", "idea", "webstorm", "pycharm", "goland", "clion", "studio64", "kiro"], promptSnippet: "该用户具有深厚的软件开发背景，遇到发音模糊的词汇请优先推测为 IT 术语、API 名称、命令行参数或英文变量。" },
  { id: 'communication', label: 'userScene.communication', matchers: ["wechat", "weixin", "wecom", "qq", "teams", "slack", "discord", "telegram", "dingtalk"], promptSnippet: "该用户长期处于即时沟通场景，遇到模糊表达时优先整理成简洁、可直接发送的消息。" },
  { id: 'office', label: 'userScene.office', matchers: ["outlook", "word", "excel", "powerpnt", "wps", "onenote", "notion"], promptSnippet: "该用户长期处于办公写作场景，遇到模糊表达时优先采用正式、完整、结构清晰的书面语，但不要新增事实。" },
  { id: 'browser', label: 'userScene.browsing', matchers: ["chrome", "msedge", "edge", "firefox", "arc", "safari"], promptSnippet: "" },
  { id: 'general', label: 'userScene.general', matchers: [], promptSnippet: "" },
]);
