import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../bridge/fake';
import { setLanguage } from '../../i18n';
import { BackupCard } from './BackupCard';
import { mountPerTest } from '../../testing/mount';

const view = mountPerTest();
let fake: FakeBridge;

const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await vi.advanceTimersByTimeAsync(0);
});
const byTestId = (id: string) => document.querySelector(`[data-testid=${id}]`) as HTMLElement | null;
const click = async (el: Element | null) => {
  expect(el).not.toBeNull();
  await act(async () => (el as HTMLElement).click());
  await flush();
};

const PREVIEW = {
  scope: 'selected',
  formatVersion: 2,
  importToken: '00112233aabbccdd',
  sections: [{ kind: 'hotwords', total: 3, added: 1, updated: 1, skipped: 1 }],
  warnings: [{ code: 'hotwordLimit', current: 1200, limit: 1000 }, { code: 'somethingNew', current: null, limit: null }],
  requiresRestart: true,
};

beforeEach(() => {
  vi.useFakeTimers();
  setLanguage('en');
  fake = installFakeBridge('main');
  fake.answer('store_get', null);
});
afterEach(() => {
  vi.useRealTimers();
});

describe('BackupCard', () => {
  it('previews a selected settings file, imports it with its token and restarts 1.5 s later', async () => {
    fake.answer('shell:dialog.open', '/home/u/vokra-config-x.json').answer('inspect_config_import', PREVIEW).answer('import_config', {}).answer('restart_app', null);
    act(() => view.root.render(<BackupCard />));
    await flush();
    await click(byTestId('config-import'));
    expect(fake.callsOf('inspect_config_import')).toEqual([{ inPath: '/home/u/vokra-config-x.json' }]);
    const dialog = byTestId('config-import-dialog')!;
    expect(dialog.textContent).toContain('Hotword groups');
    expect(dialog.textContent).toContain('Add 1 · Update 1 · Skip 1');
    expect(dialog.textContent).toContain('1200 custom hotwords will be enabled. Only the first 1000 can take effect.');
    expect(dialog.textContent).toContain('The import contains an item that needs attention (somethingNew).');
    expect(byTestId('config-import-confirm')!.textContent).toBe('Import');

    await click(byTestId('config-import-confirm'));
    expect(fake.callsOf('import_config')).toEqual([{ inPath: '/home/u/vokra-config-x.json', expectedImportToken: '00112233aabbccdd' }]);
    expect(byTestId('import-done')!.textContent).toContain('Import complete');
    await act(async () => vi.advanceTimersByTimeAsync(1400));
    expect(fake.callsOf('restart_app')).toHaveLength(0);
    await act(async () => vi.advanceTimersByTimeAsync(200));
    expect(fake.callsOf('restart_app')).toHaveLength(1);
  });

  it('a full settings file asks to overwrite; a refused import shows the native text and does not restart', async () => {
    fake
      .answer('shell:dialog.open', '/x/full.json')
      .answer('inspect_config_import', { ...PREVIEW, scope: 'full', sections: [{ kind: 'appSettings', total: 4, added: 0, updated: 4, skipped: 0 }], warnings: [{ code: 'fullOverwrite', current: null, limit: null }] })
      .fail('import_config', 'The configuration file changed; select it again and reconfirm');
    act(() => view.root.render(<BackupCard />));
    await flush();
    await click(byTestId('config-import'));
    expect(byTestId('config-import-dialog')!.textContent).toContain('Will be overwritten');
    expect(byTestId('config-import-confirm')!.textContent).toBe('Overwrite and import');
    await click(byTestId('config-import-confirm'));
    expect(byTestId('backup-error')!.textContent).toBe('Import failed: The configuration file changed; select it again and reconfirm');
    // Said under the settings row, not under all data's.
    expect(byTestId('backup-error')!.closest('.setting-row')!.contains(byTestId('config-import'))).toBe(true);
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    expect(fake.callsOf('restart_app')).toHaveLength(0);
  });

  it('both import dialogs start where backups are saved when that folder exists, and ask without making it', async () => {
    fake.answer('get_backup_directory', '/home/u/Downloads/Vokra Backups').answer('shell:dialog.open', null);
    act(() => view.root.render(<BackupCard />));
    await flush();
    await click(byTestId('config-import'));
    await click(byTestId('full-import'));
    fake.answer('get_backup_directory', null);
    await click(byTestId('full-import'));
    expect(fake.callsOf('get_backup_directory')).toEqual([{ create: false }, { create: false }, { create: false }]);
    expect(fake.callsOf('shell:dialog.open').map((a) => (a as { defaultPath: unknown }).defaultPath)).toEqual(['/home/u/Downloads/Vokra Backups', '/home/u/Downloads/Vokra Backups', null]);
  });

  it('a cancelled file choice changes nothing; the full export shows the recordings counter while packing', async () => {
    fake.answer('shell:dialog.open', null);
    let finish: (v: string) => void = () => undefined;
    fake.handle('export_full', () => new Promise<string>((r) => (finish = r)));
    act(() => view.root.render(<BackupCard />));
    await flush();
    await click(byTestId('full-import'));
    expect(byTestId('backup-error')).toBeNull();
    expect(byTestId('full-import-dialog')).toBeNull();

    await click(byTestId('full-export'));
    act(() =>
      fake.fire('backup-export-progress', {
        status: 'running', phase: 'packingAudio', filePath: '/d/vokra-backup-1.zip', currentFile: 'rec_3.wav',
        processedFiles: 3, totalFiles: 120, processedBytes: 1536, totalBytes: 10 * 1024 * 1024, percent: 47.4, error: null,
      }),
    );
    await flush();
    const panel = byTestId('full-progress')!;
    expect(panel.textContent).toContain('Packing the recordings…');
    expect(panel.textContent).toContain('47%');
    expect(panel.textContent).toContain('3/120 recordings · 1.5 KB / 10 MB');
    for (const id of ['config-export', 'config-import', 'full-export', 'full-import']) expect((byTestId(id) as HTMLButtonElement).disabled).toBe(true);
    act(() => fake.fire('backup-export-progress', { status: 'completed', phase: 'completed', filePath: '/d/vokra-backup-1.zip', currentFile: null, processedFiles: 120, totalFiles: 120, processedBytes: 1, totalBytes: 1, percent: 100, error: null }));
    await act(async () => finish('/d/vokra-backup-1.zip'));
    await flush();
    expect(byTestId('saved-to')!.textContent).toContain('/d/vokra-backup-1.zip');
  });

  it.each([
    ['en', ['speech recognition', 'AI provider keys', 'WebDAV password']],
    ['zh-CN', ['语音识别', 'AI 服务的密钥', 'WebDAV 密码']],
  ] as const)('the settings export warns of every kind of secret the file holds (%s)', async (language, kinds) => {
    setLanguage(language);
    act(() => view.root.render(<BackupCard />));
    await flush();
    await click(byTestId('config-export'));
    const warning = document.querySelector('.warning-text');
    expect(warning).not.toBeNull();
    for (const kind of kinds) expect(warning!.textContent).toContain(kind);
  });
});

describe('the saved backup\'s folder button', () => {
  it.each([
    ['en', 'File does not exist: /d/vokra-backup-1.zip'],
    ['zh-CN', '文件不存在：/d/vokra-backup-1.zip'],
  ] as const)('says why nothing opened, and a later press that works clears it (%s)', async (language, shown) => {
    setLanguage(language);
    fake.answer('export_full', '/d/vokra-backup-1.zip').fail('reveal_file_in_folder', 'File does not exist: /d/vokra-backup-1.zip');
    act(() => view.root.render(<BackupCard />));
    await flush();
    await click(byTestId('full-export'));
    expect(byTestId('open-folder-failure')).toBeNull();
    await click(byTestId('saved-to')!.querySelector('button'));
    expect(fake.callsOf('reveal_file_in_folder')).toEqual([{ filePath: '/d/vokra-backup-1.zip' }]);
    expect(byTestId('open-folder-failure')!.textContent).toBe(shown);

    fake.answer('reveal_file_in_folder', null);
    await click(byTestId('saved-to')!.querySelector('button'));
    expect(byTestId('open-folder-failure')).toBeNull();
  });
});
