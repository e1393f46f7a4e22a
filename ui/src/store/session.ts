// The shoot open on the native side, held in the query cache under "session" (the folder, its
// collection, its photos, the last cull summary and the folder's run history), and the actions
// that open folders and collections, merge photos the native side changed and mark photos. The
// view state an opening resets (selection, filters, undo) lives in the store.
import { useSyncExternalStore } from "react";
import * as bridge from "../lib/bridge";
import { queryClient } from "../lib/queries";
import type {
  CollectionEntry,
  CreateCollectionInput,
  CullSummary,
  FolderRunHistory,
  PhotoEntry,
  SessionReply,
} from "../lib/types";
import { callHook, get, hooks, update } from "./core";
import { showToast, type Toast } from "./notices";
import {
  errorText,
  folderLeafName,
  isFolderSwitchError,
  listedItems,
  notSavedText,
  plural,
  routeForTab,
  tabForRoute,
} from "./text";

export interface Session {
  folder: string | null;
  activeCollection: CollectionEntry | null;
  photos: PhotoEntry[];
  lastCullSummary: CullSummary | null;
  folderRunHistory: FolderRunHistory | null;
}

export const SESSION_KEY = ["session"] as const;

const NO_SESSION: Session = Object.freeze({
  folder: null,
  activeCollection: null,
  photos: [],
  lastCullSummary: null,
  folderRunHistory: null,
});

// Only the actions below write the session (from the replies of the commands that change it), so
// it never goes stale, is never collected, and each write keeps the photos it was given.
queryClient.setQueryDefaults(SESSION_KEY, {
  staleTime: Infinity,
  gcTime: Infinity,
  structuralSharing: false,
});

/** The session as the query cache holds it (an empty one before any opening). */
export function readSession(): Session {
  return queryClient.getQueryData<Session>(SESSION_KEY) ?? NO_SESSION;
}

/** Applies an updater to the session; returning the same record is no change. */
export function writeSession(updater: (session: Session) => Session | Partial<Session>) {
  const held = readSession();
  const next = updater(held);
  if (next === held) return;
  queryClient.setQueryData<Session>(SESSION_KEY, { ...held, ...next });
}

// The cache tells its listeners at once (its observers only on a later turn), so a component
// sees a new session in the same render as the store's view state written with it.
function subscribeSession(onChange: () => void) {
  return queryClient.getQueryCache().subscribe((event) => {
    if (event.query.queryKey[0] === SESSION_KEY[0]) onChange();
  });
}

/** A part of the session, read in a component that renders again when it changes. */
export function useSession<T>(selector: (session: Session) => T): T {
  return useSyncExternalStore(subscribeSession, () => selector(readSession()));
}

export const COLLECTION_SYNC_DELAY_MS = 400;

let openRequestSeq = 0;
let pendingLastTab: { id: string; route: string } | null = null;
let collectionSyncTimer: ReturnType<typeof setTimeout> | null = null;
// Each flag or rating request raises the mark number of its photos, so a re-read after a failure
// leaves alone a photo that a newer request changed meanwhile.
const markSeqs = new Map<string, number>();

export function resetSessionForTests() {
  if (collectionSyncTimer) clearTimeout(collectionSyncTimer);
  collectionSyncTimer = null;
  openRequestSeq = 0;
  pendingLastTab = null;
  markSeqs.clear();
  queryClient.removeQueries({ queryKey: SESSION_KEY, exact: true });
}

export interface SessionLike {
  folder: string | null;
  photos: PhotoEntry[];
  collection?: CollectionEntry | null;
  lastCullSummary?: CullSummary | null;
  folderRunHistory?: FolderRunHistory | null;
}

export function applySession(reply: SessionLike) {
  const held = readSession();
  const collection = reply.collection ?? null;
  const same =
    reply.folder === held.folder &&
    (collection?.id ?? null) === (held.activeCollection?.id ?? null);
  writeSession(() => ({
    folder: reply.folder,
    activeCollection: collection,
    photos: reply.photos,
    lastCullSummary: reply.lastCullSummary ?? (same ? held.lastCullSummary : null),
    folderRunHistory: reply.folderRunHistory ?? (same ? held.folderRunHistory : null),
  }));
  update((s) => {
    const ids = new Set(reply.photos.map((p) => p.id));
    const firstId = reply.photos[0]?.id ?? null;
    const activePhotoId =
      same && s.activePhotoId && ids.has(s.activePhotoId) ? s.activePhotoId : firstId;
    let selectedIds = same ? s.selectedIds.filter((id) => ids.has(id)) : [];
    if (!selectedIds.length) selectedIds = activePhotoId ? [activePhotoId] : [];
    return {
      activePhotoId,
      selectedIds,
      cullFilter: same ? s.cullFilter : "all",
      editOnlyPicked: same ? s.editOnlyPicked : true,
      undoStack: same ? s.undoStack : [],
      redoStack: same ? s.redoStack : [],
    };
  });
}

/**
 * Applies the shoot that is open on the native side, as `get_session` reports it at start-up (or
 * after a reload of the page inside a running application). The reply reflects the native state
 * from before any folder or collection opened since the request was sent, so it is dropped when
 * such an open began meanwhile: the newer open owns the folder on screen. A failure is ignored.
 * `isLive` lets the caller drop a reply that arrives after it went away. Yes when it was applied.
 */
export async function loadStartupSession(isLive: () => boolean = () => true): Promise<boolean> {
  const seq = openRequestSeq;
  let reply: SessionReply;
  try {
    reply = await bridge.getSession();
  } catch {
    return false;
  }
  if (!isLive() || seq !== openRequestSeq) return false;
  applySession({
    folder: reply.folder,
    photos: reply.photos ?? [],
    collection: reply.collection ?? null,
    lastCullSummary: reply.lastCullSummary ?? null,
    folderRunHistory: reply.folderRunHistory ?? null,
  });
  return true;
}

type OpenKind = "quick" | "collection" | "create";

/** The notice after an open: the count of photos loaded, or plainly that the folder holds none. */
export function openedNotice(
  kind: OpenKind,
  reply: Pick<SessionReply, "folder" | "photos" | "collection"> &
    Partial<Pick<SessionReply, "skippedFiles">>,
  name?: string,
): [string, Toast["tone"]] {
  const [text, tone] = openedCountNotice(kind, reply, name);
  const skipped = reply.skippedFiles ?? [];
  if (!skipped.length) return [text, tone];
  const named = listedItems(skipped.map((f) => `${f.name} (${f.reason})`));
  return [
    `${text}. Skipped ${skipped.length} ${plural(skipped.length, "file", "files")}: ${named}`,
    tone,
  ];
}

function openedCountNotice(
  kind: OpenKind,
  reply: Pick<SessionReply, "folder" | "photos" | "collection">,
  name?: string,
): [string, Toast["tone"]] {
  const count = reply.photos.length;
  const leaf = folderLeafName(reply.folder);
  const collection =
    kind === "collection"
      ? (reply.collection?.name ?? leaf)
      : (reply.collection?.name ?? name ?? "");
  if (count === 0) {
    if (kind === "quick")
      return [`${leaf} holds no photos: choose a folder of RAW, DNG or JPEG files`, "info"];
    if (kind === "collection")
      return [`Opened "${collection}": its folder holds no photos`, "info"];
    return [`Collection "${collection}" ready: its folder holds no photos`, "info"];
  }
  const photosWord = `${count} ${plural(count, "photo", "photos")}`;
  if (kind === "quick") return [`Quick Edit: loaded ${photosWord} from ${leaf}`, "success"];
  if (kind === "collection") return [`Opened "${collection}" (${photosWord})`, "success"];
  return [`Collection "${collection}" ready (${photosWord})`, "success"];
}

async function runOpen(
  kind: OpenKind,
  send: () => Promise<SessionReply>,
  detail: { name?: string },
  throwOnError = false,
): Promise<SessionReply | null> {
  openRequestSeq += 1;
  const seq = openRequestSeq;
  if (kind === "quick") pendingLastTab = null;
  if (hooks.beforeFolderSwitch) {
    try {
      await hooks.beforeFolderSwitch();
    } catch {
      // the open goes on
    }
  }
  if (seq !== openRequestSeq) return null;
  const label =
    kind === "quick"
      ? "Opening shoot folder…"
      : kind === "collection"
        ? "Opening collection…"
        : "Creating collection…";
  update(() => ({ job: { job: "scan", done: 0, total: 1, label } }));
  try {
    const reply = await send();
    if (seq !== openRequestSeq) return null;
    if (kind !== "quick" && reply.collection) {
      pendingLastTab = { id: reply.collection.id, route: routeForTab(reply.collection.lastTab) };
    }
    applySession(reply);
    if (kind !== "quick") {
      callHook(hooks.collectionsChanged);
      callHook(hooks.profilesChanged);
    }
    showToast(...openedNotice(kind, reply, detail.name));
    return reply;
  } catch (error) {
    if (kind === "create") {
      callHook(hooks.collectionsChanged);
      if (throwOnError) throw error;
    }
    if (seq === openRequestSeq && !isFolderSwitchError(error)) showToast(errorText(error), "error");
    return null;
  } finally {
    if (seq === openRequestSeq && get().job?.job === "scan") update(() => ({ job: null }));
  }
}

export async function openQuickEditFolder(path: string): Promise<boolean> {
  const reply = await runOpen("quick", () => bridge.openFolder(path), {});
  return reply !== null;
}

export async function openCollection(id: string): Promise<CollectionEntry | null> {
  const reply = await runOpen("collection", () => bridge.openCollection(id), {});
  return reply ? (reply.collection ?? null) : null;
}

function cleanInput(input: CreateCollectionInput): CreateCollectionInput {
  const out: CreateCollectionInput = {
    name: input.name,
    folderPath: input.folderPath,
    tags: input.tags,
    profileId: input.profileId ?? null,
  };
  if (input.shootDate && input.shootDate.trim()) out.shootDate = input.shootDate.trim();
  if (input.notes && input.notes.trim()) out.notes = input.notes.trim();
  if (input.lastTab) out.lastTab = input.lastTab;
  return out;
}

export async function createCollection(
  input: CreateCollectionInput,
  options: { throwOnError?: boolean } = {},
): Promise<CollectionEntry | null> {
  const clean = cleanInput(input);
  const reply = await runOpen(
    "create",
    () => bridge.createCollection(clean),
    { name: input.name },
    options.throwOnError,
  );
  return reply ? (reply.collection ?? null) : null;
}

export async function saveCurrentFolderAsCollection(
  input: CreateCollectionInput,
  options: { throwOnError?: boolean } = {},
): Promise<CollectionEntry | null> {
  try {
    const entry = await bridge.saveCurrentFolderAsCollection(cleanInput(input));
    writeSession(() => ({ activeCollection: entry }));
    callHook(hooks.collectionsChanged);
    callHook(hooks.profilesChanged);
    showToast(`Saved "${entry.name}" to your Collections Library.`, "success");
    return entry;
  } catch (error) {
    if (options.throwOnError) throw error;
    showToast(errorText(error), "error");
    return null;
  }
}

export function updateActiveCollection(entry: CollectionEntry | null, removedId?: string | null) {
  writeSession((s) => {
    if (entry && s.activeCollection && s.activeCollection.id === entry.id)
      return { activeCollection: entry };
    if (!entry && removedId && s.activeCollection && s.activeCollection.id === removedId)
      return { activeCollection: null };
    return s;
  });
}

export function isLastTabPending(id: string | null | undefined, route: string): boolean {
  if (!pendingLastTab) return false;
  if (pendingLastTab.id !== id || pendingLastTab.route === route) {
    pendingLastTab = null;
    return false;
  }
  return true;
}

export function recordLastTab(route: string, collectionId: string | null | undefined) {
  const tab = tabForRoute(route);
  if (!tab || !collectionId) return;
  if (isLastTabPending(collectionId, route)) return;
  const active = readSession().activeCollection;
  if (!active || active.id !== collectionId || active.lastTab === tab) return;
  writeSession((s) =>
    s.activeCollection && s.activeCollection.id === collectionId
      ? { activeCollection: { ...s.activeCollection, lastTab: tab } }
      : s,
  );
  bridge.setCollectionLastTab(collectionId, tab).then(
    () => syncCollectionsNow(),
    () => {},
  );
}

export function syncCollectionsNow() {
  callHook(hooks.collectionsChanged);
}

export function scheduleCollectionSync() {
  if (!readSession().activeCollection) return;
  if (collectionSyncTimer) clearTimeout(collectionSyncTimer);
  collectionSyncTimer = setTimeout(() => {
    collectionSyncTimer = null;
    callHook(hooks.collectionsChanged);
  }, COLLECTION_SYNC_DELAY_MS);
}

export function mergePhotos(list: PhotoEntry[]) {
  if (!list.length) return;
  const byId = new Map(list.map((p) => [p.id, p]));
  writeSession((s) => {
    let changed = false;
    const photos = s.photos.map((p) => {
      const next = byId.get(p.id);
      if (next) {
        changed = true;
        return next;
      }
      return p;
    });
    return changed ? { photos } : s;
  });
  scheduleCollectionSync();
}

/**
 * The photos of `list` that are newer than the page's copies of them: an event sent before a
 * later change of a photo whose reply the page has merged since carries an older revision, and
 * its values would put what that change replaced back on the page. Photos the page does not hold
 * are left out.
 */
export function newerPhotos(list: PhotoEntry[]): PhotoEntry[] {
  const known = new Map(readSession().photos.map((p) => [p.id, p.rev]));
  return list.filter((p) => {
    const rev = known.get(p.id);
    return rev !== undefined && rev < p.rev;
  });
}

export function replacePhotos(list: PhotoEntry[]) {
  writeSession(() => ({ photos: list }));
  update((s) => {
    const ids = new Set(list.map((p) => p.id));
    const activePhotoId =
      s.activePhotoId && ids.has(s.activePhotoId) ? s.activePhotoId : (list[0]?.id ?? null);
    return { activePhotoId };
  });
  scheduleCollectionSync();
}

/**
 * Re-reads the listed photos from the native side after a change it refused, so that what the
 * page shows is what the native side holds. A photo is merged only while `keep` still holds for
 * it when the answer comes (no newer change of it began), and nothing is merged once another
 * folder or collection opened meanwhile. A failed re-read changes nothing.
 */
export async function rereadPhotos(
  ids: string[],
  keep: (id: string) => boolean = () => true,
): Promise<void> {
  const seq = openRequestSeq;
  const folder = readSession().folder;
  const collectionId = readSession().activeCollection?.id ?? null;
  let reply: SessionReply;
  try {
    reply = await bridge.getSession();
  } catch {
    return;
  }
  const now = readSession();
  if (
    seq !== openRequestSeq ||
    now.folder !== folder ||
    (now.activeCollection?.id ?? null) !== collectionId ||
    reply.folder !== folder
  )
    return;
  const wanted = new Set(ids);
  mergePhotos((reply.photos ?? []).filter((p) => wanted.has(p.id) && keep(p.id)));
}

/**
 * A command that changes photos failed: the notice says so, and the photos are re-read from the
 * native side, which may have kept part of the change.
 */
export function reportChangeFailure(error: unknown, ids: string[], keep?: (id: string) => boolean) {
  showToast(errorText(error), "error");
  if (ids.length) void rereadPhotos(ids, keep);
}

/**
 * Shows the notice of a change whose write failed for some of `photos` (the photos it changed,
 * as the native side replied them); gives whether it did.
 */
export function reportNotSaved(photos: PhotoEntry[]): boolean {
  const text = notSavedText(photos);
  if (text) showToast(text, "error");
  return text !== null;
}

/**
 * Sets the flag or the star rating of photos and merges the photos as the native side now holds
 * them. The marks on screen change only with the reply; a failure shows its notice.
 */
export async function markPhotos(
  kind: "flag" | "rating",
  ids: string[],
  value: number,
): Promise<boolean> {
  if (!ids.length) return false;
  const seqs = new Map(ids.map((id) => [id, (markSeqs.get(id) ?? 0) + 1]));
  for (const [id, n] of seqs) markSeqs.set(id, n);
  const dngMode = get().dngXmpMode;
  try {
    const reply = await (kind === "flag"
      ? bridge.setPhotoFlag(ids, value, dngMode)
      : bridge.setPhotoRating(ids, value, dngMode));
    mergePhotos(reply);
    reportNotSaved(reply);
    return true;
  } catch (error) {
    reportChangeFailure(error, ids, (id) => markSeqs.get(id) === seqs.get(id));
    return false;
  }
}
