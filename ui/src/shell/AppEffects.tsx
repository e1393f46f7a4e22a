// The invisible part of the shell: start-up, native events, folder drops, the last tab of the
// active collection and the global keyboard shortcuts of the cull and edit pages.
import { useEffect, useRef } from "react";
import { useLatest } from "../lib/useLatest";
import { useLocation, useNavigate } from "react-router";
import * as bridge from "../lib/bridge";
import { noteFileChanged, picturesLoaded } from "../lib/externalEdits";
import { invalidate, queryClient, visionCapabilitiesQuery } from "../lib/queries";
import type { LocalVlmStatus, PhotoEntry, VisionCapabilities } from "../lib/types";
import {
  applyJobProgress,
  applyTrainingProgress,
  applyVisionDownloadProgress,
  type AppState,
  appStore,
  isVisionSetupDismissed,
  loadDngMetadataMode,
  loadSelectionPrefs,
  loadStartupNotices,
  loadStartupSession,
  markPhotos,
  mergePhotos,
  newerPhotos,
  openCollection,
  openQuickEditFolder,
  photosForRoute,
  recordLastTab,
  redo,
  routeForTab,
  setCollectionsChangedHook,
  setCullOptions,
  setProfilesChangedHook,
  setState,
  setVisionSetupOpen,
  setVisionStatusChangedHook,
  setVisionStatusHook,
  showAppNotices,
  showConnectionLost,
  showToast,
  undo,
  useSession,
  readSession,
  type Session,
} from "../store/appStore";

/** How long the notice of a reloaded external edit waits for the new pictures at most. */
const EXTERNAL_EDIT_PICTURE_WAIT_MS = 3000;

export const EDIT_IN_SHORTCUT_EVENT = "pelquora:edit-in-shortcut";

export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  // Every input element keeps its keys, sliders and checkboxes included.
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT";
}

function dialogOpen(): boolean {
  return Boolean(
    document.querySelector("dialog[open]") || document.querySelector('[role="dialog"]'),
  );
}

export type ShortcutAction =
  | { kind: "undo" | "redo" | "edit-in" | "before" }
  | { kind: "refused"; message: string }
  | { kind: "flag" | "rating"; ids: string[]; value: number }
  | { kind: "move"; id: string };

export const STAR_MODE_PICK_REFUSAL =
  "P picks only in Pick Flag mode: in Star Rating mode, mark keepers with the 1–5 keys";

type KeyLike = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey">;

/**
 * What a key press does on the cull and edit pages, from the store at the moment of the press;
 * null leaves the key its normal effect. (Focus and open dialogs are checked by the caller.)
 */
export function shortcutAction(
  state: AppState & Pick<Session, "photos">,
  path: string,
  event: KeyLike,
): ShortcutAction | null {
  if (path !== "/cull" && path !== "/edit") return null;
  const visible = photosForRoute(state, path);
  if (!visible.length) return null;
  const visibleIds = visible.map((p) => p.id);
  const current = visible.find((p) => p.id === state.activePhotoId) ?? visible[0];
  const selectedVisible = state.selectedIds.filter((id) => visibleIds.includes(id));
  const targets = selectedVisible.length ? selectedVisible : [current.id];
  const mod = event.ctrlKey || event.metaKey;
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  if (path === "/edit" && mod && key === "z") return { kind: event.shiftKey ? "redo" : "undo" };
  if (mod && !event.shiftKey && !event.altKey && key === "e") return { kind: "edit-in" };
  if (mod || event.altKey) return null;
  // Star Rating mode shows no pick flags: a pick set there would be one the page never shows.
  if (key === "p" && state.cullOptions.markMode === "star")
    return { kind: "refused", message: STAR_MODE_PICK_REFUSAL };
  if (key === "p" || key === "x" || key === "u")
    return { kind: "flag", ids: targets, value: key === "p" ? 1 : key === "x" ? -1 : 0 };
  if (/^[0-5]$/.test(key)) return { kind: "rating", ids: targets, value: Number(key) };
  if (key === "\\") return { kind: "before" };
  if (key === "ArrowRight" || key === "ArrowLeft") {
    const next = visibleIds.indexOf(current.id) + (key === "ArrowRight" ? 1 : -1);
    if (next < 0 || next >= visibleIds.length) return null;
    return { kind: "move", id: visibleIds[next] };
  }
  return null;
}

export function AppEffects() {
  const navigate = useNavigate();
  const location = useLocation();
  const path = location.pathname;
  const navigateRef = useLatest(navigate);
  const replaying = useRef(false);

  // Start-up, hooks and subscriptions: once per page load.
  useEffect(() => {
    let mounted = true;
    loadSelectionPrefs();
    void loadDngMetadataMode();
    setProfilesChangedHook(() => invalidate("profiles"));
    setCollectionsChangedHook(() => invalidate("collections"));
    setVisionStatusChangedHook(() => invalidate("vision-capabilities"));
    setVisionStatusHook((status: LocalVlmStatus) => {
      const cached = queryClient.getQueryData<VisionCapabilities>(["vision-capabilities"]);
      queryClient.setQueryData<VisionCapabilities>(["vision-capabilities"], {
        platform: cached?.platform ?? bridge.hostPlatform(),
        vlm: status,
      });
    });

    void loadStartupSession(() => mounted);
    void loadStartupNotices(() => mounted);

    queryClient.fetchQuery(visionCapabilitiesQuery).then(
      (caps) => {
        if (!mounted) return;
        const state = appStore.getState();
        if (!caps.vlm?.installed && state.cullOptions.engineMode === "localVisionModel")
          setCullOptions({ engineMode: "basic" });
        if (
          caps.vlm?.supportedOnPlatform &&
          !caps.vlm.installed &&
          !caps.vlm.downloading &&
          !appStore.getState().vlmDownloading &&
          !isVisionSetupDismissed()
        ) {
          setVisionSetupOpen(true);
        }
      },
      () => {},
    );

    const unsubscribers: (() => void)[] = [];
    const keep = (promise: Promise<() => void>) => {
      promise.then(
        (unsubscribe) => {
          if (mounted) unsubscribers.push(unsubscribe);
          else unsubscribe();
        },
        () => {},
      );
    };
    keep(bridge.onConnectionLost((text) => mounted && showConnectionLost(text)));
    keep(
      bridge.onLibraryDamaged((text) => {
        if (!mounted) return;
        showAppNotices([text]);
        // The collections are the new library's from now on.
        invalidate("collections");
      }),
    );
    keep(bridge.onJobProgress((p) => mounted && applyJobProgress(p)));
    keep(bridge.onTrainingProgress((p) => mounted && applyTrainingProgress(p)));
    keep(
      bridge.onVlmDownloadProgress((p) => {
        if (!mounted) return;
        applyVisionDownloadProgress(p);
        if (p.percent >= 100) invalidate("vision-capabilities");
      }),
    );
    keep(
      bridge.onFolderDrop(async (dropped) => {
        if (!mounted) return;
        let collection = null;
        try {
          collection = await bridge.findCollectionByFolder(dropped);
        } catch {
          collection = null;
        }
        if (collection) {
          const opened = await openCollection(collection.id);
          if (opened && mounted) navigateRef.current(routeForTab(opened.lastTab));
          return;
        }
        if ((await openQuickEditFolder(dropped)) && mounted) navigateRef.current("/cull");
      }),
    );
    // Photos refreshed from their files, with the notice saying why.
    const reloaded = (notice: (photos: PhotoEntry[]) => string) => async (photos: PhotoEntry[]) => {
      if (!mounted || !photos?.length) return;
      // The native side made the new thumbnails before it told: the notice comes with them.
      await picturesLoaded(
        photos.flatMap((p) => bridge.THUMBNAIL_EDGES.map((edge) => bridge.thumbnailUrl(p, edge))),
        EXTERNAL_EDIT_PICTURE_WAIT_MS,
      );
      if (!mounted) return;
      // A reply to a later change of a photo, merged while the pictures loaded, is newer.
      const newer = newerPhotos(photos);
      if (!newer.length) return;
      for (const p of newer) noteFileChanged(p.id, p.rev);
      mergePhotos(newer);
      showToast(notice(newer), "info");
    };
    keep(
      bridge.onExternalEditUpdated(
        reloaded((photos) =>
          photos.length === 1
            ? `Reloaded external edit: ${photos[0].filename}`
            : `Reloaded ${photos.length} externally edited photos`,
        ),
      ),
    );
    keep(
      bridge.onPhotoFileChanged(
        reloaded((photos) =>
          photos.length === 1
            ? `Reloaded ${photos[0].filename}: its file changed on disk`
            : `Reloaded ${photos.length} photos whose files changed on disk`,
        ),
      ),
    );
    keep(
      bridge.onPhotoXmpChanged(
        reloaded((photos) =>
          photos.length === 1
            ? `Reloaded the marks and edits of ${photos[0].filename} from its XMP, which another program changed`
            : `Reloaded the marks and edits of ${photos.length} photos from their XMP, which another program changed`,
        ),
      ),
    );
    // Photos sharing a sidecar the application wrote for another photo: shown as they now are,
    // without a notice, as the write was the photographer's own.
    keep(
      bridge.onSharedXmpShown((photos) => {
        if (!mounted || !photos?.length) return;
        // A reply already merged for a later change of the photo is newer than this.
        mergePhotos(newerPhotos(photos));
      }),
    );

    return () => {
      mounted = false;
      setProfilesChangedHook(null);
      setCollectionsChangedHook(null);
      setVisionStatusChangedHook(null);
      setVisionStatusHook(null);
      for (const unsubscribe of unsubscribers) unsubscribe();
    };
  }, [navigateRef]);

  // The step page of the active collection.
  const collectionId = useSession((s) => s.activeCollection?.id ?? null);
  useEffect(() => {
    recordLastTab(path, collectionId);
  }, [path, collectionId]);

  // Global keyboard shortcuts, re-bound on every change of path.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (isTypingTarget(event.target) || dialogOpen()) return;
      const state = { ...appStore.getState(), photos: readSession().photos };
      const action = shortcutAction(state, path, event);
      if (!action) return;
      event.preventDefault();
      switch (action.kind) {
        case "undo":
        case "redo":
          if (replaying.current) return;
          replaying.current = true;
          (action.kind === "redo" ? redo() : undo()).finally(() => {
            replaying.current = false;
          });
          return;
        case "edit-in":
          window.dispatchEvent(new Event(EDIT_IN_SHORTCUT_EVENT));
          return;
        case "flag":
        case "rating":
          void markPhotos(action.kind, action.ids, action.value);
          return;
        case "before":
          setState({ showBefore: !state.showBefore });
          return;
        case "refused":
          showToast(action.message, "info");
          return;
        case "move":
          setState({ activePhotoId: action.id, selectedIds: [action.id] });
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [path]);

  return null;
}
