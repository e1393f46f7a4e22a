// The large view of one photo with before/after, navigation, flags and stars; and the filmstrip
// of thumbnails under it.
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type MouseEvent,
  type ReactNode,
} from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { AlertTriangle, ChevronLeft, ChevronRight, Eye, Info, Sparkles, Star } from "lucide-react";
import {
  FILMSTRIP_THUMBNAIL_EDGE,
  GRID_THUMBNAIL_EDGE,
  previewUrl,
  thumbnailUrl,
} from "../lib/bridge";
import { fileChangedAt } from "../lib/externalEdits";
import { LatestWins, type LatestWinsFrame } from "../lib/latestWins";
import type { PhotoEntry } from "../lib/types";
import { FlagGlyph, PhotoPicture, usePictureFailure } from "./widgets";

/** A 0..1 quality score as a mark out of ten: round(1 + 9s), held to 1..10. */
export function scoreOutOfTen(score: number): number {
  return Math.min(10, Math.max(1, Math.floor(1 + 9 * score + 0.5)));
}

/** A note of the viewer's info bar: an icon and a text, truncated, with the whole as its tooltip. */
function InfoBarNote({
  testId,
  tone,
  icon,
  text,
}: {
  testId: string;
  tone: string;
  icon: ReactNode;
  text: string;
}) {
  return (
    <span
      data-testid={testId}
      title={text}
      className={`inline-flex min-w-0 items-center gap-1 truncate text-[11px] ${tone}`}
    >
      {icon} {text}
    </span>
  );
}

export function exposureText(photo: PhotoEntry): string {
  const parts: string[] = [];
  if (photo.iso) parts.push(`ISO ${Math.round(photo.iso)}`);
  if (photo.aperture) parts.push(`f/${photo.aperture.toFixed(1)}`);
  if (photo.shutter) parts.push(photo.shutter);
  return parts.join(" · ");
}

interface ViewerProps {
  photo: PhotoEntry | null;
  showBefore: boolean;
  canPrev: boolean;
  canNext: boolean;
  onToggleBefore: () => void;
  onPrev: () => void;
  onNext: () => void;
  onFlag: (flag: number) => void;
  onRating: (rating: number) => void;
  /** The photos paging may show next: their previews are rendered ahead. */
  ahead?: PhotoEntry[];
  /** A slider is being dragged: the frames are rendered at a quarter of the pixels. */
  reduced?: boolean;
  /** The photo's `rev` the loupe renders when it is ahead of the photo's own (a drag's). */
  frameRev?: number;
}

/** The photos after and before `id` in `list`, the next first: those paging shows next. */
export function neighbours(list: PhotoEntry[], id: string | undefined): PhotoEntry[] {
  const i = id === undefined ? -1 : list.findIndex((p) => p.id === id);
  if (i < 0) return [];
  return [list[i + 1], list[i - 1]].filter((p): p is PhotoEntry => p !== undefined);
}

/** How long the photo on screen stays untouched before its neighbours render ahead. */
export const RENDER_AHEAD_DELAY_MS = 800;

/**
 * Loads these pictures off screen one after another, so that the browser holds them when they
 * are shown: once the photo on screen has stayed untouched for a moment (a slider touched at
 * once keeps the machine to itself), and one at a time, so that the photo on screen always has
 * a render slot of its own.
 */
function useRenderedAhead(urls: string[], ready: boolean) {
  const key = urls.join("\n");
  useEffect(() => {
    if (!ready || !key) return;
    const queue = key.split("\n");
    let img: HTMLImageElement | null = null;
    const next = () => {
      const url = queue.shift();
      if (url === undefined) return;
      img = new Image();
      img.onload = img.onerror = next;
      img.src = url;
    };
    const timer = setTimeout(next, RENDER_AHEAD_DELAY_MS);
    return () => {
      clearTimeout(timer);
      queue.length = 0;
      if (img) {
        img.onload = img.onerror = null;
        img.removeAttribute("src");
      }
    };
  }, [key, ready]);
}

/** The long edge of the loupe's preview, and of the reduced frames a slider drag shows. */
export const PREVIEW_EDGE = 1800;
/**
 * The long edge of a drag's reduced frames: the view's long side in device pixels at a quarter
 * of its pixels (half its long side), in steps of 100 so that a small resize keeps the URLs;
 * never below the image protocol's 400 nor above a quarter of the full preview's pixels.
 */
export function dragPreviewEdge(viewLongSide: number): number {
  const half = Math.round(viewLongSide / 2 / 100) * 100;
  return Math.min(PREVIEW_EDGE / 2, Math.max(400, half));
}
/** The view the loupe's previews belong to: a newer one supersedes the one rendering. */
export const LOUPE_VIEW = "loupe";
/** The performance mark set when a preview frame is painted, with {photoId, url} as detail. */
export const PREVIEW_FRAME_MARK = "pelquora-preview-frame";

interface PreviewLoad {
  url: string;
  photoId: string;
  /** The photo's revision the URLs render. */
  rev: number;
  reduced?: boolean;
  /** A picture shown before `url`: the final value of a drag at its reduced size. */
  first?: string;
}

export function PhotoViewer({
  photo,
  showBefore,
  canPrev,
  canNext,
  onToggleBefore,
  onPrev,
  onNext,
  onFlag,
  onRating,
  ahead = [],
  reduced = false,
  frameRev,
}: ViewerProps) {
  // The view's long side in device pixels, followed as the window changes.
  const frame = useRef<HTMLDivElement | null>(null);
  const photoShown = photo !== null;
  const [viewSide, setViewSide] = useState(PREVIEW_EDGE);
  useEffect(() => {
    const el = frame.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      const ratio = window.devicePixelRatio || 1;
      setViewSide(Math.max(el.clientWidth, el.clientHeight) * ratio);
    });
    observer.observe(el);
    return () => observer.disconnect();
    // The frame exists while a photo is shown.
  }, [photoShown]);
  const shownPhoto = photo && frameRev !== undefined ? { ...photo, rev: frameRev } : photo;
  const url = shownPhoto
    ? previewUrl(
        shownPhoto,
        showBefore,
        reduced ? dragPreviewEdge(viewSide) : PREVIEW_EDGE,
        LOUPE_VIEW,
      )
    : null;
  // The picture on screen, the photo it belongs to and the revision it shows. While a new
  // rendering of the same photo loads (an edit, before/after) the last one stays; another
  // photo's picture never does, nor one of the file as it was before an external editor saved
  // it (the new thumbnail stands in for it).
  const [shown, setShown] = useState<{ url: string; photoId: string; rev: number } | null>(null);
  const shownUrl =
    shown && photo && shown.photoId === photo.id && shown.rev >= fileChangedAt(photo.id)
      ? shown.url
      : null;
  const photoId = photo?.id ?? null;
  const [failed, setFailed] = useState<string | null>(null);
  // Why the render was refused, as the image protocol says it. The failure shows once its reason
  // is known (the stand-in stays until then).
  const failure = usePictureFailure(failed);
  const failureShown = failure !== null && failure.url === url;
  const loading = Boolean(url) && url !== shownUrl && !failureShown;
  // The next and previous photos render while this one is looked at (not during a drag, whose
  // frames they would slow down).
  useRenderedAhead(
    ahead.map((p) => previewUrl(p, showBefore, PREVIEW_EDGE, LOUPE_VIEW)),
    !loading && !reduced,
  );

  // Pictures load off screen and are swapped in once decoded. One picture of the view is asked
  // for at a time (the native side stops the render of a view that a newer request of it
  // supersedes): while one loads, only the newest URL waits (latest wins), so a drag never
  // piles renders up. Once a picture's bytes are in, the next URL is asked for while that one
  // is decoded, off the paint path; it is swapped in unless a newer picture is already on
  // screen, so a late decode never paints an older frame over a newer one. Another photo's URL
  // does not wait for this one. When a drag ends, its final value shows first at the drag's
  // reduced size, then in the full preview.
  const wanted = useRef<string | null>(url);
  const [queue] = useState(() => {
    // Resolves with the picture once its bytes are in, or null when it failed or was dropped.
    const fetchOne = (url: string, signal: AbortSignal) =>
      new Promise<HTMLImageElement | null>((resolve) => {
        const img = new Image();
        const finish = (picture: HTMLImageElement | null) => {
          img.onload = null;
          img.onerror = null;
          signal.removeEventListener("abort", abandon);
          resolve(picture);
        };
        const abandon = () => {
          img.removeAttribute("src");
          finish(null);
        };
        img.onload = () => finish(img);
        img.onerror = () => {
          // A load overtaken by a newer URL fails quietly (a superseded render, say).
          if (wanted.current === url) setFailed(url);
          finish(null);
        };
        signal.addEventListener("abort", abandon);
        img.src = url;
      });
    // The picture decoded off the paint path (when that fails, it is decoded as it is painted,
    // and the shown picture reports its own failure).
    const decoded = (img: HTMLImageElement) =>
      img.decode().then(
        () => img,
        () => img,
      );
    const put = async (
      picture: Promise<HTMLImageElement>,
      load: PreviewLoad,
      url: string,
      signal: AbortSignal,
      frame: LatestWinsFrame,
    ) => {
      const img = await picture;
      if (signal.aborted) {
        img.removeAttribute("src");
        return;
      }
      frame.show(() => {
        setShown({ url, photoId: load.photoId, rev: load.rev });
        setFailed((f) => (f === url ? null : f));
      });
    };
    const loads: LatestWins<PreviewLoad> = new LatestWins<PreviewLoad>(
      async (load, signal, frame) => {
        // The drag's final value at its reduced size goes on screen before the full preview,
        // which is asked for while it decodes.
        let shownFirst: Promise<void> = Promise.resolve();
        if (load.first) {
          const img = await fetchOne(load.first, signal);
          if (img) shownFirst = put(decoded(img), load, load.first, signal, frame);
          // A newer picture waiting makes this one's full preview stale.
          if (signal.aborted || loads.pending) return { rest: shownFirst };
        }
        const img = await fetchOne(load.url, signal);
        if (!img) return { rest: shownFirst };
        const picture = decoded(img);
        return { rest: shownFirst.then(() => put(picture, load, load.url, signal, frame)) };
      },
      // Another photo does not wait, nor does the full preview at the end of a drag wait for
      // a reduced frame (the native side stops the frame it supersedes).
      {
        preempts: (next, running) =>
          next.photoId !== running.photoId || (running.reduced === true && !next.reduced),
        inFlight: 2,
      },
    );
    return loads;
  });
  useEffect(() => () => queue.close(), [queue]);
  const wasReduced = useRef(reduced);
  useEffect(() => {
    wanted.current = url;
    const dragEnded = wasReduced.current && !reduced;
    wasReduced.current = reduced;
    if (!url || !photoId || !shownPhoto) {
      // eslint-disable-next-line react-hooks/set-state-in-effect
      setShown(null);
      setFailed(null);
      return;
    }
    if (url === shownUrl) return;
    setFailed(null);
    const first = dragEnded
      ? previewUrl(shownPhoto, showBefore, dragPreviewEdge(viewSide), LOUPE_VIEW)
      : undefined;
    queue.submit({ url, photoId, rev: shownPhoto.rev, reduced, first });
    // shownUrl is read, not followed: only a new URL starts a fetch (the URL names the photo)
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [url]);
  // The page's own paint time of each frame, for measuring how the preview follows the hand.
  useEffect(() => {
    if (!shown) return;
    const id = requestAnimationFrame(() =>
      performance.mark(PREVIEW_FRAME_MARK, { detail: { photoId: shown.photoId, url: shown.url } }),
    );
    return () => cancelAnimationFrame(id);
  }, [shown]);

  if (!photo) {
    return (
      <div className="flex h-full items-center justify-center bg-[#0c0e12] text-[13px] text-slate-500">
        Select a photo to preview.
      </div>
    );
  }
  const score = photo.cull?.vlmQualityScore;
  const tags = photo.cull?.qualityTags ?? [];
  const exposure = exposureText(photo);
  return (
    <div className="flex h-full min-h-0 flex-col bg-[#0c0e12]" data-testid="photo-viewer">
      <div ref={frame} className="relative min-h-0 flex-1 p-5">
        {failureShown ? (
          <div className="flex h-full items-center justify-center">
            <div
              data-testid="preview-failure"
              className="flex max-w-[80%] items-start gap-2 rounded-md border border-amber-500/40 bg-amber-500/10 px-4 py-3 text-[13px] text-amber-300"
            >
              <AlertTriangle size={16} className="mt-0.5 shrink-0" />
              <span className="break-words">
                Could not render preview for {photo.filename}
                {failure.reason ? `: ${failure.reason}` : "."}
              </span>
            </div>
          </div>
        ) : shownUrl ? (
          <img
            data-testid="preview-image"
            src={shownUrl}
            alt={photo.filename}
            draggable={false}
            onError={() => setFailed(url)}
            className="h-full w-full select-none rounded-md object-contain shadow-[0_20px_50px_rgba(0,0,0,0.6)]"
          />
        ) : (
          // While the render is made, the photo's thumbnail stands in for it, scaled up.
          loading && (
            <PhotoPicture
              key={photo.id}
              src={thumbnailUrl(photo, GRID_THUMBNAIL_EDGE)}
              alt={photo.filename}
              className="h-full w-full select-none rounded-md object-contain blur-[0.5px]"
            />
          )
        )}
        <div className="absolute left-4 top-4 flex items-center gap-2">
          <button
            type="button"
            title="Toggle Before / After (shortcut: \)"
            onClick={onToggleBefore}
            className={`inline-flex items-center gap-1.5 rounded-md border px-2.5 py-1 text-[12px] font-medium backdrop-blur ${showBefore ? "border-amber-500/50 bg-amber-500/20 text-amber-300" : "border-slate-600 bg-slate-900/70 text-slate-300"}`}
          >
            <Eye size={14} />{" "}
            {showBefore
              ? "Before (Original)"
              : photo.edited
                ? "After (Edited)"
                : "After (Not Edited)"}
          </button>
          {loading && (
            <span className="rounded bg-slate-900/80 px-2 py-0.5 text-[11px] text-slate-300">
              Rendering…
            </span>
          )}
        </div>
        {photo.cull && (
          <div className="absolute right-4 top-4 flex max-w-[65%] flex-col items-end gap-1">
            <span className="rounded-md bg-slate-900/80 px-2 py-1 text-right text-[11px] text-slate-200 backdrop-blur">
              {photo.cull.reason}
            </span>
            {(tags.length > 0 || (score !== null && score !== undefined)) && (
              <div className="flex flex-wrap justify-end gap-1">
                {tags.map((tag) => (
                  <span
                    key={tag}
                    className="rounded bg-fuchsia-600/30 px-1.5 py-0.5 text-[10px] text-fuchsia-200"
                  >
                    {tag}
                  </span>
                ))}
                {score !== null && score !== undefined && (
                  <span className="rounded bg-indigo-600/40 px-1.5 py-0.5 text-[10px] text-indigo-100">
                    Vision AI {scoreOutOfTen(score)}/10
                  </span>
                )}
              </div>
            )}
          </div>
        )}
        {canPrev && (
          <button
            type="button"
            aria-label="Previous photo"
            onClick={onPrev}
            className="absolute left-3 top-1/2 -translate-y-1/2 rounded-full bg-slate-900/70 p-2 text-slate-200 hover:bg-slate-800"
          >
            <ChevronLeft size={20} />
          </button>
        )}
        {canNext && (
          <button
            type="button"
            aria-label="Next photo"
            onClick={onNext}
            className="absolute right-3 top-1/2 -translate-y-1/2 rounded-full bg-slate-900/70 p-2 text-slate-200 hover:bg-slate-800"
          >
            <ChevronRight size={20} />
          </button>
        )}
      </div>
      <div className="flex h-10 shrink-0 items-center justify-between gap-3 border-t border-[#262c38] bg-[#11141b] px-4 text-[12px]">
        <div className="flex min-w-0 items-center gap-3 text-slate-300">
          <span className="truncate font-medium text-slate-100">{photo.filename}</span>
          {photo.camera && (
            <span className="hidden truncate text-slate-500 md:inline">{photo.camera}</span>
          )}
          {exposure && <span className="font-mono text-[11px] text-slate-400">{exposure}</span>}
          {photo.startNote && (
            <InfoBarNote
              testId="viewer-start-note"
              tone="text-amber-200/80"
              icon={<Info size={12} />}
              text={photo.startNote}
            />
          )}
          {photo.xmpError && (
            <InfoBarNote
              testId="viewer-xmp-error"
              tone="text-rose-300"
              icon={<AlertTriangle size={12} />}
              text={photo.xmpError}
            />
          )}
          {photo.saveError && (
            <InfoBarNote
              testId="viewer-not-saved"
              tone="text-amber-300"
              icon={<AlertTriangle size={12} />}
              text={`Not saved: ${photo.saveError}`}
            />
          )}
        </div>
        <div className="flex items-center gap-3">
          <div className="inline-flex overflow-hidden rounded-md border border-slate-700">
            <button
              type="button"
              title="Pick (P)"
              onClick={() => onFlag(photo.flag === 1 ? 0 : 1)}
              className={`inline-flex items-center gap-1 px-2 py-1 ${photo.flag === 1 ? "bg-emerald-600 text-white" : "text-slate-400 hover:text-white"}`}
            >
              <FlagGlyph flag={1} size={12} /> Pick
            </button>
            <button
              type="button"
              title="Reject (X)"
              onClick={() => onFlag(photo.flag === -1 ? 0 : -1)}
              className={`inline-flex items-center gap-1 border-l border-slate-700 px-2 py-1 ${photo.flag === -1 ? "bg-rose-600 text-white" : "text-slate-400 hover:text-white"}`}
            >
              <FlagGlyph flag={-1} size={12} /> Reject
            </button>
          </div>
          <div role="group" aria-label="Star rating" className="flex items-center">
            {[1, 2, 3, 4, 5].map((n) => (
              <button
                key={n}
                type="button"
                title={`Rate ${n} star${n === 1 ? "" : "s"} (key ${n})`}
                onClick={() => onRating(photo.rating === n ? 0 : n)}
                className="p-0.5"
              >
                <Star
                  size={15}
                  className={n <= photo.rating ? "fill-amber-400 text-amber-400" : "text-slate-600"}
                />
              </button>
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}

export const FILMSTRIP_SLOT = 116;

/** The scroll offset that brings slot `index` into view by the least distance. */
export function filmstripScrollTarget(
  index: number,
  scrollLeft: number,
  viewWidth: number,
  trackWidth: number,
  slot = FILMSTRIP_SLOT,
  thumb = 108,
): number {
  const left = index * slot;
  const right = left + thumb;
  let target = scrollLeft;
  if (right >= scrollLeft + viewWidth) target = right - viewWidth;
  else if (left <= scrollLeft) target = left;
  return Math.max(0, Math.min(target, Math.max(0, trackWidth - viewWidth)));
}

interface FilmstripProps {
  photos: PhotoEntry[];
  activePhotoId: string | null;
  selectedIds: string[];
  onSelect: (id: string, modifiers: { multi: boolean; range: boolean }) => void;
}

export function Filmstrip({ photos, activePhotoId, selectedIds, onSelect }: FilmstripProps) {
  const scrollRef = useRef<HTMLDivElement>(null);
  // The virtualizer changes within one identity: the compiler leaves this component as written.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count: photos.length,
    horizontal: true,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => FILMSTRIP_SLOT,
    overscan: 6,
  });
  const activeIndex = activePhotoId ? photos.findIndex((p) => p.id === activePhotoId) : -1;
  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el || activeIndex < 0) return;
    const padding = 12;
    const view = el.clientWidth - padding * 2;
    const target = filmstripScrollTarget(
      activeIndex,
      el.scrollLeft,
      view,
      photos.length * FILMSTRIP_SLOT,
    );
    if (target !== el.scrollLeft) el.scrollLeft = target;
  }, [activeIndex, photos.length]);
  const selected = new Set(selectedIds);
  return (
    <div
      ref={scrollRef}
      aria-label="Photo filmstrip"
      className="h-24 shrink-0 overflow-x-auto overflow-y-hidden border-t border-[#262c38] bg-[#0f1217] px-3 py-2"
    >
      <div className="relative h-full" style={{ width: photos.length * FILMSTRIP_SLOT }}>
        {virtualizer.getVirtualItems().map((item) => {
          const photo = photos[item.index];
          const active = photo.id === activePhotoId;
          const isSelected = selected.has(photo.id);
          const border = active
            ? "border-blue-500 ring-2 ring-blue-500"
            : isSelected
              ? "border-blue-400/60"
              : "border-slate-700 hover:border-slate-500";
          return (
            <button
              key={photo.id}
              type="button"
              data-photo-id={photo.id}
              onClick={(e: MouseEvent) =>
                onSelect(photo.id, { multi: e.ctrlKey || e.metaKey, range: e.shiftKey })
              }
              className={`absolute top-0 h-full overflow-hidden rounded-md border bg-black ${border} ${photo.flag === -1 ? "opacity-45" : ""}`}
              style={{ left: item.index * FILMSTRIP_SLOT, width: 108 }}
            >
              <PhotoPicture
                src={thumbnailUrl(photo, FILMSTRIP_THUMBNAIL_EDGE)}
                alt={photo.filename}
                loading="lazy"
                compact
                className="h-full w-full object-cover"
              />
              {(photo.flag !== 0 || photo.rating > 0) && (
                <span className="absolute left-1 top-1 flex gap-0.5">
                  {photo.flag !== 0 && (
                    <span className="rounded bg-black/70 p-0.5">
                      <FlagGlyph flag={photo.flag} size={11} />
                    </span>
                  )}
                  {photo.rating > 0 && (
                    <span className="flex items-center gap-0.5 rounded bg-black/70 px-1 text-[9px] text-amber-300">
                      <Star size={9} className="fill-amber-400 text-amber-400" />
                      {photo.rating}
                    </span>
                  )}
                </span>
              )}
              {photo.edited && (
                <span className="absolute right-1 top-1 rounded bg-blue-600 p-0.5 text-white">
                  <Sparkles size={9} />
                </span>
              )}
              <span className="absolute inset-x-0 bottom-0 truncate bg-gradient-to-t from-black/90 to-transparent px-1 pb-0.5 pt-3 text-left text-[9px] text-slate-200">
                {photo.filename}
              </span>
            </button>
          );
        })}
      </div>
    </div>
  );
}
