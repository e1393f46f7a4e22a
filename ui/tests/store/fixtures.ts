// The store tests' shared fixtures: photos, session replies, a deferred promise, the combined
// state and a fresh store before each test.
import { afterEach, beforeEach, vi } from "vitest";
import { neutralEdits } from "../../src/lib/demo";
import type { PhotoEntry, SessionReply } from "../../src/lib/types";
import { appStore, readSession, resetStoreForTests } from "../../src/store/appStore";

export function photo(id: string, extra: Partial<PhotoEntry> = {}): PhotoEntry {
  return {
    id,
    filename: `${id}.jpg`,
    path: `/shoot/${id}.jpg`,
    isRaw: false,
    width: 100,
    height: 80,
    capturedUnix: null,
    camera: "",
    lens: "",
    iso: 0,
    aperture: 0,
    shutter: "",
    flag: 0,
    rating: 0,
    label: "",
    edits: neutralEdits(0, 0),
    edited: false,
    xmpSynced: false,
    xmpError: null,
    saveError: null,
    startNote: null,
    cull: null,
    rev: 1,
    ...extra,
  };
}

export function session(
  folder: string | null,
  ids: string[],
  collectionId: string | null = null,
): SessionReply {
  return {
    folder,
    photos: ids.map((id) => photo(id)),
    recentFolders: [],
    collection: collectionId
      ? ({ id: collectionId, name: collectionId, lastTab: "edit" } as SessionReply["collection"])
      : null,
    lastCullSummary: null,
    folderRunHistory: null,
    skippedFiles: [],
  };
}

export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The store's view state with the session the query cache holds.
export const state = () => ({ ...appStore.getState(), ...readSession() });

beforeEach(() => {
  resetStoreForTests();
  localStorage.clear();
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});
