// Framed request body of the `_raw` commands: u32 LE header length, the JSON
// header in UTF-8, then the raw bytes.

const encoder = new TextEncoder();

export function framedBody(header: unknown, bytes: Uint8Array): Uint8Array {
  const head = encoder.encode(JSON.stringify(header));
  const body = new Uint8Array(4 + head.length + bytes.length);
  new DataView(body.buffer).setUint32(0, head.length, true);
  body.set(head, 4);
  body.set(bytes, 4 + head.length);
  return body;
}

/** Raw answers arrive as bytes; tolerate a JSON byte array too. Empty reads as null. */
export function bytesOrNull(value: unknown): Uint8Array | null {
  let bytes: Uint8Array | null = null;
  if (value instanceof Uint8Array) bytes = value;
  else if (value instanceof ArrayBuffer) bytes = new Uint8Array(value);
  else if (Array.isArray(value)) bytes = Uint8Array.from(value as number[]);
  return bytes && bytes.length > 0 ? bytes : null;
}

export function concatBytes(parts: Uint8Array[]): Uint8Array {
  const total = parts.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(total);
  let offset = 0;
  for (const part of parts) {
    out.set(part, offset);
    offset += part.length;
  }
  return out;
}

/** Pending chunks as one frame; a single chunk goes out unchanged. */
export function joinChunks(chunks: Uint8Array[]): Uint8Array {
  return chunks.length === 1 ? chunks[0] : concatBytes(chunks);
}
