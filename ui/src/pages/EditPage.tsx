// The edit page "/edit": viewer and filmstrip; the adjustment panel with AI auto-adjust, the slider
// panels (edit/SliderPanels.tsx), copy / paste / sync / reset and the external editor.
import { useEffect, useReducer, useRef, useState } from "react";
import { useLatest } from "../lib/useLatest";
import { Link, useNavigate } from "react-router";
import { AlertTriangle, ArrowRight, Check, Crop, ExternalLink, Eye, Sparkles } from "lucide-react";
import * as bridge from "../lib/bridge";
import { invalidate, useExternalEditors, useProfiles, useVisionCapabilities } from "../lib/queries";
import { starterProfileLabel } from "../lib/profiles";
import { ALL_SYNC_GROUPS, syncedEdits } from "../lib/syncGroups";
import type { CropMode, EditSliders, PhotoEntry, SyncGroup } from "../lib/types";
import {
  appStore,
  clearJob,
  dropUndoBatch,
  editVisiblePhotos,
  errorText,
  formatRecentTime,
  isEditCandidate,
  markPhotos,
  mergePhotos,
  pluralSuffix,
  pushEditUndo,
  pushUndoBatch,
  readSession,
  replacePhotos,
  reportChangeFailure,
  reportNotSaved,
  selectPhoto,
  setAiCropMode,
  setBeforeFolderSwitchHook,
  setBeforeUndoHook,
  setEditOnlyPicked,
  setState,
  setVisionAssist,
  setVisionSetupOpen,
  showToast,
  startProfileTraining,
  type UndoEntry,
  useAppStore,
  useSession,
  writeSession,
} from "../store/appStore";
import { Filmstrip, neighbours, PhotoViewer } from "../components/PhotoViewer";
import { InfoTip, Segmented } from "../components/widgets";
import { ShootFolderPrompt } from "../components/ShootFolderPrompt";
import {
  AdjustmentsSavedDialog,
  ExternalEditorDialog,
  isSavedDialogHidden,
  skippedPhotosText,
  SyncBatchDialog,
} from "../dialogs/EditDialogs";
import { EDIT_IN_SHORTCUT_EVENT } from "../shell/AppEffects";
import { copyEdits, EditSession } from "./editLogic";
import { SliderPanelSection, type SliderTarget } from "./edit/SliderPanels";

export default function EditPage() {
  const navigate = useNavigate();
  const photos = useSession((s) => s.photos);
  const activePhotoId = useAppStore((s) => s.activePhotoId);
  const selectedIds = useAppStore((s) => s.selectedIds);
  const showBefore = useAppStore((s) => s.showBefore);
  const copiedEdits = useAppStore((s) => s.copiedEdits);
  const editOnlyPicked = useAppStore((s) => s.editOnlyPicked);
  const visionAssist = useAppStore((s) => s.visionAssist);
  const aiCropMode = useAppStore((s) => s.aiCropMode);
  const job = useAppStore((s) => s.job);
  const history = useSession((s) => s.folderRunHistory);
  const dngXmpMode = useAppStore((s) => s.dngXmpMode);
  const markMode = useAppStore((s) => s.cullOptions.markMode);
  const trainingJob = useAppStore((s) => s.trainingJob);

  const profilesQuery = useProfiles();
  const editorsQuery = useExternalEditors();
  const capsQuery = useVisionCapabilities();
  const profiles = profilesQuery.data ?? [];
  const activeProfile = profiles.find((p) => p.isActive) ?? profiles[0] ?? null;
  const primaryEditor = editorsQuery.data?.config.editors[0] ?? null;
  const vlmInstalled = Boolean(capsQuery.data?.vlm?.installed);
  const vlmSupported = Boolean(capsQuery.data?.vlm?.supportedOnPlatform);

  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [savedSummary, setSavedSummary] =
    useState<Parameters<typeof AdjustmentsSavedDialog>[0]["summary"]>(null);
  const [summaryNotSaved, setSummaryNotSaved] = useState<PhotoEntry[]>([]);
  const [externalOpen, setExternalOpen] = useState(false);
  const [syncOpen, setSyncOpen] = useState(false);
  const [shortcutLabel] = useState(bridge.shortcutPrefix);
  const [adjusting, setAdjusting] = useState(false);
  const [cropping, setCropping] = useState(false);

  const candidates = photos.filter(isEditCandidate);
  const visible = editVisiblePhotos(photos, editOnlyPicked);
  const visibleIds = visible.map((p) => p.id);
  const current = visible.find((p) => p.id === activePhotoId) ?? visible[0] ?? null;
  const currentRef = useLatest<PhotoEntry | null>(current);

  // The session reads the current photo only from its handlers and timers, after a render.
  /* eslint-disable react-hooks/refs */
  const [session] = useState(
    () =>
      new EditSession({
        // A drag's sends leave the pointer's event first, so the browser hands the next move
        // over without waiting for the request to be made.
        send: (id, edits, persist, dngMode) =>
          persist
            ? bridge.updatePhotoEdits(id, edits, persist, dngMode)
            : new Promise((next) => setTimeout(next, 0)).then(() =>
                bridge.updatePhotoEdits(id, edits, persist, dngMode),
              ),
        merge: (photo) => mergePhotos([photo]),
        pushUndo: pushEditUndo,
        dropUndo: (entry) => dropUndoBatch(entry as UndoEntry[]),
        onError: (error, photoId, stillCurrent) =>
          reportChangeFailure(error, [photoId], () => stillCurrent()),
        dngMode: () => appStore.getState().dngXmpMode,
        currentPhotoId: () => currentRef.current?.id ?? null,
        storedEdits: (id) => readSession().photos.find((p) => p.id === id)?.edits ?? null,
        onLiveChange: redraw,
      }),
  );
  /* eslint-enable react-hooks/refs */

  // Current photo changes: flush for the photo left and move the live copy.
  const currentId = current?.id ?? null;
  const currentRev = current?.rev ?? null;
  const lastId = useRef<string | null>(null);
  useEffect(() => {
    if (lastId.current !== currentId) {
      session.switchTo(currentId, currentRef.current?.edits ?? null);
      lastId.current = currentId;
    } else {
      session.resync(currentId, currentRef.current?.edits ?? null);
    }
  }, [currentId, currentRev, session, currentRef]);

  // Hooks for undo and folder switches, registered for the current photo.
  useEffect(() => {
    setBeforeUndoHook(() => session.beforeUndo());
    setBeforeFolderSwitchHook(() => session.flush());
    return () => {
      setBeforeUndoHook(null);
      setBeforeFolderSwitchHook(null);
    };
  }, [currentId, session]);
  useEffect(() => () => session.dispose(), [session]);

  const shown: EditSliders | null = current ? session.shown(current.id) : null;

  const runShortcut = useLatest(() => {
    const photo = currentRef.current;
    if (!photo) return;
    if (!primaryEditor || !photo.isRaw) {
      setExternalOpen(true);
      return;
    }
    bridge.editInExternalEditor([photo.id], primaryEditor.path, "adjusted").then(
      (reply) => {
        replacePhotos(reply.photos);
        clearJob();
        if (reply.newPhotoIds[0]) selectPhoto(reply.newPhotoIds[0]);
        showToast(`Opened in ${reply.editorName}. Saved edits refresh automatically.`, "success");
      },
      (error) => {
        clearJob();
        showToast(errorText(error), "error");
      },
    );
  });
  useEffect(() => {
    const handler = () => runShortcut.current();
    window.addEventListener(EDIT_IN_SHORTCUT_EVENT, handler);
    return () => window.removeEventListener(EDIT_IN_SHORTCUT_EVENT, handler);
  }, [runShortcut]);

  if (!photos.length || !current || !shown) {
    return (
      <ShootFolderPrompt
        testId="edit-empty"
        title="Open a shoot folder to start editing"
        hint="Apply 1-click AI color grading and refine Light & Color with real-time GPU-accelerated RAW rendering."
      />
    );
  }

  const batchTargets =
    editOnlyPicked && candidates.length ? candidates.map((p) => p.id) : photos.map((p) => p.id);
  const batchLabel =
    editOnlyPicked && candidates.length
      ? `${candidates.length} Selected Photo${pluralSuffix(candidates.length)}`
      : `All ${photos.length} Photo${pluralSuffix(photos.length)}`;
  const shortBatch =
    editOnlyPicked && candidates.length ? `${candidates.length} Selected` : `All ${photos.length}`;
  const editedCount = photos.filter((p) => p.edited).length;
  const profileUsable = Boolean(activeProfile && activeProfile.isTrained);
  const raw = current.isRaw;
  const index = visibleIds.indexOf(current.id);

  const setFlag = (flag: number) => markPhotos("flag", [current.id], flag);
  const setRating = (rating: number) => markPhotos("rating", [current.id], rating);

  /** A change of these photos failed: each one no newer change overtook shows its stored edits again, and all are re-read. */
  function changeFailed(error: unknown, seqs: Map<string, number>) {
    for (const [id, seq] of seqs) session.rollBack(id, seq);
    reportChangeFailure(error, [...seqs.keys()], (id) => session.seq(id) === seqs.get(id));
  }

  async function batchApply(
    targets: string[],
    edits: EditSliders,
    notice: (n: number) => string,
    groups: ReadonlySet<SyncGroup> = ALL_SYNC_GROUPS,
  ) {
    session.dropPending();
    const before = new Map<string, EditSliders>();
    const seqs = new Map<string, number>();
    for (const id of targets) {
      seqs.set(id, session.raise(id));
      const p = readSession().photos.find((x) => x.id === id);
      if (p) before.set(id, copyEdits(p.edits));
    }
    try {
      // The native side copies the chosen groups alone, over each photo's own values (those
      // another program wrote into its file included); Paste copies every group.
      const reply = await bridge.applyEditsBatch(targets, edits, groups, dngXmpMode);
      mergePhotos(reply);
      // The undo sets back the groups copied and keeps what each photo's file held beside them.
      const batch: UndoEntry[] = reply
        .filter((p) => before.has(p.id))
        .map((p) => ({
          photoId: p.id,
          before: syncedEdits(before.get(p.id)!, p.edits, groups),
          after: copyEdits(p.edits),
        }));
      pushUndoBatch(batch);
      // The reply also holds the photos sharing a target's sidecar, which the notice does not
      // count.
      if (!reportNotSaved(reply)) showToast(notice(batch.length), "success");
    } catch (error) {
      changeFailed(error, seqs);
    }
  }

  function paste() {
    if (!copiedEdits) return;
    const inView = selectedIds.filter((id) => visibleIds.includes(id));
    const targets = inView.length ? inView : [current!.id];
    void batchApply(
      targets,
      copiedEdits,
      (n) => `Pasted edits onto ${n} photo${pluralSuffix(n)} (saved to metadata)`,
    );
  }

  function syncBatch(groups: Set<SyncGroup>) {
    setSyncOpen(false);
    const edits = session.shown(current!.id)!;
    void batchApply(
      batchTargets,
      edits,
      (n) => `Synced current look to ${n} photos (saved to metadata)`,
      groups,
    );
  }

  /** Sends a reset of the current photo: its reply is merged unless a newer send overtook it, and it can be undone. */
  async function resetCurrent(
    request: (photo: PhotoEntry) => Promise<PhotoEntry[]>,
    notice: (photo: PhotoEntry) => string,
  ) {
    const photo = current!;
    session.dropPending();
    const seq = session.raise(photo.id);
    const before = copyEdits(session.shown(photo.id)!);
    try {
      const reply = await request(photo);
      if (session.seq(photo.id) === seq) mergePhotos(reply);
      // The reply also holds the photos that share the photo's sidecar, shown anew: the step is
      // the photo's own, found by its id.
      const reset = reply.find((p) => p.id === photo.id);
      if (reset) pushEditUndo(photo.id, before, reset.edits);
      if (!reportNotSaved(reply)) showToast(notice(photo), "info");
    } catch (error) {
      changeFailed(error, new Map([[photo.id, seq]]));
    }
  }

  const resetAll = () =>
    resetCurrent(
      (photo) => bridge.resetPhotoEdits([photo.id], dngXmpMode),
      (photo) => `Reset ${photo.filename} to original`,
    );
  const resetCrop = () =>
    resetCurrent(
      async (photo) => [await bridge.resetPhotoCrop(photo.id, dngXmpMode)],
      () => "Reset crop & straighten to original framing.",
    );

  function undoEntriesFor(reply: PhotoEntry[], before: Map<string, EditSliders>): UndoEntry[] {
    const out: UndoEntry[] = [];
    for (const p of reply) {
      const b = before.get(p.id);
      if (b && JSON.stringify(b) !== JSON.stringify(p.edits))
        out.push({ photoId: p.id, before: b, after: copyEdits(p.edits) });
    }
    return out;
  }

  function beforeMap(ids: string[]): Map<string, EditSliders> {
    const all = readSession().photos;
    const list = ids.length ? all.filter((p) => ids.includes(p.id)) : all;
    return new Map(list.map((p) => [p.id, copyEdits(p.edits)]));
  }

  async function autoAdjust(targets: string[], recordFolderRun: boolean) {
    const folder = readSession().folder;
    const collectionId = readSession().activeCollection?.id ?? null;
    const before = beforeMap(targets);
    const historyBefore = readSession().folderRunHistory;
    setAdjusting(true);
    try {
      const st = appStore.getState();
      const reply = await bridge.runAiAutoAdjust(
        targets,
        activeProfile?.id ?? null,
        dngXmpMode,
        { visionAssist: st.visionAssist, cropMode: st.aiCropMode },
        recordFolderRun,
      );
      const now = readSession();
      if (now.folder !== folder || (now.activeCollection?.id ?? null) !== collectionId) return;
      session.dropPending();
      for (const p of reply.photos) session.raise(p.id);
      const batch = undoEntriesFor(reply.photos, before);
      replacePhotos(reply.photos);
      const historyAfter = reply.folderRunHistory ?? null;
      // The run the reply records is taken back with the batch's undo.
      pushUndoBatch(
        batch,
        historyAfter && historyAfter.lastEditAt !== (historyBefore?.lastEditAt ?? null)
          ? { before: historyBefore, after: historyAfter }
          : undefined,
      );
      if (historyAfter) writeSession(() => ({ folderRunHistory: historyAfter }));
      clearJob("adjust");
      const sum = reply.summary;
      const changed = new Set(batch.map((entry) => entry.photoId));
      const changedPhotos = reply.photos.filter((p) => changed.has(p.id));
      const notSaved = reportNotSaved(changedPhotos);
      if (sum.adjusted > 0 && !isSavedDialogHidden()) {
        setSummaryNotSaved(changedPhotos.filter((p) => p.saveError));
        setSavedSummary(sum);
      } else if (!notSaved) {
        const m = sum.savedMetadata ?? sum.adjusted;
        showToast(
          [
            `AI Auto-Adjusted ${sum.adjusted} photo${pluralSuffix(sum.adjusted)} with ${sum.profileName} and saved metadata to ${m} file${pluralSuffix(m)}.`,
            skippedPhotosText(sum),
          ]
            .filter(Boolean)
            .join(" "),
          sum.saveFailed > 0 ? "error" : "success",
        );
      }
    } catch (error) {
      clearJob("adjust");
      showToast(errorText(error), "error");
    } finally {
      setAdjusting(false);
    }
  }

  async function aiCrop(ids: string[], mode: CropMode) {
    const before = beforeMap(ids);
    setCropping(true);
    try {
      const reply = await bridge.runAiCrop(ids, mode, dngXmpMode);
      session.dropPending();
      for (const p of reply.photos) session.raise(p.id);
      const batch = undoEntriesFor(reply.photos, before);
      replacePhotos(reply.photos);
      pushUndoBatch(batch);
      clearJob("crop");
      const title = mode === "ruleOfThirds" ? "AI Rule-of-Thirds Crop" : "AI Straighten";
      const changed = new Set(batch.map((entry) => entry.photoId));
      if (reportNotSaved(reply.photos.filter((p) => changed.has(p.id)))) return;
      if (reply.straightened === 0 && reply.cropped === 0)
        showToast(`${title}: Framing & horizon already looked balanced.`, "info");
      else
        showToast(
          `${title} applied (${reply.straightened} straightened, ${reply.cropped} cropped) and saved to metadata.`,
          reply.saveFailed > 0 ? "error" : "success",
        );
    } catch (error) {
      clearJob("crop");
      showToast(errorText(error), "error");
    } finally {
      setCropping(false);
    }
  }

  const sliderTarget: SliderTarget = { photoId: current.id, edits: shown, raw, session };

  const lastEditTime = formatRecentTime(history?.lastEditAt);
  const editTooltip = [
    "AI Auto-Adjust has already been run on this folder.",
    history?.lastEditProfile ? `Profile: ${history.lastEditProfile}` : null,
    history?.lastEditCount != null
      ? `Adjusted ${history.lastEditCount} photo${pluralSuffix(history.lastEditCount)}`
      : null,
    lastEditTime ? `Ran: ${lastEditTime}` : null,
  ]
    .filter(Boolean)
    .join(" · ");
  const adjustDisabled = adjusting || job !== null || !profileUsable;
  const cropDisabled = cropping || job !== null;
  const editorName = primaryEditor?.name;

  return (
    <div className="flex h-full" data-testid="edit-page">
      <div className="flex min-w-0 flex-1 flex-col">
        <div className="min-h-0 flex-1">
          <PhotoViewer
            photo={current}
            showBefore={showBefore}
            canPrev={index > 0}
            canNext={index >= 0 && index < visibleIds.length - 1}
            onToggleBefore={() => setState({ showBefore: !appStore.getState().showBefore })}
            onPrev={() => selectPhoto(visibleIds[index - 1])}
            onNext={() => selectPhoto(visibleIds[index + 1])}
            onFlag={(f) => void setFlag(f)}
            onRating={(r) => void setRating(r)}
            reduced={session.dragFrames}
            frameRev={session.dragFrame?.photoId === current.id ? session.dragFrame.rev : undefined}
            ahead={neighbours(
              visibleIds
                .map((id) => photos.find((p) => p.id === id))
                .filter((p) => p !== undefined),
              current.id,
            )}
          />
        </div>
        {candidates.length > 0 && (
          <div className="flex shrink-0 items-center justify-between border-t border-[#262c38] bg-[#12151c] px-4 py-1.5 text-[12px] text-slate-400">
            <span>
              Showing {visible.length} of {photos.length} photos
            </span>
            <label className="flex items-center gap-1.5">
              <input
                type="checkbox"
                className="accent-blue-500"
                checked={editOnlyPicked}
                onChange={(e) => setEditOnlyPicked(e.target.checked)}
              />{" "}
              Only picked or star-rated ({candidates.length})
            </label>
          </div>
        )}
        <Filmstrip
          photos={visible}
          activePhotoId={current.id}
          selectedIds={selectedIds}
          onSelect={(id, m) => selectPhoto(id, { ...m, visibleIds })}
        />
      </div>

      <aside className="flex w-[320px] shrink-0 flex-col border-l border-[#262c38] bg-[#12151c]">
        <div className="min-h-0 flex-1 overflow-y-auto">
          <section className="border-b border-[#262c38] px-4 py-3.5">
            <div className="flex items-center justify-between">
              <span className="flex items-center gap-1.5 text-[13px] font-semibold">
                <Sparkles size={15} className="text-blue-400" /> AI Auto-Adjust
              </span>
              <Link to="/profiles" className="text-[11px] text-blue-400 hover:underline">
                Train / Switch →
              </Link>
            </div>
            <label htmlFor="edit-profile" className="mt-2 block text-[11px] text-slate-500">
              Editing Profile
            </label>
            <select
              id="edit-profile"
              value={activeProfile?.id ?? ""}
              onChange={(e) =>
                bridge.setActiveProfile(e.target.value).then(
                  () => invalidate("profiles"),
                  (error) => showToast(errorText(error), "error"),
                )
              }
              className="mt-1 w-full rounded-md border border-slate-700 bg-[#0f1217] px-2 py-1.5 text-[12px]"
            >
              {profiles.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.isStarter ? starterProfileLabel(p.name) : `${p.name} (${p.sampleCount} edits)`}
                </option>
              ))}
            </select>
            <label className="mt-2.5 flex items-center gap-1.5 text-[12px] text-slate-300">
              <input
                type="checkbox"
                className="accent-blue-500"
                checked={visionAssist}
                onChange={(e) => setVisionAssist(e.target.checked)}
              />
              <Eye size={13} /> Vision Assist (Lighting & WB)
              <span className="ml-auto">
                <InfoTip
                  align="right"
                  text="Assists your trained AI profile with face-aware backlit exposure, highlight safety, and skin-tone white balance refinement. Automatically enhanced by Qwen3-VL 4B when the Full AI Model is installed."
                />
              </span>
            </label>
            <div className="mt-1 text-[11px] text-slate-400">
              {visionAssist ? (
                vlmInstalled ? (
                  "Assists your AI training profile with Qwen3-VL 4B + face-aware lighting & white balance."
                ) : (
                  <>
                    Uses built-in face-aware lighting & skin-tone balance.
                    {vlmSupported && (
                      <>
                        {" "}
                        <button
                          type="button"
                          className="text-blue-400 hover:underline"
                          onClick={() => setVisionSetupOpen(true)}
                        >
                          Download Full AI Model
                        </button>{" "}
                        for full scene vision.
                      </>
                    )}
                  </>
                )
              ) : (
                <span className="flex gap-1 text-amber-300">
                  <AlertTriangle size={12} className="mt-0.5 shrink-0" /> Lighting & white balance
                  quality may be reduced in tricky scenes. Edits will be strictly based on your
                  trained profile.
                </span>
              )}
            </div>
            <div className="mt-2.5 flex items-center gap-1.5 text-[12px] text-slate-300">
              <Crop size={13} /> AI Cropping
              <InfoTip
                align="left"
                text="Basic Straighten levels horizons with a slight auto-crop. Rule of Thirds straightens and applies aesthetic Rule-of-Thirds framing while protecting faces and headroom."
              />
            </div>
            <Segmented
              className="mt-1 w-full"
              value={aiCropMode}
              onChange={(v) => setAiCropMode(v)}
              options={[
                { value: "off", label: "Off" },
                { value: "basicStraighten", label: "Straighten" },
                { value: "ruleOfThirds", label: "Rule of 3rds" },
              ]}
            />
            <button
              type="button"
              data-testid="auto-adjust"
              disabled={adjustDisabled}
              onClick={() => void autoAdjust(batchTargets, true)}
              className="mt-3 inline-flex w-full items-center justify-center gap-1.5 rounded-md bg-blue-600 px-3 py-2 text-[13px] font-semibold text-white hover:bg-blue-500 disabled:opacity-50"
            >
              <Sparkles size={14} />
              {adjusting
                ? "Applying AI Edits…"
                : history?.lastEditAt
                  ? `Run AI Edit Again (${shortBatch})`
                  : `Auto-Adjust ${batchLabel}`}
            </button>
            {history?.lastEditAt && (
              <div
                title={editTooltip}
                className="mt-1.5 flex items-center gap-1 text-[11px] text-emerald-400"
              >
                <Check size={12} /> AI Edit already run{lastEditTime ? ` · ${lastEditTime}` : ""}
              </div>
            )}
            <button
              type="button"
              disabled={adjustDisabled}
              onClick={() => void autoAdjust([current.id], photos.length <= 1)}
              className="mt-2 w-full rounded-md border border-slate-700 px-3 py-1.5 text-[12px] text-slate-200 hover:bg-slate-800 disabled:opacity-50"
            >
              Just This Photo
            </button>
            {activeProfile && !activeProfile.isStarter && (
              <button
                type="button"
                disabled={trainingJob !== null || editedCount === 0}
                title={
                  editedCount > 0
                    ? `Train "${activeProfile.name}" directly from ${editedCount} edited photo${pluralSuffix(editedCount)} in this shoot`
                    : "Adjust at least one photo in this shoot to train your profile"
                }
                onClick={() =>
                  void startProfileTraining({
                    kind: "currentShoot",
                    profileId: activeProfile.id,
                    profileName: activeProfile.name,
                  })
                }
                className="mt-2 w-full rounded-md border border-emerald-600/50 px-3 py-1.5 text-[12px] text-emerald-300 hover:bg-emerald-600/10 disabled:opacity-50"
              >
                {trainingJob ? "Training in Background…" : `Teach Profile (${editedCount} edited)`}
              </button>
            )}
          </section>

          <SliderPanelSection
            panel="crop"
            target={sliderTarget}
            action={
              shown.hasCrop && (
                <button
                  type="button"
                  className="text-[11px] font-normal text-blue-400 hover:underline"
                  onClick={() => void resetCrop()}
                >
                  Reset Crop
                </button>
              )
            }
          >
            <div className="mt-1 grid grid-cols-2 gap-1.5">
              <button
                type="button"
                title="Level the horizon on this photo with a slight auto-crop"
                disabled={cropDisabled}
                onClick={() => void aiCrop([current.id], "basicStraighten")}
                className="rounded-md border border-slate-700 px-2 py-1.5 text-[12px] hover:bg-slate-800 disabled:opacity-50"
              >
                AI Straighten
              </button>
              <button
                type="button"
                title="Straighten and apply aesthetic Rule-of-Thirds framing on this photo"
                disabled={cropDisabled}
                onClick={() => void aiCrop([current.id], "ruleOfThirds")}
                className="rounded-md border border-slate-700 px-2 py-1.5 text-[12px] hover:bg-slate-800 disabled:opacity-50"
              >
                Rule of Thirds
              </button>
            </div>
            {aiCropMode !== "off" && batchTargets.length > 1 && (
              <button
                type="button"
                disabled={cropDisabled}
                onClick={() => void aiCrop(batchTargets, aiCropMode)}
                className="mt-1.5 w-full rounded-md border border-indigo-600/50 px-2 py-1.5 text-[12px] text-indigo-200 hover:bg-indigo-600/10 disabled:opacity-50"
              >
                {cropping
                  ? "Applying AI Crop…"
                  : aiCropMode === "ruleOfThirds"
                    ? `Apply Rule of Thirds to ${batchLabel}`
                    : `Apply Straighten to ${batchLabel}`}
              </button>
            )}
          </SliderPanelSection>
          <SliderPanelSection panel="light" target={sliderTarget} />
          <SliderPanelSection panel="color" target={sliderTarget} />

          <section className="grid grid-cols-2 gap-1.5 px-4 py-3">
            <button
              type="button"
              onClick={() => {
                setState({ copiedEdits: copyEdits(session.shown(current.id)!) });
                showToast(`Copied edits from ${current.filename}`, "info");
              }}
              className="rounded-md border border-slate-700 px-2 py-1.5 text-[12px] hover:bg-slate-800"
            >
              Copy
            </button>
            <button
              type="button"
              disabled={!copiedEdits}
              onClick={paste}
              className="rounded-md border border-slate-700 px-2 py-1.5 text-[12px] hover:bg-slate-800 disabled:opacity-40"
            >
              Paste
            </button>
            <button
              type="button"
              onClick={() => setSyncOpen(true)}
              className="rounded-md border border-slate-700 px-2 py-1.5 text-[12px] hover:bg-slate-800"
            >
              Sync Batch
            </button>
            <button
              type="button"
              onClick={() => void resetAll()}
              className="rounded-md border border-slate-700 px-2 py-1.5 text-[12px] hover:bg-slate-800"
            >
              Reset
            </button>
            <button
              type="button"
              title={
                editorName
                  ? `Open in ${editorName} (${shortcutLabel}E) or choose another external editor`
                  : `Open this photo in Photoshop, Affinity Photo, or another external editor (${shortcutLabel}E)`
              }
              onClick={() => setExternalOpen(true)}
              className="col-span-2 flex items-center justify-between rounded-md border border-slate-700 px-2.5 py-1.5 text-[12px] hover:bg-slate-800"
            >
              <span className="flex items-center gap-1.5">
                <ExternalLink size={13} />{" "}
                {editorName ? `Edit in ${editorName}…` : "Edit in External Editor…"}
              </span>
              <span className="font-mono text-[10px] text-slate-500">{shortcutLabel}E</span>
            </button>
          </section>
        </div>
        <div className="border-t border-[#262c38] px-4 py-3">
          <button
            type="button"
            onClick={() => navigate("/deliver")}
            className="inline-flex w-full items-center justify-center gap-1.5 rounded-md bg-emerald-600 px-3 py-2 text-[13px] font-semibold text-white hover:bg-emerald-500"
          >
            Continue to Deliver <ArrowRight size={14} />
          </button>
        </div>
      </aside>

      <AdjustmentsSavedDialog
        open={savedSummary !== null}
        summary={savedSummary}
        notSaved={summaryNotSaved}
        dngMode={dngXmpMode}
        markMode={markMode}
        onClose={() => setSavedSummary(null)}
      />
      {syncOpen && (
        <SyncBatchDialog
          open
          count={batchTargets.length}
          sourceName={current.filename}
          onCancel={() => setSyncOpen(false)}
          onSync={syncBatch}
        />
      )}
      <ExternalEditorDialog
        open={externalOpen}
        targets={current ? [current] : []}
        onClose={() => setExternalOpen(false)}
      />
    </div>
  );
}
