import type { Group } from '../types';

// WebDAV texts beyond the product's list.
export const webdavOwn = {
  urlUserInfo: ['地址里不能包含账号或密码，请分别填写到“账号”和“密码”中。', 'The address cannot contain an account or password; enter them in Account and Password instead.'],
} satisfies Group;
