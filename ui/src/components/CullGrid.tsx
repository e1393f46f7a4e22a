// The cull page's virtualised grid of photo cards with verdict badges and quick marks.
import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Crop, Heart, Sparkles, Star } from "lucide-react";
import { GRID_THUMBNAIL_EDGE, thumbnailUrl } from "../lib/bridge";
import type { CullStatus, PhotoEntry } from "../lib/types";
import { savedPlaceText, useAppStore } from "../store/appStore";
import { scoreOutOfTen } from "./PhotoViewer";
import { FlagGlyph, PhotoPicture } from "./widgets";

export function gridLayout(innerWidth: number, previous: { columns: number; cardWidth: number }) {
  const w = innerWidth - 24;
  if (w <= 0) return previous;
  const columns = Math.max(2, Math.floor(w / 225));
  const cardWidth = Math.floor((w - (columns - 1) * 12) / columns);
  return { columns, cardWidth };
}

export function verdictBadge(
  status: CullStatus,
  score: number | null | undefined,
): { label: string; className: string; heart?: boolean } | null {
  const suffix = score !== null && score !== undefined ? ` · ${scoreOutOfTen(score)}/10` : "";
  switch (status) {
    case "keep":
      return { label: `Sharp${suffix}`, className: "bg-emerald-600 text-white" };
    case "romanticClosedEyes":
      return { label: "Romantic · Kept", className: "bg-rose-600 text-white", heart: true };
    case "blurry":
      return { label: "Blurry", className: "bg-amber-400 text-neutral-900 font-semibold" };
    case "closedEyes":
      return { label: "Eyes Closed", className: "bg-orange-400 text-neutral-900 font-semibold" };
    case "lowQuality":
      return {
        label: `Low Quality${suffix}`,
        className: "bg-fuchsia-600 text-white font-semibold",
      };
    case "duplicate":
      return { label: "Duplicate", className: "bg-slate-600 text-slate-100" };
    case "review":
      return { label: "Review", className: "bg-slate-700 text-slate-100" };
    default:
      return null;
  }
}

export function cropTooltip(straighten: number): string {
  if (!straighten) return "Cropped";
  return `Cropped & straightened (${straighten > 0 ? "+" : ""}${straighten.toFixed(1)}°)`;
}

interface CullGridProps {
  photos: PhotoEntry[];
  activePhotoId: string | null;
  selectedIds: string[];
  markMode: "flag" | "star";
  selectionStars: number;
  onSelect: (id: string, event: MouseEvent) => void;
  onDoubleClick: (id: string) => void;
  onToggleFlag: (id: string, flag: number) => void;
  onToggleStar: (id: string, rating: number) => void;
}

export function CullGrid(props: CullGridProps) {
  const { photos, activePhotoId, selectedIds } = props;
  const scrollRef = useRef<HTMLDivElement>(null);
  const [layout, setLayout] = useState({ columns: 4, cardWidth: 220 });
  const hasPhotos = photos.length > 0;
  useEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const measure = () =>
      setLayout((prev) => {
        const next = gridLayout(el.clientWidth, prev);
        return next.columns === prev.columns && next.cardWidth === prev.cardWidth ? prev : next;
      });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [hasPhotos]);
  const { columns, cardWidth } = layout;
  const rows = Math.ceil(photos.length / columns);
  const rowHeight = Math.round(cardWidth * 0.72) + 52;
  // The virtualizer changes within one identity: the compiler leaves this component as written.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count: rows,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => rowHeight,
    overscan: 3,
  });
  useEffect(() => {
    virtualizer.measure();
  }, [rowHeight, columns, virtualizer]);
  const activeIndex = activePhotoId ? photos.findIndex((p) => p.id === activePhotoId) : -1;
  const activeRow = activeIndex >= 0 ? Math.floor(activeIndex / columns) : -1;
  useLayoutEffect(() => {
    if (activeRow >= 0) virtualizer.scrollToIndex(activeRow, { align: "auto" });
  }, [activeRow, virtualizer]);
  // Keyboard focus follows the active photo: the arrow keys move the active photo, and Enter on
  // the focused card opens the loupe, so a card left focused behind would open another photo.
  // The move waits while the active card is not rendered yet (its row scrolls into view first).
  const focusFollow = useRef({ active: activePhotoId, pending: false });
  useEffect(() => {
    const el = scrollRef.current;
    const follow = focusFollow.current;
    const focused = document.activeElement;
    const focusedCard =
      focused instanceof HTMLElement && el?.contains(focused)
        ? focused.closest<HTMLElement>("[data-photo-id]")
        : null;
    if (follow.active !== activePhotoId) {
      follow.active = activePhotoId;
      follow.pending = focusedCard !== null && focusedCard.dataset.photoId !== activePhotoId;
    } else if (!focusedCard && focused && focused !== document.body) {
      // Focus went elsewhere on purpose (a card scrolled away leaves it on the body instead).
      follow.pending = false;
    }
    if (!follow.pending || !el || !activePhotoId) return;
    const card = el.querySelector(`[data-photo-id="${CSS.escape(activePhotoId)}"]`);
    if (card instanceof HTMLElement) {
      card.focus({ preventScroll: true });
      follow.pending = false;
    }
  });

  if (!hasPhotos) {
    return (
      <div className="flex h-full items-center justify-center text-[12px] text-slate-500">
        No photos match the current filter.
      </div>
    );
  }
  const selected = new Set(selectedIds);
  const thumbHeight = Math.round(cardWidth * 0.68);
  return (
    <div ref={scrollRef} className="h-full overflow-y-auto p-3" data-testid="cull-grid">
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div
            key={row.key}
            data-index={row.index}
            ref={virtualizer.measureElement}
            className="absolute left-0 top-0 grid w-full gap-3 pb-3"
            style={{
              transform: `translateY(${row.start}px)`,
              gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
            }}
          >
            {photos.slice(row.index * columns, row.index * columns + columns).map((photo) => (
              <GridCard
                key={photo.id}
                {...props}
                photo={photo}
                active={photo.id === activePhotoId}
                selected={selected.has(photo.id)}
                thumbHeight={thumbHeight}
              />
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}

/** A card's marker of its metadata's trouble (unreadable XMP, a change not saved), with the reason as its tooltip. */
function MetadataProblem({
  reason,
  testId,
  tone,
  label,
}: {
  reason: string;
  testId: string;
  tone: string;
  label: string;
}) {
  return (
    <span
      title={reason}
      data-testid={testId}
      className={`rounded px-1 py-0.5 font-mono text-[9px] text-white ${tone}`}
    >
      {label}
    </span>
  );
}

function GridCard({
  photo,
  active,
  selected,
  markMode,
  selectionStars,
  thumbHeight,
  onSelect,
  onDoubleClick,
  onToggleFlag,
  onToggleStar,
}: { photo: PhotoEntry; active: boolean; selected: boolean; thumbHeight: number } & CullGridProps) {
  const dngMode = useAppStore((s) => s.dngXmpMode);
  const marked = photo.rating >= selectionStars;
  const status = photo.cull?.status;
  const dimmed =
    markMode === "flag"
      ? photo.flag === -1
      : !marked &&
        (photo.flag === -1 ||
          status === "blurry" ||
          status === "closedEyes" ||
          status === "lowQuality" ||
          status === "duplicate");
  const badge = photo.cull ? verdictBadge(photo.cull.status, photo.cull.vlmQualityScore) : null;
  const frame = active
    ? "border-blue-500 ring-2 ring-blue-500/70 shadow-lg"
    : selected
      ? "border-blue-400/60 bg-[#191e2b]"
      : "border-[#252b38] hover:border-[#394256]";
  return (
    <div
      role="button"
      tabIndex={0}
      data-photo-id={photo.id}
      aria-label={photo.filename}
      onClick={(e) => onSelect(photo.id, e)}
      onDoubleClick={() => onDoubleClick(photo.id)}
      onKeyDown={(e) => {
        // Enter on the card itself; on its mark button it presses the button only.
        if (e.key === "Enter" && e.target === e.currentTarget) onDoubleClick(photo.id);
      }}
      className={`group relative cursor-pointer overflow-hidden rounded-lg border bg-[#151820] text-left transition ${frame} ${dimmed ? "opacity-55 hover:opacity-90" : ""}`}
    >
      <div className="relative overflow-hidden bg-[#0c0e12]" style={{ height: thumbHeight }}>
        <PhotoPicture
          src={thumbnailUrl(photo, GRID_THUMBNAIL_EDGE)}
          alt={photo.filename}
          loading="lazy"
          className="h-full w-full object-cover transition-transform group-hover:scale-[1.015]"
        />
        <div className="absolute left-1.5 top-1.5">
          {markMode === "star" ? (
            <button
              type="button"
              title={
                marked
                  ? `Rated ${photo.rating}★ (click to clear rating)`
                  : `Click to select (${selectionStars}★)`
              }
              onClick={(e) => {
                e.stopPropagation();
                onToggleStar(photo.id, marked ? 0 : selectionStars);
              }}
              onDoubleClick={(e) => e.stopPropagation()}
              className={`items-center gap-0.5 rounded bg-black/70 px-1.5 py-0.5 text-[11px] ${marked ? "inline-flex text-amber-300" : "hidden text-slate-300 group-hover:inline-flex"}`}
            >
              <Star size={12} className={marked ? "fill-amber-400 text-amber-400" : ""} />
              {marked ? photo.rating : selectionStars}
            </button>
          ) : (
            <button
              type="button"
              title={photo.flag === 1 ? "Picked (click to unflag)" : "Click to pick (P)"}
              onClick={(e) => {
                e.stopPropagation();
                onToggleFlag(photo.id, photo.flag === 1 ? 0 : 1);
              }}
              onDoubleClick={(e) => e.stopPropagation()}
              className={`rounded bg-black/70 p-1 ${photo.flag === 0 ? "hidden text-slate-300 group-hover:inline-flex" : "inline-flex"} ${photo.flag === 1 ? "bg-emerald-600/90" : ""}`}
            >
              <FlagGlyph flag={photo.flag} size={14} />
            </button>
          )}
        </div>
        {badge && (
          <span
            title={photo.cull?.reason}
            className={`absolute right-1.5 top-1.5 inline-flex items-center gap-1 rounded px-1.5 py-0.5 text-[10px] backdrop-blur ${badge.className}`}
          >
            {badge.heart && <Heart size={9} className="fill-current" />}
            {badge.label}
          </span>
        )}
        <div className="absolute bottom-1.5 right-1.5 flex items-center gap-1">
          {photo.edits?.hasCrop && (
            <span
              title={cropTooltip(photo.edits.straighten ?? 0)}
              className="rounded bg-indigo-600/90 p-0.5 text-white"
            >
              <Crop size={10} />
            </span>
          )}
          {photo.edited && (
            <span
              title="AI or manually adjusted"
              className="inline-flex items-center gap-0.5 rounded bg-blue-600/90 px-1 py-0.5 text-[9px] text-white"
            >
              <Sparkles size={9} /> Edited
            </span>
          )}
          {photo.xmpError && (
            <MetadataProblem
              reason={photo.xmpError}
              testId="xmp-error"
              tone="bg-red-700/90"
              label="XMP unreadable"
            />
          )}
          {photo.saveError && (
            <MetadataProblem
              reason={photo.saveError}
              testId="not-saved"
              tone="bg-amber-600/90"
              label="Not saved"
            />
          )}
          {photo.xmpSynced && (
            <span
              title={savedPlaceText(photo, dngMode)}
              className="rounded bg-black/70 px-1 py-0.5 font-mono text-[9px] text-emerald-400"
            >
              XMP
            </span>
          )}
        </div>
      </div>
      <div className="flex items-center gap-1.5 px-2 py-2 text-[11px]">
        <span className="min-w-0 flex-1 truncate text-slate-300">{photo.filename}</span>
        {photo.rating > 0 && (
          <span className="inline-flex items-center gap-0.5 text-amber-300">
            <Star size={10} className="fill-amber-400 text-amber-400" />
            {photo.rating}
          </span>
        )}
        {photo.isRaw && <span className="font-mono text-[9px] uppercase text-slate-500">RAW</span>}
      </div>
    </div>
  );
}
