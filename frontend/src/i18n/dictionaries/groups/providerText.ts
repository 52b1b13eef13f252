import type { Group } from '../types';

// Failures of the speech services' native code that name the service
// ("{service}"), told by the service's name in `serviceName`.
export const providerText = {
  missingApiKey: ['{service}还缺少 API 密钥，请在设置里补上', '{service} is missing the API Key; complete it in Settings'],
} satisfies Group;
