import { describe, expect, it } from 'vitest';
import { barHeights, cleanLabel, displayLabel, isVirtualLabel, newWaveBarState, normaliseSelectedMicId, planMicrophone, readEndpoints, describeActiveMic, micSourceIdentity } from './microphones';
import { translate } from '../i18n';

const endpoint = (name: string, isVirtual: boolean, extra: Partial<{ isDefault: boolean; isDefaultCommunications: boolean }> = {}) => ({
  name, isVirtual, isDefault: false, isDefaultCommunications: false, ...extra,
});
const device = (deviceId: string, label: string) => ({ deviceId, groupId: '', label });

describe('microphone names', () => {
  it.each([
    ['USB Audio (046d:0825)', 'USB Audio'],
    ['  Headset  ', 'Headset'],
    ['Mic (Realtek)', 'Mic (Realtek)'],
  ])('cleans %j to %j', (label, clean) => expect(cleanLabel(label)).toBe(clean));

  it.each([
    ['Default - USB Audio (046d:0825)', 'USB Audio'],
    ['communications: Headset', 'Headset'],
    ['DEFAULT — Mic', 'Mic'],
    ['Default', ''],
    [' Communications ', ''],
    ['Default Mic', 'Default Mic'],
  ])('shows %j as %j', (label, shown) => expect(displayLabel(label)).toBe(shown));

  it.each([[' Default ', ''], ['communications', ''], ['abc', 'abc'], [7, '']])('normalises the selected id %j', (id, out) =>
    expect(normaliseSelectedMicId(id)).toBe(out));

  it('judges a label virtual only when every endpoint of that name agrees', () => {
    const endpoints = [endpoint('Cable Output', true), endpoint('Mic', false), endpoint('Twin', true), endpoint('twin', false)];
    expect(isVirtualLabel('cable output', endpoints)).toBe(true);
    expect(isVirtualLabel('Mic (046d:0825)', endpoints)).toBe(false);
    expect(isVirtualLabel('Twin', endpoints)).toBeNull();
    expect(isVirtualLabel('Other', endpoints)).toBeNull();
  });

  it('drops endpoints without a text name or a boolean isVirtual', () => {
    expect(readEndpoints([{ name: 'a', isVirtual: true }, { name: 3, isVirtual: true }, { name: 'b' }, null])).toEqual([
      endpoint('a', true),
    ]);
    expect(readEndpoints('junk')).toEqual([]);
  });
});

describe('planMicrophone', () => {
  const virtualDefault = endpoint('Cable Output', true, { isDefault: true });
  const usb = endpoint('USB Audio', false);
  const headset = endpoint('Headset', false, { isDefaultCommunications: true });
  const devices = [device('default', 'Default - Cable Output'), device('v1', 'Cable Output'), device('u1', 'USB Audio (046d:0825)'), device('h1', 'Headset')];

  it.each([
    ['an explicit choice', 'u1', [virtualDefault], devices, '', { deviceId: 'u1', reason: 'explicit' }],
    ['a real default', '', [usb, endpoint('Mic', false, { isDefault: true })], devices, '', { deviceId: '', reason: 'default' }],
    ['labels still hidden', '', [virtualDefault, usb], [device('', '')], '', { deviceId: '', reason: 'unmapped', avoidedName: 'Cable Output' }],
    ['no real microphone', '', [virtualDefault], [device('v1', 'Cable Output')], '', { deviceId: '', reason: 'virtual_no_alternative', avoidedName: 'Cable Output' }],
    ['the communications device first', '', [virtualDefault, usb, headset], devices, '', { deviceId: 'h1', reason: 'virtual_avoided', chosenName: 'Headset' }],
    ['the remembered device before it', '', [virtualDefault, usb, headset], devices, 'usb audio', { deviceId: 'u1', reason: 'virtual_avoided', chosenName: 'USB Audio' }],
    ['else the first real one', '', [virtualDefault, usb], devices, '', { deviceId: 'u1', reason: 'virtual_avoided', avoidedName: 'Cable Output', chosenName: 'USB Audio' }],
  ])('%s', (_name, selected, endpoints, webDevices, remembered, plan) => {
    expect(planMicrophone(selected, endpoints, webDevices, remembered)).toMatchObject(plan);
  });
});

describe('barHeights', () => {
  it('rises toward loud slices fast, falls slowly, and keeps the minimum on silence', () => {
    const state = newWaveBarState(4, 3);
    const loud = new Int16Array(400).fill(8000);
    const up = barHeights(loud, state, { barCount: 4, minHeight: 3, maxHeight: 18 });
    expect(up.every((h) => h > 3 && h < 18)).toBe(true);
    const quiet = barHeights(new Int16Array(400), state, { barCount: 4, minHeight: 3, maxHeight: 18 });
    for (let i = 0; i < 4; i++) expect(up[i] - quiet[i]).toBeCloseTo((up[i] - 3) * 0.12, 6);
    expect(barHeights(new Int16Array(0), state, { barCount: 4 })).toBe(state.prevHeights);
    expect(barHeights(loud, state, { barCount: 6 })).toHaveLength(6);
  });
});

describe('the microphone a run speaks into', () => {
  const devices = [
    { deviceId: 'default', groupId: 'g1', label: 'Default - USB Mic (1234:abcd)' },
    { deviceId: 'usb', groupId: 'g1', label: 'USB Mic (1234:abcd)' },
    { deviceId: 'cable', groupId: 'g2', label: 'CABLE Output' },
  ];
  it.each([
    [{ deviceId: 'usb', groupId: '', label: 'USB Mic (1234:abcd)' }, 'usb', 'fixed:device:usb', 'USB Mic'],
    [{ deviceId: 'default', groupId: 'g2', label: 'Default - CABLE Output' }, '', 'auto:device:cable', 'CABLE Output'],
    [{ deviceId: '', groupId: 'g9', label: 'Communications - Headset' }, 'default', 'auto:group:g9:headset', 'Headset'],
    [{ deviceId: '', groupId: '', label: '' }, '', 'auto:label:' + translate('mic.title').toLowerCase(), translate('mic.title')],
  ])('%j chosen as %j is %s, named %s', (capture, selected, identity, label) => {
    expect(micSourceIdentity(capture, selected, devices)).toMatchObject({ identity, label });
  });

  it('is virtual only when every endpoint of its name says so', () => {
    const endpoints = [{ name: 'CABLE Output', enumerator: 'SW', isVirtual: true, isDefault: true, isDefaultCommunications: false }];
    expect(describeActiveMic({ deviceId: 'cable', groupId: '', label: 'CABLE Output' }, devices, endpoints)).toEqual({ label: 'CABLE Output', isVirtual: true });
    expect(describeActiveMic({ deviceId: 'usb', groupId: '', label: '' }, devices, endpoints)).toEqual({ label: 'USB Mic (1234:abcd)', isVirtual: null });
    expect(describeActiveMic({ deviceId: 'usb', groupId: '', label: '' }, devices, [])).toMatchObject({ isVirtual: null });
  });
});
