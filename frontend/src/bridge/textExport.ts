// Writing a text export (history, hotwords): the user picks the file in the
// save dialog, which starts at the default name, and the native export
// command writes it. No path chosen means the user backed out.

import { chooseSavePath, saveTextExport } from './commands';

export interface ExportFilter {
  name: string;
  extensions: string[];
}

/** ISO-8601 UTC time with ":" and "." replaced, so it can sit in a file name. */
export const exportTimestamp = (now = new Date()) => now.toISOString().replace(/[:.]/g, '-');

export async function saveTextFile(
  defaultPath: string,
  content: string,
  filters: ExportFilter[],
  title: string,
): Promise<{ canceled: boolean; filePath: string }> {
  const chosen = await chooseSavePath(defaultPath, filters as unknown as Record<string, unknown>[], title);
  if (typeof chosen !== 'string' || chosen === '') return { canceled: true, filePath: '' };
  const answer = await saveTextExport({ defaultPath: chosen, content, filters });
  const filePath = typeof answer === 'string' ? answer : '';
  return { canceled: filePath === '', filePath };
}
