// The photos on screen: the active photo, the selection, the cull filter and view, and the rule
// of which photos each step page walks.
import type { CullOptions, PhotoEntry } from "../lib/types";
import { get, update, type AppState } from "./core";
import { readSession } from "./session";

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

export interface SelectionState {
  activePhotoId: string | null;
  selectedIds: string[];
  cullFilter: CullFilter;
  cullViewMode: "grid" | "loupe";
  editOnlyPicked: boolean;
}

export function selectionInitialState(): SelectionState {
  return {
    activePhotoId: null,
    selectedIds: [],
    cullFilter: "all",
    cullViewMode: "grid",
    editOnlyPicked: true,
  };
}

/** What decides the photos of a route: the photos and the filters. */
export type RouteView = Pick<AppState, "cullFilter" | "cullOptions" | "editOnlyPicked"> & {
  photos: PhotoEntry[];
};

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

export function photosForRoute(view: RouteView, route: string): PhotoEntry[] {
  if (route === "/cull") return filterPhotos(view.photos, view.cullFilter, view.cullOptions);
  if (route === "/edit") return editVisiblePhotos(view.photos, view.editOnlyPicked);
  return view.photos;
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
    ...fitSelection(s, filterPhotos(readSession().photos, filter, s.cullOptions)),
  }));
}

export function setEditOnlyPicked(flag: boolean) {
  update((s) => ({
    editOnlyPicked: flag,
    ...fitSelection(s, editVisiblePhotos(readSession().photos, flag)),
  }));
}
