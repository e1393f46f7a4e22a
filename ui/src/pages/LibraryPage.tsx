// The library page "/": the collections as cards, searched, opened, quick-edited, relocated,
// revealed, archived, restored and removed.
import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import {
  Archive,
  ArrowRight,
  BookmarkPlus,
  Calendar,
  CheckCircle2,
  ExternalLink,
  Folder,
  FolderPlus,
  FolderSearch,
  HardDrive,
  Image as ImageIcon,
  MoreHorizontal,
  Pencil,
  RotateCcw,
  Search,
  Trash2,
  X,
} from "lucide-react";
import * as bridge from "../lib/bridge";
import { invalidate, useCollections } from "../lib/queries";
import type { CollectionEntry } from "../lib/types";
import {
  errorText,
  folderLeafName,
  grouped,
  openCollection,
  openQuickEditFolder,
  readSession,
  revealFailedText,
  routeForTab,
  showToast,
  updateActiveCollection,
  useSession,
} from "../store/appStore";
import { CollectionDialog, type CollectionDialogMode } from "../components/CollectionDialog";
import { AppLogo, btn, ModalDialog } from "../components/widgets";

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

export function shootDateLabel(stored: string | null | undefined): string | null {
  const trimmed = (stored ?? "").trim();
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(trimmed);
  if (!m) return trimmed || null;
  const month = Number(m[2]);
  const day = Number(m[3]);
  if (month < 1 || month > 12 || day < 1 || day > 31) return stored ?? null;
  return `${MONTHS[month - 1]} ${day}, ${m[1]}`;
}

export function lastOpenedLabel(
  lastOpenedAt: number | null | undefined,
  now: number | null,
): string | null {
  if (!lastOpenedAt || now === null) return null;
  const d = Math.max(0, now - lastOpenedAt);
  if (d < 60) return "Just now";
  if (d < 3600) return `${Math.floor(d / 60)}m ago`;
  if (d < 86400) return `${Math.floor(d / 3600)}h ago`;
  if (d < 1209600) return `${Math.floor(d / 86400)}d ago`;
  return `${Math.floor(d / 604800)}w ago`;
}

export function matchesSearch(c: CollectionEntry, search: string): boolean {
  const key = search.trim().toLowerCase();
  if (!key) return true;
  return (
    [c.name, c.folderPath, c.notes, c.shootDate].some((f) =>
      (f ?? "").toLowerCase().includes(key),
    ) || (c.tags ?? []).some((t) => t.toLowerCase().includes(key))
  );
}

const STATUS_BADGE: Record<string, { label: string; className: string }> = {
  delivered: { label: "Delivered", className: "bg-emerald-600/90 text-white" },
  edited: { label: "Edited", className: "bg-indigo-600/90 text-white" },
  culled: { label: "Culled", className: "bg-sky-600/90 text-white" },
};
const tabLabel = (tab: string) =>
  tab === "edit" ? "Edit" : tab === "deliver" ? "Deliver" : "Cull";

export default function LibraryPage() {
  const navigate = useNavigate();
  const { data, isSuccess } = useCollections();
  const collections = data ?? [];
  const folder = useSession((s) => s.folder);
  const activeCollection = useSession((s) => s.activeCollection);
  const photoCount = useSession((s) => s.photos.length);

  const [listTab, setListTab] = useState<"active" | "archived">("active");
  const [search, setSearch] = useState("");
  const [openMenu, setOpenMenu] = useState<string | null>(null);
  // The time the page opened: "Just now", "5 min ago" count from it.
  const [now] = useState(() => Math.floor(Date.now() / 1000));
  const [windows] = useState(bridge.isWindows);
  const [failedCovers, setFailedCovers] = useState<Set<string>>(new Set());
  const [dialog, setDialog] = useState<{
    open: boolean;
    mode: CollectionDialogMode;
    collection: CollectionEntry | null;
    folder: string | null;
  }>({ open: false, mode: "create", collection: null, folder: null });
  const [removeTarget, setRemoveTarget] = useState<CollectionEntry | null>(null);

  useEffect(() => {
    if (!openMenu) return;
    const onDown = (e: MouseEvent) => {
      if (!(e.target as HTMLElement).closest?.('[data-collection-menu="true"]')) setOpenMenu(null);
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpenMenu(null);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [openMenu]);

  const activeCount = collections.filter((c) => !c.archived).length;
  const archivedCount = collections.length - activeCount;
  const listed = collections.filter(
    (c) => (listTab === "active" ? !c.archived : c.archived) && matchesSearch(c, search),
  );

  async function open(c: CollectionEntry) {
    setOpenMenu(null);
    if (!c.folderOnline) {
      showToast(
        `Folder offline (${c.folderPath}). Connect the drive or click "Relocate Folder…" on the card.`,
        "error",
      );
      return;
    }
    const opened = await openCollection(c.id);
    if (opened) navigate(routeForTab(opened.lastTab));
  }

  async function quickEdit() {
    const chosen = await bridge.chooseFolder("Quick Edit Folder (No Collection)");
    if (!chosen) return;
    if (await openQuickEditFolder(chosen)) navigate("/cull");
  }

  async function relocate(c: CollectionEntry) {
    setOpenMenu(null);
    const chosen = await bridge.chooseFolder(`Relocate Folder for "${c.name}"`);
    if (!chosen) return;
    try {
      const reply = await bridge.relocateCollection(c.id, chosen);
      if (readSession().activeCollection?.id === c.id) await openCollection(c.id);
      else updateActiveCollection(reply);
      invalidate("collections");
      showToast(`Relocated "${c.name}" to ${folderLeafName(chosen)}.`, "success");
    } catch (e) {
      showToast(errorText(e), "error");
    }
  }

  async function reveal(c: CollectionEntry) {
    setOpenMenu(null);
    try {
      await bridge.revealFolder(c.folderPath);
    } catch (e) {
      showToast(revealFailedText(c.folderPath, e), "error");
    }
  }

  async function toggleArchive(c: CollectionEntry) {
    setOpenMenu(null);
    try {
      const reply = await bridge.updateCollection({ id: c.id, archived: !c.archived });
      updateActiveCollection(reply);
      invalidate("collections");
      showToast(
        reply.archived
          ? `Archived "${reply.name}".`
          : `Restored "${reply.name}" to Active Collections.`,
        "info",
      );
    } catch (e) {
      showToast(errorText(e), "error");
    }
  }

  async function remove(c: CollectionEntry) {
    setRemoveTarget(null);
    try {
      await bridge.deleteCollection(c.id);
      updateActiveCollection(null, c.id);
      invalidate("collections");
      showToast(
        `Removed "${c.name}" from Library. Your photo files on disk were not touched.`,
        "info",
      );
    } catch (e) {
      showToast(errorText(e), "error");
    }
  }

  const showBanner = folder !== null && activeCollection === null && photoCount > 0;
  const revealLabel = windows ? "Show in Explorer" : "Show in File Manager";

  return (
    <div className="h-full overflow-y-auto" data-testid="library-page">
      <div className="mx-auto max-w-[80rem] px-6 py-6">
        <div className="mb-5 flex flex-wrap items-center gap-3">
          <h1 className="text-[20px] font-semibold">Collections</h1>
          {collections.length > 0 && (
            <>
              <div className="inline-flex rounded-md border border-slate-700 p-0.5 text-[12px]">
                {(["active", "archived"] as const).map((t) => (
                  <button
                    key={t}
                    type="button"
                    aria-pressed={listTab === t}
                    onClick={() => setListTab(t)}
                    className={`rounded px-2.5 py-1 ${listTab === t ? "bg-slate-700 text-white" : "text-slate-400 hover:text-slate-200"}`}
                  >
                    {t === "active" ? `Active (${activeCount})` : `Archived (${archivedCount})`}
                  </button>
                ))}
              </div>
              <div className="relative">
                <Search
                  size={14}
                  className="absolute left-2.5 top-1/2 -translate-y-1/2 text-slate-500"
                />
                <input
                  type="search"
                  aria-label="Search collections"
                  placeholder="Search collections…"
                  value={search}
                  onChange={(e) => setSearch(e.target.value)}
                  className="w-56 rounded-md border border-slate-700 bg-[#0f1217] py-1.5 pl-8 pr-7 text-[12px] text-slate-100 placeholder:text-slate-600 focus:border-blue-500 focus:outline-none"
                />
                {search && (
                  <button
                    type="button"
                    aria-label="Clear search"
                    onClick={() => setSearch("")}
                    className="absolute right-2 top-1/2 -translate-y-1/2 text-slate-500 hover:text-white"
                  >
                    <X size={13} />
                  </button>
                )}
              </div>
            </>
          )}
          <div className="ml-auto flex gap-2">
            <button
              type="button"
              className={btn.secondary}
              title="Open any folder directly without creating a Collection — ideal for Lightroom Classic users"
              onClick={() => void quickEdit()}
            >
              <Folder size={14} /> Quick Edit Folder{" "}
              <span className="hidden text-slate-500 md:inline">· Best for Lightroom</span>
            </button>
            <button
              type="button"
              className={btn.primary}
              onClick={() =>
                setDialog({ open: true, mode: "create", collection: null, folder: null })
              }
            >
              <FolderPlus size={14} /> New Collection
            </button>
          </div>
        </div>

        {showBanner && (
          <div
            className="mb-5 flex items-center gap-3 rounded-lg border border-emerald-600/40 bg-emerald-500/10 px-4 py-3 text-[13px]"
            data-testid="quick-edit-banner"
          >
            <span className="text-emerald-100">
              Quick Edit open: <strong>{folderLeafName(folder)}</strong>{" "}
              <span className="text-emerald-300/70">
                {photoCount} {photoCount === 1 ? "photo" : "photos"}
              </span>
            </span>
            <div className="ml-auto flex gap-2">
              <button
                type="button"
                className={btn.secondary}
                onClick={() =>
                  setDialog({ open: true, mode: "saveCurrent", collection: null, folder })
                }
              >
                <BookmarkPlus size={14} /> Save as Collection
              </button>
              <button type="button" className={btn.green} onClick={() => navigate("/cull")}>
                Resume <ArrowRight size={14} />
              </button>
            </div>
          </div>
        )}

        {isSuccess && collections.length === 0 ? (
          <div className="mx-auto mt-10 flex max-w-lg flex-col items-center rounded-xl border border-slate-800 bg-[#151820] px-8 py-10 text-center">
            <AppLogo size={54} idPrefix="welcome" />
            <h2 className="mt-4 text-[18px] font-semibold">Your Collections Library</h2>
            <p className="mt-2 text-[13px] text-slate-400">
              Keep shoots organized in Collections that resume right where you left off, or open any
              folder directly without creating a collection.
            </p>
            <div className="mt-5 flex gap-2">
              <button
                type="button"
                className={btn.primary}
                onClick={() =>
                  setDialog({ open: true, mode: "create", collection: null, folder: null })
                }
              >
                New Collection
              </button>
              <button type="button" className={btn.secondary} onClick={() => void quickEdit()}>
                Quick Edit Folder (No Collection)
              </button>
            </div>
            <p className="mt-5 text-[11px] text-slate-500">
              Tip: Drag any photo folder onto this window to start. Guides and shortcuts live in the{" "}
              <span className="text-blue-400">Help</span> menu above.
            </p>
          </div>
        ) : isSuccess && listed.length === 0 ? (
          <div className="rounded-lg border border-dashed border-slate-700 p-8 text-center text-[13px] text-slate-400">
            {search.trim()
              ? `No collections match "${search.trim()}".`
              : listTab === "archived"
                ? "No archived collections yet."
                : "No active collections. Switch to Archived or create a new Collection."}
          </div>
        ) : (
          <div
            className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-3 xl:grid-cols-4"
            data-testid="collection-grid"
          >
            {listed.map((c) => (
              <CollectionCard
                key={c.id}
                c={c}
                active={activeCollection?.id === c.id}
                now={now}
                coverFailed={failedCovers.has(`${c.id}:${c.coverRev}`)}
                onCoverError={() => setFailedCovers((s) => new Set(s).add(`${c.id}:${c.coverRev}`))}
                menuOpen={openMenu === c.id}
                onMenu={() => setOpenMenu((m) => (m === c.id ? null : c.id))}
                revealLabel={revealLabel}
                onOpen={() => void open(c)}
                onEdit={() => {
                  setOpenMenu(null);
                  setDialog({ open: true, mode: "edit", collection: c, folder: c.folderPath });
                }}
                onRelocate={() => void relocate(c)}
                onReveal={() => void reveal(c)}
                onArchive={() => void toggleArchive(c)}
                onRemove={() => {
                  setOpenMenu(null);
                  setRemoveTarget(c);
                }}
              />
            ))}
          </div>
        )}
      </div>

      <CollectionDialog
        open={dialog.open}
        mode={dialog.mode}
        collection={dialog.collection}
        initialFolderPath={dialog.folder}
        onClose={() => setDialog((d) => ({ ...d, open: false }))}
        onSaved={(saved) => {
          if (dialog.mode === "create") navigate(routeForTab(saved.lastTab));
        }}
      />
      <RemoveDialog
        target={removeTarget}
        onCancel={() => setRemoveTarget(null)}
        onConfirm={(c) => void remove(c)}
      />
    </div>
  );
}

function RemoveDialog({
  target,
  onCancel,
  onConfirm,
}: {
  target: CollectionEntry | null;
  onCancel: () => void;
  onConfirm: (c: CollectionEntry) => void;
}) {
  // The last target stays on screen while the dialog closes.
  const [last, setLast] = useState(target);
  if (target && target !== last) setLast(target);
  const shown = target ?? last;
  return (
    <ModalDialog
      open={target !== null}
      onClose={onCancel}
      labelledBy="remove-dialog-title"
      maxWidth={420}
    >
      {shown && (
        <div className="rounded-xl border border-[#2c3445] bg-[#131720] text-[13px] shadow-2xl">
          <div className="flex items-center justify-between border-b border-[#242b38] px-5 py-3">
            <h2 id="remove-dialog-title" className="font-semibold">
              Remove from Library?
            </h2>
            <button
              type="button"
              aria-label="Close confirmation"
              onClick={onCancel}
              className="text-slate-400 hover:text-white"
            >
              <X size={16} />
            </button>
          </div>
          <div className="space-y-2 px-5 py-4 text-slate-300">
            <p>
              Remove <strong className="text-white">{shown.name}</strong> from your Pelquora
              Collections Library?
            </p>
            <p className="text-[12px] text-slate-400">
              Your photos and <code>.dng</code> / <code>.xmp</code> metadata on disk will{" "}
              <strong>not</strong> be deleted or modified.
            </p>
          </div>
          <div className="flex justify-end gap-2 border-t border-[#242b38] px-5 py-3">
            <button type="button" className={btn.secondary} onClick={onCancel}>
              Cancel
            </button>
            <button type="button" className={btn.danger} onClick={() => onConfirm(shown)}>
              Remove from Library
            </button>
          </div>
        </div>
      )}
    </ModalDialog>
  );
}

interface CardProps {
  c: CollectionEntry;
  active: boolean;
  now: number | null;
  coverFailed: boolean;
  onCoverError: () => void;
  menuOpen: boolean;
  onMenu: () => void;
  revealLabel: string;
  onOpen: () => void;
  onEdit: () => void;
  onRelocate: () => void;
  onReveal: () => void;
  onArchive: () => void;
  onRemove: () => void;
}

function CollectionCard({
  c,
  active,
  now,
  coverFailed,
  onCoverError,
  menuOpen,
  onMenu,
  revealLabel,
  onOpen,
  onEdit,
  onRelocate,
  onReveal,
  onArchive,
  onRemove,
}: CardProps) {
  const cover = c.hasCover && !coverFailed ? bridge.collectionCoverUrl(c) : null;
  const badge = STATUS_BADGE[c.status] ?? { label: "New", className: "bg-slate-600/90 text-white" };
  const dateLabel = shootDateLabel(c.shootDate);
  const openedLabel = lastOpenedLabel(c.lastOpenedAt, now);
  const frame = active
    ? "border-blue-500 ring-1 ring-blue-500"
    : !c.folderOnline
      ? "border-amber-500/60"
      : "border-[#262c38] hover:border-blue-500/60";
  return (
    <div
      className={`group flex flex-col overflow-hidden rounded-xl border bg-[#151820] ${frame}`}
      data-testid="collection-card"
      data-collection-id={c.id}
    >
      <button
        type="button"
        onClick={onOpen}
        className="relative aspect-[16/10] overflow-hidden bg-[#0c0e12]"
      >
        {cover ? (
          <img
            src={cover}
            alt=""
            loading="lazy"
            onError={onCoverError}
            className={`h-full w-full object-cover transition-transform ${c.folderOnline ? "group-hover:scale-[1.03]" : "opacity-55 grayscale-[30%]"}`}
          />
        ) : (
          <div className="flex h-full flex-col items-center justify-center gap-1 text-[12px] text-slate-500">
            <ImageIcon size={22} />
            {c.photoCount > 0 ? `${c.photoCount} photos` : "Open to load cover"}
          </div>
        )}
        <div className="absolute inset-0 bg-gradient-to-t from-black/50 to-transparent" />
        <span
          className={`absolute left-2 top-2 inline-flex items-center gap-1 rounded px-1.5 py-0.5 text-[10px] font-semibold ${badge.className}`}
        >
          {c.status === "delivered" && <CheckCircle2 size={11} />}
          {badge.label}
        </span>
        {c.folderOnline && active && (
          <span className="absolute right-2 top-2 rounded bg-blue-600 px-1.5 py-0.5 text-[10px] font-semibold text-white">
            Open
          </span>
        )}
        {!c.folderOnline && (
          <span className="absolute right-2 top-2 inline-flex items-center gap-1 rounded bg-amber-500 px-1.5 py-0.5 text-[10px] font-semibold text-neutral-900">
            <HardDrive size={11} /> Drive Offline
          </span>
        )}
      </button>
      <div className="flex flex-1 flex-col px-3 pb-3 pt-2.5">
        <div className="flex items-start gap-2">
          <button type="button" onClick={onOpen} className="min-w-0 flex-1 text-left">
            <div className="truncate text-[14px] font-semibold text-slate-100">{c.name}</div>
            {(dateLabel || openedLabel) && (
              <div className="mt-0.5 flex items-center gap-1 text-[11px] text-slate-500">
                {dateLabel && (
                  <>
                    <Calendar size={11} /> {dateLabel}
                  </>
                )}
                {dateLabel && openedLabel && <span>·</span>}
                {openedLabel && <span>{openedLabel}</span>}
              </div>
            )}
          </button>
          <div className="relative" data-collection-menu="true">
            <button
              type="button"
              aria-label={`Collection actions for ${c.name}`}
              aria-haspopup="menu"
              aria-expanded={menuOpen}
              onClick={onMenu}
              className="rounded p-1 text-slate-400 hover:bg-[#242936] hover:text-white"
            >
              <MoreHorizontal size={16} />
            </button>
            {menuOpen && (
              <div
                role="menu"
                className="absolute right-0 top-full z-40 mt-1 w-[12rem] rounded-lg border border-[#262c38] bg-[#161a22] p-1 text-[12px] shadow-2xl"
              >
                <MenuRow icon={<Pencil size={13} />} onClick={onEdit}>
                  Edit Details
                </MenuRow>
                <MenuRow icon={<FolderSearch size={13} />} onClick={onRelocate}>
                  Relocate Folder…
                </MenuRow>
                {c.folderOnline && (
                  <MenuRow icon={<Folder size={13} />} onClick={onReveal}>
                    {revealLabel}
                  </MenuRow>
                )}
                <MenuRow
                  icon={c.archived ? <RotateCcw size={13} /> : <Archive size={13} />}
                  onClick={onArchive}
                >
                  {c.archived ? "Restore to Active" : "Archive"}
                </MenuRow>
                <div className="my-1 border-t border-[#262c38]" />
                <MenuRow icon={<Trash2 size={13} />} onClick={onRemove} className="text-rose-400">
                  Remove from Library
                </MenuRow>
              </div>
            )}
          </div>
        </div>
        <div className="tabular mt-2 text-[12px] text-slate-400">
          {grouped(c.photoCount)} {c.photoCount === 1 ? "photo" : "photos"}
          {c.pickedCount > 0 && (
            <>
              {" · "}
              <span className="text-emerald-400">{grouped(c.pickedCount)} picked</span>
            </>
          )}
          {c.editedCount > 0 && (
            <>
              {" · "}
              <span className="text-blue-400">{grouped(c.editedCount)} edited</span>
            </>
          )}
        </div>
        {c.tags?.length > 0 && (
          <div className="mt-2 flex flex-wrap gap-1">
            {c.tags.slice(0, 3).map((t) => (
              <span
                key={t}
                className="rounded bg-slate-800 px-1.5 py-0.5 text-[10px] text-slate-300"
              >
                {t}
              </span>
            ))}
            {c.tags.length > 3 && (
              <span className="text-[10px] text-slate-500">+{c.tags.length - 3}</span>
            )}
          </div>
        )}
        {c.notes && (
          <div title={c.notes} className="mt-1.5 truncate text-[11px] text-slate-500">
            {c.notes}
          </div>
        )}
        <div className="mt-auto flex items-center justify-between gap-2 border-t border-[#262c38] pt-2.5 text-[11px]">
          {c.galleryUrl ? (
            <button
              type="button"
              className="inline-flex items-center gap-1 rounded bg-emerald-600/20 px-1.5 py-0.5 text-emerald-300 hover:bg-emerald-600/30"
              onClick={() => void bridge.openExternalUrl(c.galleryUrl!)}
            >
              <ExternalLink size={11} /> Gallery Live
            </button>
          ) : c.folderOnline ? (
            <span title={c.folderPath} className="truncate text-slate-500">
              {folderLeafName(c.folderPath)}
            </span>
          ) : (
            <button
              type="button"
              className="inline-flex items-center gap-1 text-amber-400 hover:underline"
              onClick={onRelocate}
            >
              <FolderSearch size={11} /> Relocate Folder…
            </button>
          )}
          {c.folderOnline && (
            <button
              type="button"
              className="inline-flex shrink-0 items-center gap-1 text-blue-400 hover:text-blue-300"
              onClick={onOpen}
            >
              Resume in {tabLabel(c.lastTab)} <ArrowRight size={11} />
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

function MenuRow({
  icon,
  children,
  onClick,
  className = "",
}: {
  icon: React.ReactNode;
  children: React.ReactNode;
  onClick: () => void;
  className?: string;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      onClick={onClick}
      className={`flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left hover:bg-[#242936] ${className}`}
    >
      {icon}
      {children}
    </button>
  );
}
