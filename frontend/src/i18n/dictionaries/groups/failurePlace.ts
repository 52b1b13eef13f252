import type { Group } from '../types';

// Where in a file a native failure was found, before its reason: a
// setting's place ("appSettings.webdav.url: it holds a backslash").
export const failurePlace = {
  setting: ['{setting}：{reason}', '{setting}: {reason}'],
} satisfies Group;
