// The native bridge: one wrapper per command the page uses (over the generated typed wrappers
// for the commands that are native), the event subscriptions, the file and folder dialogs, the
// opener and the image URL builders. Inside the application every call
// goes through the transport module; outside it the demo library answers.
import {
  createDemoLibrary,
  demoCoverPicture,
  demoPhotoPicture,
  DEMO_CATALOG_PATH,
  DEMO_DNG_PATH,
  DEMO_EDITOR_PATH,
  DEMO_FOLDER,
  type DemoLibrary,
} from "./demo";
import { commandsOver } from "./generated/commands";
import { imageUrl, invoke, listen, transportKind } from "./transport";
import type {
  AiCropReply,
  AutoAdjustOptions,
  AutoAdjustReply,
  CollectionEntry,
  CreateCollectionInput,
  CropMode,
  CullOptions,
  CullRunReply,
  DngMode,
  EditInReply,
  EditSliders,
  ExportReply,
  ExternalEditorConfig,
  ExternalEditorConfigReply,
  JobProgress,
  LocalVlmStatus,
  PelquoraStatus,
  PhotoEntry,
  ProfileSummary,
  PublishGalleryRequest,
  PublishReply,
  SignInPoll,
  SignInStart,
  SyncGroup,
  TabName,
  TrainingResult,
  UpdateCollectionInput,
  VisionCapabilities,
  VlmDownloadProgress,
} from "./types";

/** True when the page runs against the native side (the window or the loopback server). */
export function isInShell(): boolean {
  if (typeof window === "undefined") return false;
  return transportKind() !== "none";
}

function platformText(): string {
  if (typeof navigator === "undefined") return "";
  const nav = navigator as Navigator & { userAgentData?: { platform?: string } };
  return nav.userAgentData?.platform || navigator.platform || navigator.userAgent || "";
}

export function isWindows(): boolean {
  return /windows|win32|win64/i.test(platformText());
}

function isMacText(): boolean {
  const ua = typeof navigator === "undefined" ? "" : navigator.userAgent;
  return /mac|darwin/i.test(platformText()) || /mac|darwin/i.test(ua);
}

/** Shortcut labels: "⌘" on macOS, "Ctrl+" elsewhere (Linux and Windows). */
export function shortcutPrefix(): string {
  return isMacText() ? "⌘" : "Ctrl+";
}

export function isMacShell(): boolean {
  return isInShell() && isMacText();
}

/** The platform name of the vision capabilities: "linux" here, "windows" or "macos" elsewhere. */
export function hostPlatform(): string {
  if (isWindows()) return "windows";
  if (isMacText()) return "macos";
  return "linux";
}

let demoLibrary: DemoLibrary | null = null;
export function demo(): DemoLibrary {
  if (!demoLibrary) demoLibrary = createDemoLibrary(hostPlatform());
  return demoLibrary;
}
/** Test helper: start the demo library afresh. */
export function resetDemoForTests() {
  demoLibrary = null;
}

/** Calls a native command; its error answer passes unchanged. */
export function invokeCommand<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(command, args);
}

function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (isInShell()) return invokeCommand<T>(command, args);
  return Promise.resolve().then(() => demo().handle(command, args) as T);
}

// Where DNG metadata goes is one setting of the application, kept natively: inside it the
// commands name no mode and the native side follows its setting; the demo library is told the
// page's.
const mode = (dngMode?: DngMode | null) => (isInShell() ? null : (dngMode ?? null));

// The native commands (ui/src/lib/generated/commands.ts, from the native command table), each
// with its argument and reply types; outside the application the demo library answers them.
const native = commandsOver((command, args) =>
  call<unknown>(command, args as Record<string, unknown>),
);

// Library and session
export const getSession = () => native.getSession();
export const openFolder = (path: string) => native.openFolder({ path });
export const listCollections = () => native.listCollections();
export const findCollectionByFolder = (path: string) => native.findCollectionByFolder({ path });
export const createCollection = (input: CreateCollectionInput) =>
  native.createCollection({ input });
export const openCollection = (id: string) => native.openCollection({ id });
export const updateCollection = (input: UpdateCollectionInput) =>
  native.updateCollection({ input });
export const relocateCollection = (id: string, newFolderPath: string) =>
  native.relocateCollection({ id, newFolderPath });
export const deleteCollection = (id: string) => native.deleteCollection({ id });
export const setCollectionLastTab = (id: string, tab: TabName) =>
  native.setCollectionLastTab({ id, tab });
export const saveCurrentFolderAsCollection = (input: CreateCollectionInput) =>
  native.saveCurrentFolderAsCollection({ input });
export const revealFolder = (path: string) => native.revealFolder({ path });
export const removeRecentFolder = (path: string) => native.removeRecentFolder({ path });
export const getStartupNotices = () => native.getStartupNotices();

// Photo metadata
export const setPhotoFlag = (ids: string[], flag: number, dngMode?: DngMode | null) =>
  native.setPhotoFlag({ ids, flag, dngMode: mode(dngMode) });
export const setPhotoRating = (ids: string[], rating: number, dngMode?: DngMode | null) =>
  native.setPhotoRating({ ids, rating, dngMode: mode(dngMode) });
/**
 * Stores a photo's edits. An undo or redo gives `replayFrom`, the edits its step left: the native
 * side sets back only what the step changed, and keeps what another program wrote since.
 */
export const updatePhotoEdits = (
  id: string,
  edits: EditSliders,
  persist?: boolean,
  dngMode?: DngMode | null,
  replayFrom?: EditSliders,
) =>
  native.updatePhotoEdits({
    id,
    edits,
    persist: persist ?? true,
    dngMode: mode(dngMode),
    ...(replayFrom ? { replayFrom } : {}),
  });
/** Copies the sliders of `groups` in `edits` onto the photos, the white balance only with its group. */
export const applyEditsBatch = (
  ids: string[],
  edits: EditSliders,
  groups: ReadonlySet<SyncGroup>,
  dngMode?: DngMode | null,
) =>
  native.applyEditsBatch({
    ids,
    edits,
    includeWb: groups.has("whiteBalance"),
    dngMode: mode(dngMode),
    groups: [...groups],
  });
export const resetPhotoEdits = (ids: string[], dngMode?: DngMode | null) =>
  native.resetPhotoEdits({ ids, dngMode: mode(dngMode) });
export const resetPhotoCrop = (photoId: string, dngMode?: DngMode | null) =>
  native.resetPhotoCrop({ photoId, dngMode: mode(dngMode) });
export const saveXmpSidecars = (
  photoIds: string[],
  mirrorPickedStars?: number | null,
  dngMode?: DngMode | null,
) =>
  native.saveXmpSidecars({
    photoIds,
    mirrorPickedStars: mirrorPickedStars ?? null,
    dngMode: mode(dngMode),
  });

// Jobs
export const cancelActiveJob = () => native.cancelActiveJob();
export const cancelTrainingJob = () => native.cancelTrainingJob();

// AI culling and the local vision model
export const runAiCull = (
  options: CullOptions,
  photoIds?: string[] | null,
  dngMode?: DngMode | null,
) =>
  call<CullRunReply>("run_ai_cull", {
    options,
    photoIds: photoIds && photoIds.length ? photoIds : null,
    dngMode: mode(dngMode),
  });
export const applyCullFlags = (
  includeRomantic: boolean,
  markMode?: string | null,
  selectionStars?: number | null,
  dngMode?: DngMode | null,
) =>
  call<PhotoEntry[]>("apply_cull_flags", {
    includeRomantic,
    markMode: markMode ?? "flag",
    selectionStars: selectionStars ?? 5,
    dngMode: mode(dngMode),
  });
export const getVisionCapabilities = () => call<VisionCapabilities>("get_vision_capabilities");
export const downloadLocalVlm = () => call<LocalVlmStatus>("download_local_vlm");
export const cancelLocalVlmDownload = () => call<LocalVlmStatus>("cancel_local_vlm_download");
export const deleteLocalVlm = () => call<LocalVlmStatus>("delete_local_vlm");

// AI auto-adjust, cropping and profiles
export const runAiAutoAdjust = (
  photoIds: string[],
  profileId: string | null,
  dngMode: DngMode | null | undefined,
  options: AutoAdjustOptions | null,
  recordFolderRun: boolean | null,
) =>
  call<AutoAdjustReply>("run_ai_auto_adjust", {
    photoIds,
    profileId,
    dngMode: mode(dngMode),
    options,
    recordFolderRun,
  });
export const runAiCrop = (photoIds: string[], cropMode: CropMode, dngMode?: DngMode | null) =>
  call<AiCropReply>("run_ai_crop", { photoIds, cropMode, dngMode: mode(dngMode) });
export const listProfiles = () => call<ProfileSummary[]>("list_profiles");
export const setActiveProfile = (id: string) =>
  call<ProfileSummary[]>("set_active_profile", { id });
export const createProfile = (name: string) => call<ProfileSummary[]>("create_profile", { name });
export const deleteProfile = (id: string) => call<ProfileSummary[]>("delete_profile", { id });
export const importProfile = (path: string) => call<ProfileSummary[]>("import_profile", { path });
export const trainProfile = (profileId: string, folder: string, maxSamples: number | null) =>
  call<TrainingResult>("train_profile", { profileId, folder, maxSamples });
export const trainProfileFromFiles = (
  profileId: string,
  files: string[],
  maxSamples: number | null,
) => call<TrainingResult>("train_profile_from_files", { profileId, files, maxSamples });
export const trainProfileFromLightroom = (
  profileId: string,
  catalogPath: string,
  maxSamples: number | null,
) => call<TrainingResult>("train_profile_from_lightroom", { profileId, catalogPath, maxSamples });
export const trainProfileFromCurrentShoot = (profileId: string) =>
  call<TrainingResult>("train_profile_from_current_shoot", { profileId });

// Export, external editors and galleries
export const exportJpegs = (
  photoIds: string[],
  destDir: string,
  longEdge: number | null,
  quality: number,
) => call<ExportReply>("export_jpegs", { photoIds, destDir, longEdge, quality });
export const getExternalEditorConfig = () =>
  call<ExternalEditorConfigReply>("get_external_editor_config");
export const saveExternalEditorConfig = (config: ExternalEditorConfig) =>
  call<ExternalEditorConfig>("save_external_editor_config", { config });
export const editInExternalEditor = (
  photoIds: string[],
  editorPath: string | null,
  editMode: "adjusted" | "copy" | "original" = "adjusted",
) => call<EditInReply>("edit_in_external_editor", { photoIds, editorPath, mode: editMode });
export const pelquoraStatus = () => call<PelquoraStatus>("pelquora_status");
// The device sign-in has no demo: outside the application these reject with the missing-bridge error.
export const pelquoraStartSignIn = () => invokeCommand<SignInStart>("pelquora_start_sign_in");
export const pelquoraPollSignIn = () => invokeCommand<SignInPoll>("pelquora_poll_sign_in");
export const pelquoraSignOut = () => call<null>("pelquora_sign_out");
export const pelquoraPublishGallery = (request: PublishGalleryRequest) =>
  call<PublishReply>("pelquora_publish_gallery", { request });

export const getDngMetadataMode = () => native.getDngMetadataMode({});
export const setDngMetadataMode = (dngMode: DngMode) =>
  native.setDngMetadataMode({ mode: dngMode });

// Events
type Unsubscribe = () => void;
function subscribe<T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  if (!isInShell()) return Promise.resolve(() => {});
  return listen(event, (payload) => handler(payload as T));
}
export const onJobProgress = (handler: (p: JobProgress) => void) =>
  subscribe("job-progress", handler);
export const onTrainingProgress = (handler: (p: JobProgress) => void) =>
  subscribe("training-progress", handler);
export const onVlmDownloadProgress = (handler: (p: VlmDownloadProgress) => void) =>
  subscribe("vlm-download-progress", handler);
/** Files handed to an external editor that it saved: the photos refreshed from them. */
export const onExternalEditUpdated = (handler: (p: PhotoEntry[]) => void) =>
  subscribe("external-edit-updated", handler);
/** Photos of the open shoot whose files another program changed: the photos refreshed. */
export const onPhotoFileChanged = (handler: (p: PhotoEntry[]) => void) =>
  subscribe("photo-file-changed", handler);
/**
 * Photos of the open shoot whose sidecar or DNG packet another program changed: the photos with
 * the marks and edits taken up from it.
 */
export const onPhotoXmpChanged = (handler: (p: PhotoEntry[]) => void) =>
  subscribe("photo-xmp-changed", handler);
/**
 * Photos that read a sidecar the application just wrote for another photo of their name
 * (IMG_1.CR2 and IMG_1.DNG share IMG_1.xmp), when the command's reply was that photo alone: the
 * photos as they now show it.
 */
export const onSharedXmpShown = (handler: (p: PhotoEntry[]) => void) =>
  subscribe("shared-xmp-shown", handler);
/** The library file was found damaged and moved aside for a new library: the notice saying so. */
export const onLibraryDamaged = (handler: (text: string) => void) =>
  subscribe<string>("library-damaged", handler);
/** The loopback server no longer answers this page (it was started again): the text to show. */
export const onConnectionLost = (handler: (text: string) => void) =>
  subscribe<string>("pelquora://connection-lost", handler);

/** Folder drops on the window: the first path of a drop; drops without paths are ignored. */
export function onFolderDrop(handler: (path: string) => void): Promise<Unsubscribe> {
  return subscribe<unknown>("drag-drop", (payload) => {
    const paths =
      payload && typeof payload === "object" ? (payload as { paths?: unknown }).paths : null;
    if (Array.isArray(paths) && typeof paths[0] === "string" && paths[0]) handler(paths[0]);
  });
}

// Dialogs and the opener
interface DialogFilter {
  name: string;
  extensions: string[];
}
interface DialogOptions {
  title: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

// The loopback server has no native dialogs: a browser asks for the path as text instead.
function promptForPath(options: DialogOptions): unknown {
  const answer = window.prompt(options.title, "");
  if (answer === null || !answer.trim()) return null;
  const trimmed = answer.trim();
  return options.multiple
    ? trimmed
        .split("\n")
        .map((s) => s.trim())
        .filter(Boolean)
    : trimmed;
}

async function openDialog(options: DialogOptions): Promise<unknown> {
  if (transportKind() === "http") {
    return typeof window !== "undefined" && typeof window.prompt === "function"
      ? promptForPath(options)
      : null;
  }
  try {
    return await invokeCommand<unknown>("plugin:dialog|open", { options });
  } catch (error) {
    // A dialog that cannot open counts as cancelled; the reason goes to the console.
    console.warn(`The file dialog could not open: ${String(error)}`);
    return null;
  }
}

const asPath = (value: unknown): string | null =>
  typeof value === "string" && value ? value : null;

export async function chooseFolder(title: string): Promise<string | null> {
  if (!isInShell()) return DEMO_FOLDER;
  return asPath(await openDialog({ title, directory: true, multiple: false }));
}

export async function chooseProfileFile(): Promise<string | null> {
  if (!isInShell()) return null;
  return asPath(
    await openDialog({
      title: "Import Pelquora AI Profile",
      multiple: false,
      filters: [{ name: "Pelquora Profile", extensions: ["pqprofile"] }],
    }),
  );
}

export async function chooseExternalEditor(): Promise<string | null> {
  if (!isInShell()) return DEMO_EDITOR_PATH;
  const options: DialogOptions = { title: "Choose an External Photo Editor", multiple: false };
  if (isMacText()) {
    options.defaultPath = "/Applications";
    options.filters = [{ name: "macOS Application", extensions: ["app"] }];
  } else if (isWindows()) {
    options.filters = [{ name: "Windows Application", extensions: ["exe"] }];
  }
  return asPath(await openDialog(options));
}

export async function chooseLightroomCatalog(
  title = "Choose an Exported Lightroom Catalog (.lrcat)",
): Promise<string | null> {
  if (!isInShell()) return DEMO_CATALOG_PATH;
  return asPath(
    await openDialog({
      title,
      multiple: false,
      filters: [{ name: "Lightroom Catalog", extensions: ["lrcat"] }],
    }),
  );
}

export const PHOTO_EXTENSIONS = [
  "dng",
  "cr3",
  "cr2",
  "nef",
  "arw",
  "raf",
  "orf",
  "rw2",
  "pef",
  "srw",
  "jpg",
  "jpeg",
];

/** Normalises a dialog answer into a non-empty list of paths, or null. */
export function photoFilesAnswer(answer: unknown): string[] | null {
  if (typeof answer === "string") return answer ? [answer] : null;
  if (Array.isArray(answer)) {
    const paths = answer.filter((x): x is string => typeof x === "string");
    return paths.length ? paths : null;
  }
  return null;
}

export async function choosePhotoFiles(
  title = "Select Edited RAW, DNG, or JPEG Photos",
): Promise<string[] | null> {
  if (!isInShell()) return [DEMO_DNG_PATH];
  return photoFilesAnswer(
    await openDialog({
      title,
      multiple: true,
      filters: [{ name: "Photos (RAW, DNG, JPEG)", extensions: PHOTO_EXTENSIONS }],
    }),
  );
}

/** Opens a web address with the system's handler; an address the opener refuses opens nothing. */
export async function openExternalUrl(url: string): Promise<void> {
  if (!isInShell()) {
    window.open(url, "_blank", "noopener,noreferrer");
    return;
  }
  try {
    await invokeCommand("plugin:opener|open_url", { url });
  } catch (error) {
    console.warn(`Could not open ${url}: ${String(error)}`);
  }
}

/**
 * Why the image protocol refused a picture: the text of its answer (the file's damage, or the
 * kind of file the engine does not decode), or "" when it cannot be read. Over http a refusal
 * comes as a placeholder answer: 200, its status in X-Pelquora-Status, its reason percent-encoded
 * in X-Pelquora-Reason (and as the body). The request names no view: it neither supersedes the
 * view's own render nor is superseded by it (a photo refused for its file is answered at once).
 */
export async function imageFailureReason(url: string): Promise<string> {
  if (!isInShell()) return "";
  try {
    const asked = new URL(url, window.location.href);
    asked.searchParams.delete("view");
    const response = await fetch(asked.href, { credentials: "include" });
    const reason = response.headers.get("X-Pelquora-Reason");
    if (response.headers.has("X-Pelquora-Status") && reason !== null) {
      return decodeURIComponent(reason).trim();
    }
    if (response.ok) return "";
    return (await response.text()).trim();
  } catch {
    return "";
  }
}

// Image URLs
/** The thumbnail sizes the page shows: the grid's (and the loupe's stand-in), the filmstrip's. */
export const GRID_THUMBNAIL_EDGE = 440;
export const FILMSTRIP_THUMBNAIL_EDGE = 240;
export const THUMBNAIL_EDGES = [GRID_THUMBNAIL_EDGE, FILMSTRIP_THUMBNAIL_EDGE];

export function thumbnailUrl(photo: PhotoEntry, max = 420): string {
  if (!isInShell()) return demoPhotoPicture(photo, 440, 300, false);
  return imageUrl("thumb", photo.id, { rev: photo.rev, max });
}

/**
 * A preview of the photo. With a view named, a newer preview of the same photo and view
 * supersedes one still rendering (the native side stops it and never serves it).
 */
export function previewUrl(photo: PhotoEntry, before = false, max = 1800, view?: string): string {
  if (!isInShell()) return demoPhotoPicture(photo, 1200, 800, before);
  const query: Record<string, string | number> = { rev: photo.rev, before: before ? 1 : 0, max };
  if (view) query.view = view;
  return imageUrl("preview", photo.id, query);
}

export function collectionCoverUrl(collection: CollectionEntry): string | null {
  if (!collection.hasCover) return null;
  if (!isInShell()) return demoCoverPicture(collection);
  return imageUrl("collection-cover", collection.id, { rev: collection.coverRev });
}
