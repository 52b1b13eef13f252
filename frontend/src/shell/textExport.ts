// Writing a text export (history, hotwords) through the native export
// command. The command answers the path it wrote; no path means the user
// backed out of the save.

import { saveTextExport } from '../bridge';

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
): Promise<{ canceled: boolean; filePath: string }> {
  const answer = await saveTextExport({ defaultPath, content, filters });
  const filePath = typeof answer === 'string' ? answer : '';
  return { canceled: filePath === '', filePath };
}
