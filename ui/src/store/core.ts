// The one observable store of the page's view state, its updaters and the hooks through which
// the pages and the start-up code take part in the store's actions. The session the native side
// holds lives in the query cache (session.ts).
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import type { LocalVlmStatus } from "../lib/types";

/**
 * The page's view state: the union of the slices' states (notices, selection, edits,
 * preferences, vision, jobs). appStore.ts, which gathers the slices and makes the store's
 * state, composes it by merging their states into this interface, so that this module, which
 * every slice imports, imports no slice.
 */
// eslint-disable-next-line @typescript-eslint/no-empty-object-type -- composed in appStore.ts
export interface AppState {}

// The store starts empty here: appStore.ts, which gathers the slices, installs their initial
// state before any page code runs, so that no slice's module depends on another's through this
// one.
export const appStore = createStore<AppState>()(() => ({}) as AppState);

export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useStore(appStore, selector);
}

export const get = () => appStore.getState();
/** Applies an updater; returning the same record is no change. */
export function update(updater: (state: AppState) => AppState | Partial<AppState>) {
  appStore.setState((state) => {
    const next = updater(state);
    return next === state ? state : next;
  }, false);
}
export function setState(partial: Partial<AppState>) {
  appStore.setState(partial);
}

type Hook<A extends unknown[] = []> = ((...args: A) => unknown) | null;
export const hooks = {
  beforeFolderSwitch: null as Hook,
  beforeUndo: null as Hook,
  profilesChanged: null as Hook,
  collectionsChanged: null as Hook,
  visionStatusChanged: null as Hook,
  visionStatus: null as Hook<[LocalVlmStatus]>,
};
export const setBeforeFolderSwitchHook = (fn: Hook) => (hooks.beforeFolderSwitch = fn);
export const setBeforeUndoHook = (fn: Hook) => (hooks.beforeUndo = fn);
export const setProfilesChangedHook = (fn: Hook) => (hooks.profilesChanged = fn);
export const setCollectionsChangedHook = (fn: Hook) => (hooks.collectionsChanged = fn);
export const setVisionStatusChangedHook = (fn: Hook) => (hooks.visionStatusChanged = fn);
export const setVisionStatusHook = (fn: Hook<[LocalVlmStatus]>) => (hooks.visionStatus = fn);

export function callHook<A extends unknown[]>(hook: Hook<A>, ...args: A) {
  if (!hook) return;
  try {
    hook(...args);
  } catch {
    // a hook's failure never stops the action that called it
  }
}

export function resetHooksForTests() {
  for (const key of Object.keys(hooks) as (keyof typeof hooks)[]) hooks[key] = null;
}
