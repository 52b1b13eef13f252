// @vitest-environment node
// The problem report's rules, and its zip sent over real HTTP to a small
// server on 127.0.0.1 that answers like the companion server's endpoint.

import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { uninstallFakeBridge, type FakeBridge } from '../bridge/fake';
import { installMemoryStore } from '../cleanup/memoryStore';
import { initRuntimeConfig } from '../config/runtimeConfig';
import {
  addScreenshots,
  buildReportZip,
  defaultZipName,
  maskSettings,
  requirementProblem,
  screenshotProblem,
  sendReportZip,
  type Screenshot,
} from './report';

const shot = (name: string, size = 10, type = 'image/png'): Screenshot => ({
  name,
  type,
  size,
  read: async () => new Uint8Array(size).fill(name.charCodeAt(0)),
});

describe('report rules', () => {
  it('masks every non-empty secret string whole, at any depth, and keeps the rest', () => {
    expect(
      maskSettings({
        'cloudAsr.apiKey': 'sk-12345678901',
        short_token: 'abc',
        password: '',
        appId: 42,
        nested: [{ client_secret: 'longer-secret-value', accessToken: 'x', name: 'keep' }],
        serverUrl: 'http://h',
      }),
    ).toEqual({
      'cloudAsr.apiKey': '***',
      short_token: '***',
      password: '',
      appId: 42,
      nested: [{ client_secret: '***', accessToken: '***', name: 'keep' }],
      serverUrl: 'http://h',
    });
  });

  it('keeps images only, five at most, and names the first broken screenshot rule', () => {
    const seven = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((n) => shot(n));
    expect(addScreenshots([], [shot('doc.pdf', 1, 'application/pdf'), ...seven]).map((s) => s.name)).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(screenshotProblem([shot('big.png', 6 * 1024 * 1024)])).toEqual({ key: 'diagnosticsReport.imageTooLarge', params: { name: 'big.png' } });
    expect(screenshotProblem(Array.from({ length: 5 }, (_, i) => shot(`s${i}`, 4_500_000)))).toEqual({ key: 'diagnosticsReport.maxTotalSize' });
    expect(screenshotProblem([shot('ok.png')])).toBeNull();
    expect(requirementProblem(null, '')?.key).toBe('diagnosticsReport.issueTypeRequired');
    expect(requirementProblem('other', '  ')?.key).toBe('diagnosticsReport.descriptionRequired');
    expect(requirementProblem('other', 'it hangs')).toBeNull();
    expect(defaultZipName(new Date('2026-03-04T23:59:00Z'))).toBe('vokra-diagnostics-2026-03-04.zip');
  });
});

describe('building and sending', () => {
  let fake: FakeBridge;
  let server: Server;
  let answer: { status: number; body: string };
  let received: { path: string; type: string; body: Buffer }[];

  beforeEach(async () => {
    received = [];
    answer = { status: 200, body: '{"ticket_id":"D-1"}' };
    server = createServer((req, res) => {
      const chunks: Buffer[] = [];
      req.on('data', (c: Buffer) => chunks.push(c));
      req.on('end', () => {
        received.push({ path: req.url ?? '', type: req.headers['content-type'] ?? '', body: Buffer.concat(chunks) });
        res.writeHead(answer.status, { 'content-type': 'application/json' }).end(answer.body);
      });
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    const base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    ({ fake } = installMemoryStore({ backendBaseUrl: base }));
    await initRuntimeConfig();
  });
  afterEach(async () => {
    uninstallFakeBridge();
    await new Promise((resolve) => server.close(resolve));
  });

  it('sends the masked settings and the screenshot bytes in one framed body', async () => {
    let body: Uint8Array | null = null;
    fake.answer('collect_settings', { serverUrl: 'http://h', apiKey: 'sk-secret-1234' });
    fake.handle('create_diagnostics_zip_raw', (args) => {
      body = args as unknown as Uint8Array;
      return '/data/diagnostics/diagnostics-1.zip';
    });
    const path = await buildReportZip({ issueType: 'overlay', issueOccurrence: 'within_1h', description: '  stuck  ', screenshots: [shot('a.png', 3), shot('b.png', 2)] });
    expect(path).toBe('/data/diagnostics/diagnostics-1.zip');
    const bytes = body as unknown as Uint8Array;
    const length = new DataView(bytes.buffer, bytes.byteOffset).getUint32(0, true);
    const header = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + length)));
    expect(header).toEqual({
      description: 'stuck',
      issueType: 'overlay',
      settings: { serverUrl: 'http://h', apiKey: '***' },
      issueOccurrence: 'within_1h',
      images: [{ name: 'a.png', type: 'image/png', size: 3 }, { name: 'b.png', type: 'image/png', size: 2 }],
    });
    expect([...bytes.subarray(4 + length)]).toEqual([97, 97, 97, 98, 98]);

    fake.answer('create_diagnostics_zip_raw', null);
    await expect(buildReportZip({ issueType: 'crash', issueOccurrence: 'today', description: '', screenshots: [] })).rejects.toThrow('Failed to create diagnostics zip');
  });

  it('uploads the zip as the form field "diagnostics" and answers the ticket; a refusal is its status and text', async () => {
    fake.answer('read_diagnostics_zip_bytes', new Uint8Array([80, 75, 5, 6]));
    expect(await sendReportZip('/z.zip')).toBe('D-1');
    expect(received[0].path).toBe('/api/diagnostics');
    expect(received[0].type).toMatch(/^multipart\/form-data; boundary=/);
    const text = received[0].body.toString('latin1');
    expect(text).toContain('name="diagnostics"; filename="diagnostics.zip"');
    expect(text).toContain('Content-Type: application/zip\r\n\r\nPK\x05\x06\r\n');

    answer = { status: 413, body: ' {"error":"payload_too_large"} \n' };
    await expect(sendReportZip('/z.zip')).rejects.toThrow('Upload failed: 413 {"error":"payload_too_large"}');

    fake.answer('read_diagnostics_zip_bytes', new Uint8Array());
    await expect(sendReportZip('/z.zip')).rejects.toThrow('Failed to read diagnostics zip');
  });
});
