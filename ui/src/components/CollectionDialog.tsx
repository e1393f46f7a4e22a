// The modal form that creates a collection from a folder, saves the open folder as a collection,
// or edits a collection's details and relocates its folder.
import { useEffect, useRef, useState } from "react";
import { FolderOpen, FolderPlus, FolderSearch, Pencil } from "lucide-react";
import * as bridge from "../lib/bridge";
import { useProfiles } from "../lib/queries";
import { starterProfileLabel } from "../lib/profiles";
import type { CollectionEntry, ProfileSummary, TabName } from "../lib/types";
import {
  callHook,
  createCollection,
  errorText,
  hooks,
  folderLeafName,
  openCollection,
  readSession,
  saveCurrentFolderAsCollection,
  showToast,
  syncCollectionsNow,
  updateActiveCollection,
} from "../store/appStore";
import { btn, DialogPanel, DialogHeader, ModalDialog } from "./widgets";

export const suggestedTags = ["Wedding", "Engagement", "Family", "Portrait", "Event", "Commercial"];

export function collectionNameFromFolder(path: string | null | undefined): string {
  return folderLeafName(path).replace(/[_-]+/g, " ").replace(/\s+/g, " ").trim();
}

export function parseTags(text: string): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const piece of text.split(",")) {
    const tag = piece.trim();
    if (!tag) continue;
    const key = tag.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(tag);
  }
  return out;
}

export function toggleTag(text: string, tag: string): string {
  const tags = parseTags(text);
  const key = tag.toLowerCase();
  const next = tags.some((t) => t.toLowerCase() === key)
    ? tags.filter((t) => t.toLowerCase() !== key)
    : [...tags, tag];
  return next.join(", ");
}

function defaultProfile(profiles: ProfileSummary[] | undefined): ProfileSummary | null {
  if (!profiles?.length) return null;
  return profiles.find((p) => p.isActive) ?? profiles[0];
}

export type CollectionDialogMode = "create" | "edit" | "saveCurrent";

interface Props {
  open: boolean;
  mode: CollectionDialogMode;
  collection?: CollectionEntry | null;
  initialFolderPath?: string | null;
  currentTab?: TabName | null;
  onClose: () => void;
  onSaved: (collection: CollectionEntry) => void;
}

const TITLES: Record<CollectionDialogMode, string> = {
  create: "New Collection",
  edit: "Edit Collection Details",
  saveCurrent: "Save Folder as Collection",
};
const SUBMITS: Record<CollectionDialogMode, string> = {
  create: "Create & Open Collection",
  edit: "Save Changes",
  saveCurrent: "Save to Library",
};

export function CollectionDialog({
  open,
  mode,
  collection,
  initialFolderPath,
  currentTab,
  onClose,
  onSaved,
}: Props) {
  const profilesQuery = useProfiles(open);
  const profiles = profilesQuery.data;
  // The default profile is the active one of a list that is current: while the list is read
  // again (the active profile changed), none is chosen from the old one.
  const currentProfiles = profilesQuery.isFetching ? undefined : profiles;
  const [folder, setFolder] = useState("");
  const [name, setName] = useState("");
  const [shootDate, setShootDate] = useState("");
  const [tagsText, setTagsText] = useState("");
  const [notes, setNotes] = useState("");
  const [profileChoice, setProfileChoice] = useState("");
  const [saving, setSaving] = useState(false);
  const [relocating, setRelocating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const nameRef = useRef<HTMLInputElement>(null);

  // The form starts over at each opening, and when what it is open for changes.
  const openedFor = open
    ? `${mode}\u0000${collection?.id ?? ""}\u0000${initialFolderPath ?? ""}`
    : null;
  const [formFor, setFormFor] = useState<string | null>(null);
  // Whether the profile is chosen: the collection's own, or the default once the list is there.
  const [profileChosen, setProfileChosen] = useState(false);
  if (formFor !== openedFor) {
    setFormFor(openedFor);
    setProfileChosen(false);
    if (open) {
      setError(null);
      setSaving(false);
      setRelocating(false);
      if (mode === "edit" && collection) {
        setFolder(collection.folderPath);
        setName(collection.name);
        setShootDate(collection.shootDate ?? "");
        setNotes(collection.notes ?? "");
        setTagsText((collection.tags ?? []).join(", "));
        setProfileChoice(collection.profileId ?? "");
        setProfileChosen(true);
      } else {
        const start = initialFolderPath ?? "";
        setFolder(start);
        setName(start ? collectionNameFromFolder(start) : "");
        setShootDate("");
        setTagsText("");
        setNotes("");
        const def = defaultProfile(currentProfiles);
        setProfileChoice(def?.id ?? "");
        setProfileChosen(Boolean(def));
      }
    }
  } else if (open && mode !== "edit" && !profileChosen) {
    // The profile list arrived after the opening.
    const def = defaultProfile(currentProfiles);
    if (def) {
      setProfileChoice(def.id);
      setProfileChosen(true);
    }
  }

  useEffect(() => {
    if (!open) return;
    const frame = requestAnimationFrame(() => nameRef.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [open, mode, collection?.id, initialFolderPath]);

  const title = TITLES[mode];
  const parsedTags = parseTags(tagsText);
  const canSubmit =
    !saving && name.trim().length > 0 && (mode === "edit" || folder.trim().length > 0);

  async function chooseFolder() {
    const path = await bridge.chooseFolder("Choose Shoot Folder for Collection");
    if (!path) return;
    setFolder(path);
    setError(null);
    if (!name.trim()) setName(collectionNameFromFolder(path));
  }

  async function relocate() {
    if (!collection) return;
    const path = await bridge.chooseFolder(`Relocate Folder for "${collection.name}"`);
    if (!path) return;
    setRelocating(true);
    setError(null);
    try {
      const updated = await bridge.relocateCollection(collection.id, path);
      setFolder(updated.folderPath);
      if (readSession().activeCollection?.id === collection.id) await openCollection(collection.id);
      syncCollectionsNow();
      showToast(`Relocated "${collection.name}" to ${folderLeafName(path)}.`, "success");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRelocating(false);
    }
  }

  async function submit() {
    const trimmedName = name.trim();
    if (!trimmedName) {
      setError("Please enter a name for this collection.");
      return;
    }
    if (mode !== "edit" && !folder.trim()) {
      setError("Please choose the photo folder on disk for this collection.");
      return;
    }
    setSaving(true);
    setError(null);
    const tags = parseTags(tagsText);
    try {
      if (mode === "edit" && collection) {
        const reply = await bridge.updateCollection({
          id: collection.id,
          name: trimmedName,
          shootDate: shootDate.trim(),
          notes: notes.trim(),
          tags,
          profileId: profileChoice || null,
        });
        updateActiveCollection(reply);
        // The open collection's profile is the active profile: the native side switched to it.
        if (readSession().activeCollection?.id === reply.id) callHook(hooks.profilesChanged);
        syncCollectionsNow();
        showToast(`Updated "${trimmedName}".`, "success");
        onSaved(reply);
        onClose();
      } else {
        const input = {
          name: trimmedName,
          folderPath: folder.trim(),
          shootDate: shootDate.trim() || undefined,
          notes: notes.trim() || undefined,
          tags,
          profileId: profileChoice || null,
        };
        const saved =
          mode === "saveCurrent"
            ? await saveCurrentFolderAsCollection(
                { ...input, lastTab: currentTab ?? undefined },
                { throwOnError: true },
              )
            : await createCollection(input, { throwOnError: true });
        if (saved) {
          onSaved(saved);
          onClose();
        }
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  }

  const onEnter = (e: React.KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      if (canSubmit) void submit();
    }
  };
  const field =
    "w-full rounded-md border border-slate-700 bg-[#0f1217] px-2.5 py-1.5 text-[13px] text-slate-100 placeholder:text-slate-600 focus:border-blue-500 focus:outline-none";
  const Icon = mode === "edit" ? Pencil : mode === "saveCurrent" ? FolderOpen : FolderPlus;

  return (
    <ModalDialog
      open={open}
      onClose={onClose}
      labelledBy="collection-dialog-title"
      maxWidth={520}
      locked={saving}
    >
      <DialogPanel>
        <DialogHeader
          icon={<Icon size={18} className="text-blue-400" />}
          title={title}
          titleId="collection-dialog-title"
          subtitle="Links to your existing folder on disk — no photos are copied or moved."
          closeLabel={`Close ${title}`}
          onClose={() => !saving && onClose()}
        />
        <div className="flex-1 space-y-4 overflow-y-auto px-5 py-4">
          <div>
            <label className="mb-1 block text-[12px] font-medium text-slate-300">
              Photo Folder
            </label>
            <div className="flex items-center gap-2">
              {folder ? (
                <div
                  title={folder}
                  className="min-w-0 flex-1 truncate rounded-md border border-slate-700 bg-[#0f1217] px-2.5 py-1.5 font-mono text-[12px] text-slate-200"
                  data-testid="collection-folder"
                >
                  {folder}
                </div>
              ) : (
                <div className="min-w-0 flex-1 rounded-md border border-dashed border-slate-700 px-2.5 py-1.5 text-[12px] text-slate-500">
                  No folder selected yet…
                </div>
              )}
              {mode === "create" && (
                <button type="button" className={btn.secondary} onClick={chooseFolder}>
                  <FolderSearch size={14} /> {folder ? "Change…" : "Choose Folder…"}
                </button>
              )}
              {mode === "edit" && (
                <button
                  type="button"
                  className={btn.secondary}
                  onClick={relocate}
                  disabled={relocating}
                >
                  <FolderSearch size={14} /> {relocating ? "Moving…" : "Relocate…"}
                </button>
              )}
            </div>
          </div>
          <div>
            <label
              htmlFor="collection-name"
              className="mb-1 block text-[12px] font-medium text-slate-300"
            >
              Collection Name
            </label>
            <input
              id="collection-name"
              ref={nameRef}
              className={field}
              value={name}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={onEnter}
              placeholder="e.g. Maya & Leo Engagement"
            />
          </div>
          <div className="grid gap-3 sm:grid-cols-2">
            <div>
              <label
                htmlFor="collection-date"
                className="mb-1 block text-[12px] font-medium text-slate-300"
              >
                Shoot Date (optional)
              </label>
              <input
                id="collection-date"
                type="date"
                className={field}
                value={shootDate}
                onChange={(e) => setShootDate(e.target.value)}
                onKeyDown={onEnter}
              />
            </div>
            <div>
              <label
                htmlFor="collection-profile"
                className="mb-1 block text-[12px] font-medium text-slate-300"
              >
                AI Editing Profile
              </label>
              <select
                id="collection-profile"
                className={field}
                value={profileChoice}
                onChange={(e) => setProfileChoice(e.target.value)}
              >
                <option value="">Use active profile</option>
                {(profiles ?? []).map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.isStarter ? starterProfileLabel(p.name) : p.name}
                  </option>
                ))}
              </select>
            </div>
          </div>
          <div>
            <label
              htmlFor="collection-tags"
              className="mb-1 block text-[12px] font-medium text-slate-300"
            >
              Tags (optional, comma-separated)
            </label>
            <input
              id="collection-tags"
              className={field}
              value={tagsText}
              onChange={(e) => setTagsText(e.target.value)}
              onKeyDown={onEnter}
              placeholder="Wedding, Beach, Golden Hour"
            />
            <div className="mt-2 flex flex-wrap gap-1.5">
              {suggestedTags.map((tag) => {
                const present = parsedTags.some((t) => t.toLowerCase() === tag.toLowerCase());
                return (
                  <button
                    key={tag}
                    type="button"
                    onClick={() => setTagsText(toggleTag(tagsText, tag))}
                    className={`rounded-full border px-2 py-0.5 text-[11px] ${present ? "border-blue-500/60 bg-blue-500/15 text-blue-300" : "border-slate-700 text-slate-400 hover:text-slate-200"}`}
                  >
                    {present ? `✓ ${tag}` : `+ ${tag}`}
                  </button>
                );
              })}
            </div>
          </div>
          <div>
            <label
              htmlFor="collection-notes"
              className="mb-1 block text-[12px] font-medium text-slate-300"
            >
              Notes (optional)
            </label>
            <textarea
              id="collection-notes"
              rows={2}
              className={field}
              value={notes}
              onChange={(e) => setNotes(e.target.value)}
              placeholder="Client details, lighting notes, or delivery reminders…"
            />
          </div>
          {error && (
            <div
              role="alert"
              className="rounded-md border border-rose-500/40 bg-rose-500/10 px-3 py-2 text-[12px] text-rose-300"
            >
              {error}
            </div>
          )}
        </div>
        <div className="flex items-center justify-end gap-2 border-t border-[#242b38] bg-[#151a24] px-5 py-3">
          <button type="button" className={btn.secondary} onClick={onClose} disabled={saving}>
            Cancel
          </button>
          <button type="button" className={btn.primary} onClick={submit} disabled={!canSubmit}>
            {saving ? "Saving…" : SUBMITS[mode]}
          </button>
        </div>
      </DialogPanel>
    </ModalDialog>
  );
}
