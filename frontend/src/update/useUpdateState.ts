import { useSyncExternalStore } from 'react';
import { readUpdateState, subscribeUpdateState, type UpdateState } from './updateService';

export function useUpdateState(): UpdateState {
  return useSyncExternalStore(subscribeUpdateState, readUpdateState);
}
