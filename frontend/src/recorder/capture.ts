// What the recorder needs of the microphone capture.

export interface CaptureResult {
  deviceId: string;
  groupId: string;
  label: string;
}

export interface AudioCaptureApi {
  open(deviceId: string, onChunk: (chunk: Uint8Array) => void, onFrame: (frame: Int16Array) => void, noiseSuppression: boolean): Promise<CaptureResult>;
  stop(): Promise<void>;
}
