// The front end's one observable store and the actions that change it: the open folder and its
// photos, selection and filters, culling preferences, undo and redo of edits, background work and
// the notice on screen.
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import * as bridge from "../lib/bridge";
import { isFeatureUnavailable } from "../lib/features";
import type {
  CollectionEntry,
  CreateCollectionInput,
  CropMode,
  CullOptions,
  CullSummary,
  DngMode,
  EditSliders,
  FolderRunHistory,
  JobProgress,
  LocalVlmStatus,
  PhotoEntry,
  SessionReply,
  TabName,
  TrainingResult,
  VlmDownloadProgress,
} from "../lib/types";

export type CullFilter =
  | "all"
  | "picked"
  | "rejected"
  | "keep"
  | "romantic"
  | "blurry"
  | "closedEyes"
  | "lowQuality"
  | "duplicate"
  | "edited";

export interface Toast {
  id: number;
  tone: "info" | "success" | "error";
  text: string;
}
export interface UndoEntry {
  photoId: string;
  before: EditSliders;
  after: EditSliders;
}
export type UndoBatch = UndoEntry[];

export interface SelectionPreset {
  id: string;
  label: string;
  summary: string;
  blurThreshold: number;
  eyesClosedThreshold: number;
  duplicateSensitivity: number;
  qualityThreshold: number;
  groupDuplicates: boolean;
}

export type TrainingRequest =
  | {
      kind: "lightroom";
      profileId: string;
      profileName: string;
      catalogPath: string;
      maxSamples?: number | null;
    }
  | {
      kind: "files";
      profileId: string;
      profileName: string;
      files: string[];
      maxSamples?: number | null;
    }
  | {
      kind: "folder";
      profileId: string;
      profileName: string;
      folder: string;
      maxSamples?: number | null;
    }
  | { kind: "currentShoot"; profileId: string; profileName: string };

export interface AppState {
  folder: string | null;
  activeCollection: CollectionEntry | null;
  photos: PhotoEntry[];
  activePhotoId: string | null;
  selectedIds: string[];
  cullFilter: CullFilter;
  cullViewMode: "grid" | "loupe";
  editOnlyPicked: boolean;
  visionAssist: boolean;
  aiCropMode: CropMode;
  cullOptions: CullOptions;
  dngXmpMode: DngMode;
  trainSampleMode: "smart" | "all";
  lastCullSummary: CullSummary | null;
  folderRunHistory: FolderRunHistory | null;
  showBefore: boolean;
  copiedEdits: EditSliders | null;
  undoStack: UndoBatch[];
  redoStack: UndoBatch[];
  job: JobProgress | null;
  trainingJob: JobProgress | null;
  trainingProfileId: string | null;
  trainingProfileName: string | null;
  vlmDownloading: boolean;
  vlmProgress: VlmDownloadProgress | null;
  aiSetupModalOpen: boolean;
  toast: Toast | null;
}

export const selectionPresets: SelectionPreset[] = [
  {
    id: "advanced",
    label: "Advanced",
    summary:
      "I shoot intentionally to keep. Removes blurs, closed eyes, clear throwaways, and near-identical bursts with no expression change.",
    blurThreshold: 0.22,
    eyesClosedThreshold: 0.3,
    duplicateSensitivity: 0.15,
    qualityThreshold: 0.25,
    groupDuplicates: true,
  },
  {
    id: "intermediate",
    label: "Intermediate",
    summary:
      "I overshoot a bit to not miss the moment. Balances sharp, well-composed keepers while trimming extra burst frames.",
    blurThreshold: 0.26,
    eyesClosedThreshold: 0.314,
    duplicateSensitivity: 0.5,
    qualityThreshold: 0.36,
    groupDuplicates: true,
  },
  {
    id: "beginner",
    label: "Beginner",
    summary:
      "I shoot lots of photos and want to narrow down to a few favorites. Stricter focus, blinks, visual quality, and broader burst grouping.",
    blurThreshold: 0.3,
    eyesClosedThreshold: 0.34,
    duplicateSensitivity: 0.7,
    qualityThreshold: 0.48,
    groupDuplicates: true,
  },
];

export const TOAST_LIFETIME_MS = 5200;
export const COLLECTION_SYNC_DELAY_MS = 400;
export const UNDO_DEPTH = 40;
export const VLM_EXPECTED_BYTES = 2969031116;
export const PREFS_KEY = "pelquora_editor_selection_prefs_v1";
export const AI_SETUP_DISMISSED_KEY = "pelquora_editor_ai_setup_dismissed_v1";

export function defaultCullOptions(): CullOptions {
  return {
    engineMode: "basic",
    qualityThreshold: 0.36,
    allowRomanticClosedEyes: true,
    blurThreshold: 0.26,
    eyesClosedThreshold: 0.314,
    groupDuplicates: true,
    duplicateSensitivity: 0.5,
    autoApplyFlags: true,
    markMode: "flag",
    selectionStars: 5,
  };
}

export function initialState(): AppState {
  return {
    folder: null,
    activeCollection: null,
    photos: [],
    activePhotoId: null,
    selectedIds: [],
    cullFilter: "all",
    cullViewMode: "grid",
    editOnlyPicked: true,
    visionAssist: true,
    aiCropMode: "off",
    cullOptions: defaultCullOptions(),
    dngXmpMode: "embed",
    trainSampleMode: "smart",
    lastCullSummary: null,
    folderRunHistory: null,
    showBefore: false,
    copiedEdits: null,
    undoStack: [],
    redoStack: [],
    job: null,
    trainingJob: null,
    trainingProfileId: null,
    trainingProfileName: null,
    vlmDownloading: false,
    vlmProgress: null,
    aiSetupModalOpen: false,
    toast: null,
  };
}

export const appStore = createStore<AppState>()(() => initialState());

export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useStore(appStore, selector);
}

const get = () => appStore.getState();
/** Applies an updater; returning the same record is no change. */
function update(updater: (state: AppState) => AppState | Partial<AppState>) {
  appStore.setState((state) => {
    const next = updater(state);
    return next === state ? state : next;
  }, false);
}
export function setState(partial: Partial<AppState>) {
  appStore.setState(partial);
}

// ---------------------------------------------------------------------------------------------
// Module state outside the store

let toastSeq = 0;
let toastTimer: ReturnType<typeof setTimeout> | null = null;
let openRequestSeq = 0;
let pendingLastTab: { id: string; route: string } | null = null;
let collectionSyncTimer: ReturnType<typeof setTimeout> | null = null;
let downloadCancelFlag = false;
// Each flag or rating request raises the mark number of its photos, so a re-read after a failure
// leaves alone a photo that a newer request changed meanwhile.
const markSeqs = new Map<string, number>();

type Hook<A extends unknown[] = []> = ((...args: A) => unknown) | null;
const hooks = {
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

function callHook<A extends unknown[]>(hook: Hook<A>, ...args: A) {
  if (!hook) return;
  try {
    hook(...args);
  } catch {
    // a hook's failure never stops the action that called it
  }
}

/** Test helper: back to the state of a fresh page. */
export function resetStoreForTests() {
  if (toastTimer) clearTimeout(toastTimer);
  if (collectionSyncTimer) clearTimeout(collectionSyncTimer);
  toastSeq = 0;
  toastTimer = null;
  markSeqs.clear();
  openRequestSeq = 0;
  pendingLastTab = null;
  collectionSyncTimer = null;
  downloadCancelFlag = false;
  for (const key of Object.keys(hooks) as (keyof typeof hooks)[]) hooks[key] = null;
  appStore.setState(initialState(), true);
}

// ---------------------------------------------------------------------------------------------
// Utilities

export function errorText(error: unknown): string {
  return String(error);
}

export function plural(n: number, one: string, many: string) {
  return n === 1 ? one : many;
}

/** The "s" that follows a count's noun ("1 photo", "2 photos"). */
export const pluralSuffix = (n: number) => plural(n, "", "s");

export function folderLeafName(path: string | null | undefined): string {
  if (!path) return "";
  const trimmed = path.replace(/[\\/]+$/, "");
  if (!trimmed) return path;
  const parts = trimmed.split(/[\\/]/);
  const last = parts[parts.length - 1];
  return last || path;
}

export function formatRecentTime(unixSeconds: number | null | undefined, now = new Date()): string {
  if (!unixSeconds || !Number.isFinite(unixSeconds)) return "";
  const date = new Date(unixSeconds * 1000);
  const sameDay = (a: Date, b: Date) =>
    a.getFullYear() === b.getFullYear() &&
    a.getMonth() === b.getMonth() &&
    a.getDate() === b.getDate();
  if (sameDay(date, now))
    return `Today ${date.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" })}`;
  const yesterday = new Date(now);
  yesterday.setDate(now.getDate() - 1);
  if (sameDay(date, yesterday)) return "Yesterday";
  return date.toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

export function routeForTab(tab: string | null | undefined): string {
  if (tab === "edit") return "/edit";
  if (tab === "deliver") return "/deliver";
  return "/cull";
}

export function isFolderSwitchError(error: unknown): boolean {
  const text = errorText(error).toLowerCase();
  return text.includes("folder scan canceled") || text.includes("folder switch superseded");
}

export const grouped = (n: number) => n.toLocaleString();

// ---------------------------------------------------------------------------------------------
// Notices

export function showToast(text: string, tone: Toast["tone"] = "info") {
  toastSeq += 1;
  const id = toastSeq;
  update(() => ({ toast: { id, tone, text } }));
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    update((s) => (s.toast && s.toast.id === id ? { toast: null } : s));
  }, TOAST_LIFETIME_MS);
}

export function dismissToast() {
  update(() => ({ toast: null }));
}

// ---------------------------------------------------------------------------------------------
// Selection and filters

function clampStars(stars: unknown): number {
  const n = typeof stars === "number" && Number.isFinite(stars) ? Math.round(stars) : 0;
  if (!n) return 5;
  return Math.min(5, Math.max(1, n));
}

export function isSelectedPhoto(
  photo: PhotoEntry,
  cullOptions: CullOptions = get().cullOptions,
): boolean {
  if (cullOptions.markMode === "star")
    return photo.rating >= clampStars(cullOptions.selectionStars);
  return photo.flag === 1;
}

export function isEditCandidate(photo: PhotoEntry): boolean {
  return photo.flag !== -1 && (photo.flag === 1 || photo.rating > 0);
}

export function selectionLabel(cullOptions: CullOptions = get().cullOptions): string {
  return cullOptions.markMode === "star" ? `${clampStars(cullOptions.selectionStars)}★+` : "Picked";
}

export function filterPhotos(
  photos: PhotoEntry[],
  filter: CullFilter,
  cullOptions: CullOptions = get().cullOptions,
): PhotoEntry[] {
  const status = (p: PhotoEntry) => p.cull?.status;
  switch (filter) {
    case "all":
      return photos;
    case "picked":
      return photos.filter((p) => isSelectedPhoto(p, cullOptions));
    case "rejected":
      return photos.filter((p) => p.flag === -1);
    case "keep":
      return photos.filter((p) => status(p) === "keep" || status(p) === "romanticClosedEyes");
    case "romantic":
      return photos.filter((p) => status(p) === "romanticClosedEyes");
    case "blurry":
    case "closedEyes":
    case "lowQuality":
    case "duplicate":
      return photos.filter((p) => status(p) === filter);
    case "edited":
      return photos.filter((p) => p.edited);
    default:
      return photos;
  }
}

export function editVisiblePhotos(photos: PhotoEntry[], editOnlyPicked: boolean): PhotoEntry[] {
  if (!editOnlyPicked) return photos;
  const candidates = photos.filter(isEditCandidate);
  return candidates.length ? candidates : photos;
}

export function photosForRoute(state: AppState, route: string): PhotoEntry[] {
  if (route === "/cull") return filterPhotos(state.photos, state.cullFilter, state.cullOptions);
  if (route === "/edit") return editVisiblePhotos(state.photos, state.editOnlyPicked);
  return state.photos;
}

export function selectPhoto(
  id: string,
  options: { multi?: boolean; range?: boolean; visibleIds?: string[] } = {},
) {
  update((s) => {
    if (options.range && s.activePhotoId && options.visibleIds) {
      const a = options.visibleIds.indexOf(s.activePhotoId);
      const b = options.visibleIds.indexOf(id);
      if (a >= 0 && b >= 0) {
        const [lo, hi] = a < b ? [a, b] : [b, a];
        return { selectedIds: options.visibleIds.slice(lo, hi + 1), activePhotoId: id };
      }
    }
    if (options.multi) {
      let selection = s.selectedIds.includes(id)
        ? s.selectedIds.filter((x) => x !== id)
        : [...s.selectedIds, id];
      if (!selection.length) selection = [id];
      return { selectedIds: selection, activePhotoId: id };
    }
    return { selectedIds: [id], activePhotoId: id };
  });
}

function fitSelection(s: AppState, visible: PhotoEntry[]): Partial<AppState> {
  const ids = visible.map((p) => p.id);
  const active =
    s.activePhotoId && ids.includes(s.activePhotoId) ? s.activePhotoId : (ids[0] ?? null);
  let selection = s.selectedIds.filter((id) => ids.includes(id));
  if (!selection.length) selection = active ? [active] : [];
  return { activePhotoId: active, selectedIds: selection };
}

export function setCullFilter(filter: CullFilter) {
  update((s) => ({
    cullFilter: filter,
    ...fitSelection(s, filterPhotos(s.photos, filter, s.cullOptions)),
  }));
}

export function setEditOnlyPicked(flag: boolean) {
  update((s) => ({ editOnlyPicked: flag, ...fitSelection(s, editVisiblePhotos(s.photos, flag)) }));
}

// ---------------------------------------------------------------------------------------------
// Session, collections and navigation

export interface SessionLike {
  folder: string | null;
  photos: PhotoEntry[];
  collection?: CollectionEntry | null;
  lastCullSummary?: CullSummary | null;
  folderRunHistory?: FolderRunHistory | null;
}

export function applySession(reply: SessionLike) {
  update((s) => {
    const collection = reply.collection ?? null;
    const same =
      reply.folder === s.folder && (collection?.id ?? null) === (s.activeCollection?.id ?? null);
    const ids = new Set(reply.photos.map((p) => p.id));
    const firstId = reply.photos[0]?.id ?? null;
    const activePhotoId =
      same && s.activePhotoId && ids.has(s.activePhotoId) ? s.activePhotoId : firstId;
    let selectedIds = same ? s.selectedIds.filter((id) => ids.has(id)) : [];
    if (!selectedIds.length) selectedIds = activePhotoId ? [activePhotoId] : [];
    return {
      folder: reply.folder,
      activeCollection: collection,
      photos: reply.photos,
      activePhotoId,
      selectedIds,
      cullFilter: same ? s.cullFilter : "all",
      editOnlyPicked: same ? s.editOnlyPicked : true,
      undoStack: same ? s.undoStack : [],
      redoStack: same ? s.redoStack : [],
      lastCullSummary: reply.lastCullSummary ?? (same ? s.lastCullSummary : null),
      folderRunHistory: reply.folderRunHistory ?? (same ? s.folderRunHistory : null),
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
    update(() => ({ activeCollection: entry }));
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
  update((s) => {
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

export function tabForRoute(route: string): TabName | null {
  if (route === "/cull") return "cull";
  if (route === "/edit") return "edit";
  if (route === "/deliver") return "deliver";
  return null;
}

export function recordLastTab(route: string, collectionId: string | null | undefined) {
  const tab = tabForRoute(route);
  if (!tab || !collectionId) return;
  if (isLastTabPending(collectionId, route)) return;
  const active = get().activeCollection;
  if (!active || active.id !== collectionId || active.lastTab === tab) return;
  update((s) =>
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
  if (!get().activeCollection) return;
  if (collectionSyncTimer) clearTimeout(collectionSyncTimer);
  collectionSyncTimer = setTimeout(() => {
    collectionSyncTimer = null;
    callHook(hooks.collectionsChanged);
  }, COLLECTION_SYNC_DELAY_MS);
}

// ---------------------------------------------------------------------------------------------
// Photo updates and undo

export function mergePhotos(list: PhotoEntry[]) {
  if (!list.length) return;
  const byId = new Map(list.map((p) => [p.id, p]));
  update((s) => {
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

export function replacePhotos(list: PhotoEntry[]) {
  update((s) => {
    const ids = new Set(list.map((p) => p.id));
    const activePhotoId =
      s.activePhotoId && ids.has(s.activePhotoId) ? s.activePhotoId : (list[0]?.id ?? null);
    return { photos: list, activePhotoId };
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
  const folder = get().folder;
  const collectionId = get().activeCollection?.id ?? null;
  let reply: SessionReply;
  try {
    reply = await bridge.getSession();
  } catch {
    return;
  }
  const now = get();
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
 * native side, which may have kept part of the change. A command this version lacks changed
 * nothing, so there is nothing to re-read.
 */
export function reportChangeFailure(error: unknown, ids: string[], keep?: (id: string) => boolean) {
  showToast(errorText(error), "error");
  if (!isFeatureUnavailable(error) && ids.length) void rereadPhotos(ids, keep);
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
    return true;
  } catch (error) {
    reportChangeFailure(error, ids, (id) => markSeqs.get(id) === seqs.get(id));
    return false;
  }
}

const copyEdits = (e: EditSliders): EditSliders => JSON.parse(JSON.stringify(e)) as EditSliders;

export function pushUndoBatch(batch: UndoBatch) {
  if (!batch.length) return;
  update((s) => ({ undoStack: [...s.undoStack.slice(-(UNDO_DEPTH - 1)), batch], redoStack: [] }));
}

/** Pushes one photo's change; the batch returned identifies it for `dropUndoBatch`. */
export function pushEditUndo(photoId: string, before: EditSliders, after: EditSliders): UndoBatch {
  const batch = [{ photoId, before: copyEdits(before), after: copyEdits(after) }];
  pushUndoBatch(batch);
  return batch;
}

/** Takes back a batch pushed for a change the native side then refused (if it is still there). */
export function dropUndoBatch(batch: UndoBatch) {
  update((s) =>
    s.undoStack.includes(batch) ? { undoStack: s.undoStack.filter((b) => b !== batch) } : s,
  );
}

async function replay(direction: "undo" | "redo") {
  callHook(hooks.beforeUndo);
  const s = get();
  const stack = direction === "undo" ? s.undoStack : s.redoStack;
  const batch = stack[stack.length - 1];
  if (!batch) return;
  let replies: PhotoEntry[];
  try {
    replies = await Promise.all(
      batch.map((entry) =>
        bridge.updatePhotoEdits(
          entry.photoId,
          direction === "undo" ? entry.before : entry.after,
          true,
          s.dngXmpMode,
        ),
      ),
    );
  } catch (error) {
    // The stacks stay as they were; some entries of the batch may have been applied.
    reportChangeFailure(
      error,
      batch.map((entry) => entry.photoId),
    );
    return;
  }
  mergePhotos(replies);
  update((state) => {
    const from = direction === "undo" ? state.undoStack : state.redoStack;
    const to = direction === "undo" ? state.redoStack : state.undoStack;
    const index = from.lastIndexOf(batch);
    if (index < 0) return state;
    const nextFrom = [...from.slice(0, index), ...from.slice(index + 1)];
    const nextTo = [...to, batch];
    return direction === "undo"
      ? { undoStack: nextFrom, redoStack: nextTo }
      : { redoStack: nextFrom, undoStack: nextTo };
  });
}

export const undo = () => replay("undo");
export const redo = () => replay("redo");

// ---------------------------------------------------------------------------------------------
// Preferences

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
export function writeStorage(key: string, value: string) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // a lost write is ignored
  }
}

function savePrefs() {
  const s = get();
  const o = s.cullOptions;
  const prefs = {
    engineMode: o.engineMode,
    qualityThreshold: o.qualityThreshold,
    markMode: o.markMode,
    selectionStars: o.selectionStars,
    blurThreshold: o.blurThreshold,
    eyesClosedThreshold: o.eyesClosedThreshold,
    duplicateSensitivity: o.duplicateSensitivity,
    groupDuplicates: o.groupDuplicates,
    allowRomanticClosedEyes: o.allowRomanticClosedEyes,
    dngXmpMode: s.dngXmpMode,
    trainSampleMode: s.trainSampleMode,
    visionAssist: s.visionAssist,
    aiCropMode: s.aiCropMode,
  };
  writeStorage(PREFS_KEY, JSON.stringify(prefs));
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function loadSelectionPrefs() {
  const text = readStorage(PREFS_KEY);
  if (text === null) return;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return;
  }
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return;
  const p = raw as Record<string, unknown>;
  update((s) => {
    const o: CullOptions = { ...s.cullOptions };
    o.markMode = p.markMode === "star" ? "star" : "flag";
    o.selectionStars = finite(p.selectionStars) ? clamp(Math.round(p.selectionStars), 1, 5) : 5;
    if (p.engineMode === "localVisionModel") o.engineMode = "localVisionModel";
    else if (p.engineMode === "basic" || p.engineMode === "appleNeuralEngine")
      o.engineMode = "basic";
    if (finite(p.qualityThreshold)) o.qualityThreshold = clamp(p.qualityThreshold, 0, 0.72);
    if (finite(p.blurThreshold)) o.blurThreshold = clamp(p.blurThreshold, 0.12, 0.42);
    if (finite(p.eyesClosedThreshold))
      o.eyesClosedThreshold = clamp(p.eyesClosedThreshold, 0, 0.44);
    if (finite(p.duplicateSensitivity))
      o.duplicateSensitivity = clamp(p.duplicateSensitivity, 0, 1);
    if (typeof p.groupDuplicates === "boolean") o.groupDuplicates = p.groupDuplicates;
    if (typeof p.allowRomanticClosedEyes === "boolean")
      o.allowRomanticClosedEyes = p.allowRomanticClosedEyes;
    if (
      o.groupDuplicates &&
      Math.abs(o.blurThreshold - 0.24) <= 0.002 &&
      Math.abs(o.eyesClosedThreshold - 0.3) <= 0.002 &&
      Math.abs(o.duplicateSensitivity - 0.4) <= 0.002
    ) {
      o.blurThreshold = 0.26;
      o.eyesClosedThreshold = 0.314;
      o.duplicateSensitivity = 0.5;
    }
    return {
      cullOptions: o,
      dngXmpMode: p.dngXmpMode === "sidecar" ? "sidecar" : "embed",
      trainSampleMode: p.trainSampleMode === "all" ? "all" : "smart",
      visionAssist: typeof p.visionAssist === "boolean" ? p.visionAssist : true,
      aiCropMode:
        p.aiCropMode === "basicStraighten" || p.aiCropMode === "ruleOfThirds"
          ? p.aiCropMode
          : "off",
    };
  });
}

export function setCullOptions(partial: Partial<CullOptions>) {
  update((s) => ({ cullOptions: { ...s.cullOptions, ...partial } }));
  savePrefs();
}

/** The auto-apply switch is not remembered: it is on after every start. */
export function setAutoApplyFlags(flag: boolean) {
  update((s) => ({ cullOptions: { ...s.cullOptions, autoApplyFlags: flag } }));
}

export function applySelectionPreset(id: string) {
  const preset = selectionPresets.find((p) => p.id === id);
  if (!preset) return;
  setCullOptions({
    blurThreshold: preset.blurThreshold,
    eyesClosedThreshold: preset.eyesClosedThreshold,
    duplicateSensitivity: preset.duplicateSensitivity,
    qualityThreshold: preset.qualityThreshold,
    groupDuplicates: preset.groupDuplicates,
  });
}

export function setMarkMode(markMode: "flag" | "star", stars?: number) {
  update((s) => ({
    cullOptions: {
      ...s.cullOptions,
      markMode,
      selectionStars: finite(stars) ? clamp(Math.round(stars), 1, 5) : s.cullOptions.selectionStars,
    },
  }));
  savePrefs();
}

export function setDngXmpMode(mode: DngMode) {
  update(() => ({ dngXmpMode: mode }));
  savePrefs();
}
export function setTrainSampleMode(mode: "smart" | "all") {
  update(() => ({ trainSampleMode: mode }));
  savePrefs();
}
export function setVisionAssist(flag: boolean) {
  update(() => ({ visionAssist: flag }));
  savePrefs();
}
export function setAiCropMode(mode: CropMode) {
  update(() => ({ aiCropMode: mode }));
  savePrefs();
}

export function matchSelectionPreset(o: CullOptions): SelectionPreset | null {
  for (const preset of selectionPresets) {
    if (preset.groupDuplicates !== o.groupDuplicates) continue;
    if (Math.abs(preset.blurThreshold - o.blurThreshold) >= 0.006) continue;
    if (Math.abs(preset.eyesClosedThreshold - o.eyesClosedThreshold) >= 0.006) continue;
    if (Math.abs(preset.duplicateSensitivity - o.duplicateSensitivity) >= 0.006) continue;
    if (o.engineMode !== "basic" && Math.abs(preset.qualityThreshold - o.qualityThreshold) >= 0.015)
      continue;
    return preset;
  }
  return null;
}

// ---------------------------------------------------------------------------------------------
// Vision model

export function isVisionSetupDismissed(): boolean {
  return readStorage(AI_SETUP_DISMISSED_KEY) === "1";
}
export function dismissVisionSetup() {
  writeStorage(AI_SETUP_DISMISSED_KEY, "1");
  update(() => ({ aiSetupModalOpen: false }));
}
export function setVisionSetupOpen(flag: boolean) {
  update(() => ({ aiSetupModalOpen: flag }));
}

export async function downloadVisionModel() {
  if (get().vlmDownloading) return;
  downloadCancelFlag = false;
  update(() => ({
    vlmDownloading: true,
    vlmProgress: {
      stage: "Starting Qwen3-VL 4B download…",
      downloadedBytes: 0,
      totalBytes: VLM_EXPECTED_BYTES,
      percent: 0,
    },
  }));
  try {
    const status = await bridge.downloadLocalVlm();
    callHook(hooks.visionStatus, status);
    callHook(hooks.visionStatusChanged);
    setCullOptions({ engineMode: "localVisionModel" });
    dismissVisionSetup();
    showToast("Full Local AI Model (Qwen3-VL 4B) installed and enabled.", "success");
  } catch (error) {
    callHook(hooks.visionStatusChanged);
    if (downloadCancelFlag || errorText(error).toLowerCase().includes("cancel"))
      showToast("Download canceled. Partial progress is saved if you resume later.", "info");
    else showToast(errorText(error), "error");
  } finally {
    downloadCancelFlag = false;
    update(() => ({ vlmDownloading: false, vlmProgress: null }));
  }
}

export function applyVisionDownloadProgress(progress: VlmDownloadProgress) {
  update((s) => (s.vlmDownloading && progress.percent < 100 ? { vlmProgress: progress } : s));
}

export async function cancelVisionModelDownload() {
  downloadCancelFlag = true;
  update((s) =>
    s.vlmProgress ? { vlmProgress: { ...s.vlmProgress, stage: "Canceling download…" } } : s,
  );
  try {
    const status = await bridge.cancelLocalVlmDownload();
    callHook(hooks.visionStatus, status);
  } catch {
    // ignored: the running download ends with its own message
  }
  callHook(hooks.visionStatusChanged);
}

export async function removeVisionModel() {
  try {
    const status = await bridge.deleteLocalVlm();
    callHook(hooks.visionStatus, status);
    if (get().cullOptions.engineMode === "localVisionModel")
      setCullOptions({ engineMode: "basic" });
    callHook(hooks.visionStatusChanged);
    showToast("Removed Local Vision AI model to free disk space.", "info");
  } catch (error) {
    callHook(hooks.visionStatusChanged);
    showToast(errorText(error), "error");
  }
}

// ---------------------------------------------------------------------------------------------
// Background work

export function applyJobProgress(progress: JobProgress) {
  update(() => ({ job: progress }));
}
export function applyTrainingProgress(progress: JobProgress) {
  update(() => ({ trainingJob: progress }));
}
/** Clears `job` only while it still names the given job. */
export function clearJob(name?: string) {
  update((s) => (s.job && (name === undefined || s.job.job === name) ? { job: null } : s));
}

export function trainingDetails(result: TrainingResult): string {
  const parts: string[] = [];
  if ((result.reusedSaved ?? 0) > 0) parts.push(`${grouped(result.reusedSaved ?? 0)} resumed`);
  if ((result.smartPreviewsUsed ?? 0) > 0)
    parts.push(`${grouped(result.smartPreviewsUsed ?? 0)} via Smart Previews`);
  if (result.skipped > 0) parts.push(`${grouped(result.skipped)} skipped`);
  return parts.length ? ` · ${parts.join(", ")}` : "";
}

export async function startProfileTraining(request: TrainingRequest) {
  if (get().trainingJob) {
    showToast(
      "Profile training is already running in the background. Pause or wait for it to finish first.",
      "info",
    );
    return;
  }
  update(() => ({
    trainingProfileId: request.profileId,
    trainingProfileName: request.profileName,
    trainingJob: {
      job: "train",
      done: 0,
      total: 1,
      label: `Preparing background training for "${request.profileName}"…`,
    },
  }));
  try {
    let result: TrainingResult;
    if (request.kind === "lightroom")
      result = await bridge.trainProfileFromLightroom(
        request.profileId,
        request.catalogPath,
        request.maxSamples ?? null,
      );
    else if (request.kind === "files")
      result = await bridge.trainProfileFromFiles(
        request.profileId,
        request.files,
        request.maxSamples ?? null,
      );
    else if (request.kind === "folder")
      result = await bridge.trainProfile(
        request.profileId,
        request.folder,
        request.maxSamples ?? null,
      );
    else result = await bridge.trainProfileFromCurrentShoot(request.profileId);
    callHook(hooks.profilesChanged);
    if (result.canceledEarly) {
      showToast(
        `Training paused — saved +${grouped(result.added)} edits to "${result.profileName}" (${grouped(result.totalSamples)} total). Run Train again anytime to resume.`,
        "info",
      );
    } else {
      showToast(
        `Trained "${result.profileName}" (+${grouped(result.added)} new, ${grouped(result.updated)} updated${trainingDetails(result)} · ${grouped(result.totalSamples)} total edits).`,
        "success",
      );
    }
  } catch (error) {
    callHook(hooks.profilesChanged);
    showToast(errorText(error), "error");
  } finally {
    update(() => ({ trainingJob: null, trainingProfileId: null, trainingProfileName: null }));
  }
}
