// What the client tells the companion server about itself.

import { getClientRuntimeInfo } from '../bridge';

export type ClientInfo = Record<string, unknown> | null;

/** The runtime fields the companion server keeps about a client, in its own names. */
export function clientMeta(info: ClientInfo, full: boolean): Record<string, unknown> | undefined {
  if (!info) return undefined;
  const meta: Record<string, unknown> = {
    user_id: info.userId,
    device_id: info.deviceId,
    client_version: info.clientVersion,
    platform: info.platform,
    os_version: info.osVersion,
  };
  if (full)
    Object.assign(meta, {
      hostname: info.hostname,
      local_ip: info.localIp,
      system_locale: info.systemLocale,
      cpu_cores: info.cpuCores,
      memory_mb: info.memoryMb,
    });
  return meta;
}

export async function runtimeInfo(): Promise<ClientInfo> {
  try {
    const info = await getClientRuntimeInfo();
    return info && typeof info === 'object' ? (info as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}
