// The edit page's dialogs: the external editor dialog, the adjustments-saved dialog and the
// Sync Batch confirmation with its choice of setting groups.
import { useState } from "react";
import {
  AlertTriangle,
  ArrowDown,
  ArrowUp,
  CheckCircle2,
  ExternalLink,
  FolderSearch,
  Plus,
  Sliders,
  Trash2,
} from "lucide-react";
import * as bridge from "../lib/bridge";
import { invalidate, useExternalEditors } from "../lib/queries";
import type {
  AutoAdjustSummary,
  ExternalEditorConfig,
  ExternalEditorEntry,
  PhotoEntry,
  SyncGroup,
} from "../lib/types";
import { ALL_SYNC_GROUPS, SYNC_GROUPS } from "../lib/syncGroups";
import {
  clearJob,
  errorText,
  listedItems,
  plural,
  pluralSuffix,
  readStorage,
  replacePhotos,
  selectPhoto,
  showToast,
  writeStorage,
} from "../store/appStore";
import { btn, DialogFooter, DialogHeader, DialogPanel, ModalDialog } from "../components/widgets";

export function normaliseEditorPath(path: string, windows = bridge.isWindows()): string {
  return windows ? path.replace(/\//g, "\\").toLowerCase() : path;
}

export function editorNameFromPath(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const parts = trimmed.split(/[\\/]/);
  return (parts[parts.length - 1] || trimmed).replace(/\.(app|exe)$/i, "");
}

export function ExternalEditorDialog({
  open,
  targets,
  onClose,
}: {
  open: boolean;
  targets: PhotoEntry[];
  onClose: () => void;
}) {
  const query = useExternalEditors(true);
  const config: ExternalEditorConfig = query.data?.config ?? {
    editors: [],
    colorSpace: "prophoto",
  };
  const detected = query.data?.detected ?? [];
  const editors = config.editors;
  const [selectedPath, setSelectedPath] = useState("");
  const [mode, setMode] = useState<"adjusted" | "copy" | "original">("adjusted");
  const [running, setRunning] = useState(false);
  const [shortcutLabel] = useState(bridge.shortcutPrefix);

  // The chosen editor; the first one while the choice is not (or no longer) in the list.
  const selected = editors.find((e) => e.path === selectedPath) ?? editors[0] ?? null;
  const anyNonRaw = targets.some((t) => !t.isRaw);
  const anyRaw = targets.some((t) => t.isRaw);
  const listedKeys = new Set(editors.map((e) => normaliseEditorPath(e.path)));
  const offered = detected.filter((d) => !listedKeys.has(normaliseEditorPath(d.path)));

  async function save(next: ExternalEditorConfig) {
    try {
      const saved = await bridge.saveExternalEditorConfig(next);
      await invalidate("external-editors");
      if (saved.editors.length && !saved.editors.some((e) => e.path === selectedPath))
        setSelectedPath(saved.editors[0].path);
    } catch (e) {
      showToast(errorText(e), "error");
    }
  }

  function add(entry: ExternalEditorEntry) {
    const existing = editors.find(
      (e) => normaliseEditorPath(e.path) === normaliseEditorPath(entry.path),
    );
    if (existing) {
      setSelectedPath(existing.path);
      return;
    }
    setSelectedPath(entry.path);
    void save({ ...config, editors: [...editors, entry] });
  }

  function move(index: number, delta: number) {
    const to = index + delta;
    if (to < 0 || to >= editors.length) return;
    const next = [...editors];
    [next[index], next[to]] = [next[to], next[index]];
    void save({ ...config, editors: next });
  }

  function remove(path: string) {
    const next = editors.filter((e) => e.path !== path);
    if (path === selected?.path) setSelectedPath(next[0]?.path ?? "");
    void save({ ...config, editors: next });
  }

  async function send() {
    setRunning(true);
    try {
      const reply = await bridge.editInExternalEditor(
        targets.map((t) => t.id),
        selected?.path ?? editors[0]?.path ?? null,
        mode,
      );
      replacePhotos(reply.photos);
      clearJob();
      if (reply.newPhotoIds[0]) selectPhoto(reply.newPhotoIds[0]);
      const n = reply.openedPaths.length;
      showToast(
        `Opened ${n} ${n === 1 ? "photo" : "photos"} in ${reply.editorName}. Saves refresh automatically.`,
        "success",
      );
      onClose();
    } catch (e) {
      clearJob();
      showToast(errorText(e), "error");
    } finally {
      setRunning(false);
    }
  }

  const name = selected?.name ?? "Editor";
  const mainLabel = running
    ? `Opening in ${selected?.name || "Editor"}…`
    : !selected
      ? "Select an Editor First"
      : targets.length === 1
        ? `Edit Photo in ${name}`
        : `Edit ${targets.length} Photos in ${name}`;
  const modes: { value: "adjusted" | "copy" | "original"; title: string; line: string }[] = [
    {
      value: "adjusted",
      title: "Edit a Copy with Pelquora AI Editor Adjustments",
      line: "Renders a 16-bit TIFF copy with your current light & color edits baked in.",
    },
    {
      value: "copy",
      title: "Edit a Copy",
      line: "Duplicates the original JPEG/TIFF/PNG beside it without Pelquora slider edits.",
    },
    {
      value: "original",
      title: "Edit Original",
      line: "Opens the original file directly in the external editor.",
    },
  ];
  return (
    <ModalDialog open={open} onClose={onClose} labelledBy="external-editor-title" maxWidth={560}>
      <DialogPanel>
        <DialogHeader
          icon={<ExternalLink size={18} className="text-blue-400" />}
          title="Edit in External Editor"
          titleId="external-editor-title"
          subtitle="Send photos to Photoshop, Affinity Photo, or another app. Saved edits reload here automatically."
          closeLabel="Close external editor dialog"
          onClose={onClose}
        />
        <div className="flex-1 space-y-4 overflow-y-auto px-5 py-4 text-slate-300">
          <section>
            <div className="mb-2 flex items-center justify-between">
              <h3 className="font-semibold text-slate-100">Your External Editors</h3>
              <button
                type="button"
                className={btn.secondary}
                onClick={async () => {
                  const path = await bridge.chooseExternalEditor();
                  if (path) add({ path, name: editorNameFromPath(path) });
                }}
              >
                <FolderSearch size={13} /> Choose App…
              </button>
            </div>
            {editors.length === 0 ? (
              <p className="text-slate-400">
                No external editor added yet. Pick one of the detected apps below or click{" "}
                <strong>Choose App…</strong>.
              </p>
            ) : (
              <div className="space-y-1.5">
                {editors.map((e, i) => (
                  <div
                    key={e.path}
                    className={`flex items-center gap-2 rounded-md border p-2 ${selected?.path === e.path ? "border-blue-500" : "border-slate-700"}`}
                  >
                    <input
                      type="radio"
                      name="selected-ext-editor"
                      checked={selected?.path === e.path}
                      onChange={() => setSelectedPath(e.path)}
                      className="accent-blue-500"
                    />
                    <div className="min-w-0 flex-1">
                      <div className="flex items-center gap-1.5 text-slate-100">
                        {e.name}
                        {i === 0 && (
                          <span className="rounded bg-blue-500/20 px-1 text-[10px] text-blue-200">
                            {shortcutLabel}E Primary
                          </span>
                        )}
                      </div>
                      <div className="truncate text-[11px] text-slate-500">{e.path}</div>
                    </div>
                    <button
                      type="button"
                      aria-label={`Move ${e.name} up`}
                      disabled={i === 0}
                      onClick={() => move(i, -1)}
                      className="rounded p-1 text-slate-400 hover:text-white disabled:opacity-30"
                    >
                      <ArrowUp size={13} />
                    </button>
                    <button
                      type="button"
                      aria-label={`Move ${e.name} down`}
                      disabled={i === editors.length - 1}
                      onClick={() => move(i, 1)}
                      className="rounded p-1 text-slate-400 hover:text-white disabled:opacity-30"
                    >
                      <ArrowDown size={13} />
                    </button>
                    <button
                      type="button"
                      aria-label={`Remove ${e.name}`}
                      onClick={() => remove(e.path)}
                      className="rounded p-1 text-rose-400 hover:text-rose-300"
                    >
                      <Trash2 size={13} />
                    </button>
                  </div>
                ))}
              </div>
            )}
            {offered.length > 0 && (
              <div className="mt-2 flex flex-wrap items-center gap-1.5">
                <span className="text-[11px] text-slate-500">Detected on this computer:</span>
                {offered.map((d) => (
                  <button
                    key={d.path}
                    type="button"
                    onClick={() => add(d)}
                    className="inline-flex items-center gap-0.5 rounded-full border border-slate-700 px-2 py-0.5 text-[11px] hover:bg-slate-800"
                  >
                    <Plus size={11} /> {d.name}
                  </button>
                ))}
              </div>
            )}
          </section>
          <section>
            <h3 className="font-semibold text-slate-100">16-bit TIFF Color Space</h3>
            <p className="mb-1.5 text-slate-400">
              RAW and DNG photos export as full-resolution 16-bit TIFF copies beside the original.
            </p>
            <select
              aria-label="External editor TIFF color space"
              value={config.colorSpace}
              onChange={(e) => void save({ ...config, colorSpace: e.target.value })}
              className="rounded-md border border-slate-700 bg-[#0f1217] px-2 py-1 text-[12px]"
            >
              <option value="prophoto">ProPhoto RGB (Recommended)</option>
              <option value="adobeRgb">Adobe RGB (1998)</option>
              <option value="srgb">sRGB</option>
            </select>
          </section>
          {targets.length > 0 && anyNonRaw && (
            <section>
              <h3 className="mb-1.5 font-semibold text-slate-100">
                How to Open Non-RAW Photo{targets.length > 1 ? "s" : ""}
              </h3>
              <div className="space-y-1.5">
                {modes.map((m) => (
                  <label
                    key={m.value}
                    className={`flex cursor-pointer gap-2 rounded-md border p-2 ${mode === m.value ? "border-blue-500" : "border-slate-700"}`}
                  >
                    <input
                      type="radio"
                      name="edit-in-mode"
                      checked={mode === m.value}
                      onChange={() => setMode(m.value)}
                      className="mt-0.5 accent-blue-500"
                    />
                    <span>
                      <span className="block text-slate-100">{m.title}</span>
                      <span className="block text-[11px] text-slate-400">{m.line}</span>
                    </span>
                  </label>
                ))}
              </div>
              {anyRaw && (
                <p className="mt-1.5 text-[11px] text-slate-400">
                  RAW and DNG files are always rendered as 16-bit TIFF copies with adjustments.
                </p>
              )}
            </section>
          )}
        </div>
        <DialogFooter>
          <button type="button" className={btn.secondary} onClick={onClose}>
            Cancel
          </button>
          {targets.length > 0 && (
            <button
              type="button"
              className={btn.primary}
              disabled={running || !selected}
              onClick={() => void send()}
            >
              {mainLabel}
            </button>
          )}
        </DialogFooter>
      </DialogPanel>
    </ModalDialog>
  );
}

export const HIDE_SAVED_KEY = "pelquora-editor.hide-auto-adjust-saved-modal";

export function isSavedDialogHidden(): boolean {
  return readStorage(HIDE_SAVED_KEY) === "1";
}

export function savedWhereText(summary: Partial<AutoAdjustSummary>, dngMode: string): string {
  const parts: string[] = [];
  const embedded = summary.embeddedDng ?? 0;
  const sidecars = summary.sidecars ?? 0;
  if (embedded > 0) parts.push(`${embedded} embedded in .dng`);
  if (sidecars > 0) parts.push(`${sidecars} .xmp sidecar${pluralSuffix(sidecars)}`);
  if (parts.length) return ` (${parts.join(", ")})`;
  return dngMode === "embed" ? " (embedded in .dng or .xmp sidecars)" : " (.xmp sidecars)";
}

/** The photos an Auto-Adjust run could not analyse, each named with why; empty when none. */
export function skippedPhotosText(summary: Partial<AutoAdjustSummary>): string {
  const skipped = summary.skippedPhotos ?? [];
  if (!skipped.length) return "";
  const named = skipped.map((f) => `${f.name} (${f.reason})`);
  return `Skipped ${skipped.length} ${plural(skipped.length, "photo", "photos")}: ${listedItems(named, ", ", named.length)}`;
}

/**
 * What the summary of an Auto-Adjust run says, from its reply: how many files were saved, and each
 * photo that was not, with the reason the reply gives for it (`notSaved`: the changed photos,
 * those with a save error named). No success is said where nothing was saved.
 */
export function adjustmentsSavedTexts(
  summary: Partial<AutoAdjustSummary>,
  notSaved: PhotoEntry[],
  dngMode: string,
): { title: string; applied: string; failures: string[]; savedAny: boolean; savedAll: boolean } {
  const adjusted = summary.adjusted ?? 0;
  const saved = summary.savedMetadata ?? adjusted;
  const failedPhotos = notSaved.filter((p) => p.saveError);
  const failures = failedPhotos.map((p) => `${p.filename} (${p.saveError})`);
  // Files the reply counts as failed beyond the photos it names.
  const unnamed = (summary.saveFailed ?? 0) - failedPhotos.length;
  if (unnamed > 0)
    failures.push(`${unnamed} more ${plural(unnamed, "file", "files")} could not be updated`);
  const savedAny = saved > 0;
  const savedAll = failures.length === 0;
  const notSavedCount = failedPhotos.length + Math.max(0, unnamed);
  const profile = summary.profileName ?? "AI Profile";
  const photos = `${adjusted} ${plural(adjusted, "photo", "photos")}`;
  const savedTo = `${saved} ${plural(saved, "file", "files")}${savedWhereText(summary, dngMode)}`;
  const [title, applied] = !savedAny
    ? [
        "Adjustments Not Saved",
        `Applied ${profile} to ${photos} in this session; no file was saved.`,
      ]
    : savedAll
      ? [
          "Adjustments Saved to Metadata",
          `Applied ${profile} to ${photos} and automatically saved non-destructive metadata to ${savedTo}.`,
        ]
      : [
          "Some Adjustments Not Saved",
          `Applied ${profile} to ${photos} and saved non-destructive metadata to ${savedTo}; ${notSavedCount} ${plural(notSavedCount, "photo was", "photos were")} not saved.`,
        ];
  return { title, applied, failures, savedAny, savedAll };
}

export function AdjustmentsSavedDialog({
  open,
  summary,
  notSaved,
  dngMode,
  markMode,
  onClose,
}: {
  open: boolean;
  summary: Partial<AutoAdjustSummary> | null;
  /** The photos the run changed that were not saved, each with its save error. */
  notSaved: PhotoEntry[];
  dngMode: string;
  markMode: string;
  onClose: () => void;
}) {
  const [dontShow, setDontShow] = useState(false);
  const [wasOpen, setWasOpen] = useState(open);
  if (wasOpen !== open) {
    setWasOpen(open);
    if (open) setDontShow(false);
  }
  const close = () => {
    if (dontShow) writeStorage(HIDE_SAVED_KEY, "1");
    onClose();
  };
  const s = summary ?? {};
  const texts = adjustmentsSavedTexts(s, notSaved, dngMode);
  const skippedText = skippedPhotosText(s);
  return (
    <ModalDialog open={open} onClose={close} labelledBy="adjustments-saved-title" maxWidth={540}>
      <DialogPanel>
        <DialogHeader
          icon={
            texts.savedAll ? (
              <CheckCircle2 size={18} className="text-emerald-400" />
            ) : (
              <AlertTriangle size={18} className="text-amber-400" />
            )
          }
          title={texts.title}
          titleId="adjustments-saved-title"
          closeLabel="Close adjustments saved dialog"
          onClose={close}
          subtitle={
            <>
              <span data-testid="auto-adjust-applied">{texts.applied}</span>
              <span className="mt-1.5 flex flex-wrap gap-1">
                {s.visionAssistUsed && (
                  <span className="rounded bg-indigo-500/20 px-1.5 text-[10px] text-indigo-200">
                    {s.vlmAssistUsed
                      ? "Vision Assist (Qwen3-VL + Face-Aware)"
                      : "Vision Assist (Face-Aware Lighting & WB)"}
                  </span>
                )}
                {(s.straightenedCount ?? 0) > 0 && (
                  <span className="rounded bg-slate-500/20 px-1.5 text-[10px]">
                    Straightened {s.straightenedCount}
                  </span>
                )}
                {(s.croppedCount ?? 0) > 0 && (
                  <span className="rounded bg-slate-500/20 px-1.5 text-[10px]">
                    Rule-of-Thirds Cropped {s.croppedCount}
                  </span>
                )}
              </span>
            </>
          }
        />
        <div className="flex-1 space-y-3 overflow-y-auto px-5 py-4 text-slate-300">
          {skippedText && (
            <div
              data-testid="auto-adjust-skipped"
              className="flex gap-1.5 rounded-md border border-amber-600/40 bg-amber-500/10 p-2.5 text-amber-200"
            >
              <AlertTriangle size={14} className="shrink-0" />
              <span className="min-w-0 break-words">{skippedText}</span>
            </div>
          )}
          {texts.failures.length > 0 && (
            <div
              data-testid="auto-adjust-not-saved"
              className="flex gap-1.5 rounded-md border border-amber-600/40 bg-amber-500/10 p-2.5 text-amber-200"
            >
              <AlertTriangle size={14} className="shrink-0" />
              <span className="min-w-0 break-words">
                Not saved: {texts.failures.join(", ")}. The adjustments stay in this session until a
                save of them succeeds.
              </span>
            </div>
          )}
          {texts.savedAny && (
            <section>
              <h3 className="mb-1 font-semibold text-slate-100">Using Lightroom Classic?</h3>
              <p>
                {texts.savedAll
                  ? "Your adjustments are already saved to your files. To load them into Lightroom Classic:"
                  : "The adjustments saved to your files load into Lightroom Classic:"}
              </p>
              <ol className="mt-1 list-decimal space-y-0.5 pl-5">
                <li>
                  Switch back to <strong>Lightroom Classic</strong> and open this shoot folder in{" "}
                  <strong>Library</strong> view.
                </li>
                <li>
                  Press <strong>⌘A</strong> (Mac) or <strong>Ctrl+A</strong> (Windows) to select the
                  photos.
                </li>
                <li>
                  Choose <strong>Metadata → Read Metadata from Files</strong> from the top menu (or
                  right-click menu) and click <strong>Read</strong>.
                </li>
              </ol>
              {markMode === "flag" && (
                <p className="mt-2 text-[11px] text-slate-400">
                  Tip: Lightroom Classic reads Star Ratings (1★–5★) from file metadata, while Pick
                  flags stay inside Pelquora AI Editor. Choose <strong>Star Rating</strong> in 1.
                  Cull if you also want your cull picks to filter in Lightroom.
                </p>
              )}
            </section>
          )}
          <section className="flex gap-2">
            <Sliders size={15} className="mt-0.5 shrink-0 text-blue-400" />
            <div>
              <h3 className="font-semibold text-slate-100">Staying in Pelquora's simple editor?</h3>
              <p>
                Click <strong>OK</strong> below to fine-tune light, color, or individual shots right
                here. Every change saves to metadata automatically, and you can export JPEGs or
                publish directly to Pelquora Galleries in <strong>3. Deliver</strong>.
              </p>
            </div>
          </section>
        </div>
        <div className="flex items-center justify-between border-t border-[#242b38] bg-[#151a24] px-5 py-3">
          <label className="flex items-center gap-1.5 text-[12px] text-slate-400">
            <input
              type="checkbox"
              checked={dontShow}
              onChange={(e) => setDontShow(e.target.checked)}
              className="accent-blue-500"
            />{" "}
            Don't show this again
          </label>
          <button type="button" className={btn.primary} onClick={close} autoFocus>
            OK
          </button>
        </div>
      </DialogPanel>
    </ModalDialog>
  );
}

/** Asks before Sync Batch changes other photos, and which setting groups it copies. */
export function SyncBatchDialog({
  open,
  count,
  sourceName,
  onCancel,
  onSync,
}: {
  open: boolean;
  count: number;
  sourceName: string;
  onCancel: () => void;
  onSync: (groups: Set<SyncGroup>) => void;
}) {
  const [chosen, setChosen] = useState<Set<SyncGroup>>(() => new Set(ALL_SYNC_GROUPS));
  const toggle = (key: SyncGroup) =>
    setChosen((s) => {
      const next = new Set(s);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  return (
    <ModalDialog open={open} onClose={onCancel} labelledBy="sync-batch-title" maxWidth={460}>
      <DialogPanel>
        <DialogHeader
          icon={<Sliders size={18} className="text-blue-400" />}
          title="Sync Settings"
          titleId="sync-batch-title"
          closeLabel="Close sync settings dialog"
          onClose={onCancel}
          subtitle={
            <>
              Copy the settings of <strong className="text-slate-100">{sourceName}</strong> to{" "}
              <strong className="text-slate-100">{count}</strong> {plural(count, "photo", "photos")}{" "}
              and save them to their metadata. Undo puts their .xmp sidecars, and the metadata of
              DNGs that hold their own, back as they were.
            </>
          }
        />
        <div className="flex flex-col gap-1.5 px-5 py-4" role="group" aria-label="Settings to sync">
          {SYNC_GROUPS.map((g) => (
            <label key={g.key} className="flex items-center gap-2 text-[12px] text-slate-200">
              <input type="checkbox" checked={chosen.has(g.key)} onChange={() => toggle(g.key)} />
              {g.label}
            </label>
          ))}
          <p className="mt-1 text-[11px] text-slate-500">
            Each photo keeps its own crop and straightening.
          </p>
        </div>
        <DialogFooter>
          <button type="button" className={btn.secondary} onClick={onCancel}>
            Cancel
          </button>
          <button
            type="button"
            className={btn.primary}
            disabled={chosen.size === 0}
            onClick={() => onSync(new Set(chosen))}
          >
            Sync {count} {plural(count, "Photo", "Photos")}
          </button>
        </DialogFooter>
      </DialogPanel>
    </ModalDialog>
  );
}
