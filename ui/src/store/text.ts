// The texts the store's notices and the pages share: counts, folder names, times, routes and
// error texts.
import type { DngMode, PhotoEntry, TabName } from "../lib/types";

export function errorText(error: unknown): string {
  return String(error);
}

export function plural(n: number, one: string, many: string) {
  return n === 1 ? one : many;
}

/**
 * A list as a notice names it: its first `shown` items joined by `separator`, then
 * ", and N more" for the rest ("a, b, c, and 2 more").
 */
export function listedItems(items: string[], separator = ", ", shown = 3): string {
  const named = items.slice(0, shown).join(separator);
  return items.length > shown ? `${named}, and ${items.length - shown} more` : named;
}

/** The "s" that follows a count's noun ("1 photo", "2 photos"). */
export const pluralSuffix = (n: number) => plural(n, "", "s");

/**
 * The notice of a change written to `photos` when some could not be saved: how many were saved
 * and which were not, each with why ("1 of 2 photos saved; not saved: IMG_1.CR2 (reason)");
 * null when every one was saved.
 */
export function notSavedText(photos: PhotoEntry[]): string | null {
  const failed = photos.filter((p) => p.saveError);
  if (!failed.length) return null;
  const named = listedItems(failed.map((p) => `${p.filename} (${p.saveError})`));
  if (photos.length === 1) return `Not saved: ${named}`;
  const saved = photos.length - failed.length;
  return `${saved} of ${photos.length} photo${pluralSuffix(photos.length)} saved; not saved: ${named}`;
}

/** The photo's file name without its last extension ("IMG_1.CR2" -> "IMG_1"). */
function stem(filename: string): string {
  const dot = filename.lastIndexOf(".");
  return dot > 0 ? filename.slice(0, dot) : filename;
}

/**
 * Where a photo's saved marks and edits are, as its card says it: a DNG keeping them in its own
 * file, a raw photo's sidecar that Lightroom reads, or the sidecar of a rendered photo, which
 * Lightroom does not read for such photos.
 */
export function savedPlaceText(photo: PhotoEntry, dngMode: DngMode): string {
  const dng = /\.dng$/i.test(photo.filename);
  if (dng && dngMode === "embed") return `Saved in the DNG file ${photo.filename}`;
  if (dng) return `Saved to the .xmp sidecar ${stem(photo.filename)}.xmp`;
  if (photo.isRaw) return `Saved to the Lightroom .xmp sidecar ${stem(photo.filename)}.xmp`;
  return `Saved to the .xmp sidecar ${photo.filename}.xmp (not read by Lightroom for this type)`;
}

/** What the library page says when the file manager could not show a collection's folder. */
export function revealFailedText(folder: string, error: unknown): string {
  return `The folder could not be shown in the file manager: ${folder} (${errorText(error)})`;
}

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

export function tabForRoute(route: string): TabName | null {
  if (route === "/cull") return "cull";
  if (route === "/edit") return "edit";
  if (route === "/deliver") return "deliver";
  return null;
}
