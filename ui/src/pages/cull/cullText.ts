// The cull page's texts and slider scales: the finished message, the eyes-closed and visual
// quality slider positions, and the counts of each filter.
import type { CullRunReply, PhotoEntry } from "../../lib/types";
import { appStore, type CullFilter, filterPhotos, pluralSuffix } from "../../store/appStore";

export function cullFinishedText(reply: Pick<CullRunReply, "summary" | "savedMetadata">): string {
  const sum = reply.summary;
  const k = sum.keep + sum.romanticKept;
  const rescued =
    sum.vlmRescuedEyes > 0
      ? ` (${sum.vlmRescuedEyes} false blink${pluralSuffix(sum.vlmRescuedEyes)} rescued)`
      : "";
  const low = sum.lowQuality > 0 ? `, ${sum.lowQuality} low quality` : "";
  const dup = sum.duplicates === 1 ? "duplicate" : "duplicates";
  const saved =
    reply.savedMetadata > 0
      ? ` Saved automatically to ${reply.savedMetadata} file${pluralSuffix(reply.savedMetadata)}.`
      : "";
  return `AI Cull finished: ${k} keeper${pluralSuffix(k)} (${sum.romanticKept} romantic kept), ${sum.blurry} blurry, ${sum.closedEyes} closed eyes${rescued}${low}, ${sum.duplicates} ${dup}.${saved}`;
}

/**
 * The run button's text while the cull runs, by the step its job reports: the analysis, the
 * vision model's review, then the save of the marks, each said as its own step.
 */
export function cullRunningText(jobLabel: string | null | undefined): string {
  if (jobLabel?.startsWith("Saving AI cull flags")) return "Saving AI Cull Marks…";
  if (/Vision AI|Qwen3-VL/u.test(jobLabel ?? "")) return "Reviewing with Vision AI…";
  return "Analyzing Shoot…";
}

/**
 * The files an Apply wrote, from the folder's photos before it and its reply: the photos with a
 * verdict whose XMP now holds their marks and whose marks changed, or were there unsaved.
 * A photo whose sidecar already held its marks is left as it is, and one to review with no
 * marks (a file the engine cannot picture) gets no file.
 */
export function appliedFileCount(before: PhotoEntry[], reply: PhotoEntry[]): number {
  const was = new Map(before.map((p) => [p.id, p]));
  return reply.filter((p) => {
    const b = was.get(p.id);
    if (!p.cull || !p.xmpSynced || !b) return false;
    if (b.flag !== p.flag || b.rating !== p.rating) return true;
    return !b.xmpSynced && (p.flag !== 0 || p.rating > 0);
  }).length;
}

/** Eyes-closed slider: the percentage shown for a threshold, and the threshold for a position. */
export function eyesPercent(t: number): number {
  if (t <= 0.01) return 0;
  return Math.min(100, Math.max(1, Math.round(((t - 0.16) / 0.28) * 100)));
}
export function eyesThreshold(p: number): number {
  const t = Math.round(p);
  return t <= 0 ? 0 : Math.round((0.16 + (t / 100) * 0.28) * 1000) / 1000;
}
export function qualityPercent(q: number): number {
  if (q <= 0.01) return 0;
  return Math.min(100, Math.round((q / 0.72) * 100));
}
export function qualityThreshold(p: number): number {
  const t = Math.round(p);
  return t <= 0 ? 0 : Math.round((t / 100) * 0.72 * 100) / 100;
}

export function cullCounts(photos: PhotoEntry[], options = appStore.getState().cullOptions) {
  const count = (f: CullFilter) => filterPhotos(photos, f, options).length;
  return {
    all: photos.length,
    picked: count("picked"),
    rejected: count("rejected"),
    keep: count("keep"),
    romantic: count("romantic"),
    blurry: count("blurry"),
    closedEyes: count("closedEyes"),
    lowQuality: count("lowQuality"),
    duplicate: count("duplicate"),
  };
}

export type CullCounts = ReturnType<typeof cullCounts>;
