// Edits across photos: the before/after switch, the copied edits, and undo and redo of edit
// changes as batches replayed through the native side.
import * as bridge from "../lib/bridge";
import type { EditSliders, FolderRunHistory, PhotoEntry } from "../lib/types";
import { callHook, get, hooks, update } from "./core";
import { mergePhotos, reportChangeFailure, writeSession } from "./session";
import { errorText } from "./text";

export interface UndoEntry {
  photoId: string;
  before: EditSliders;
  after: EditSliders;
}
export type UndoBatch = UndoEntry[];

export interface EditState {
  showBefore: boolean;
  copiedEdits: EditSliders | null;
  undoStack: UndoBatch[];
  redoStack: UndoBatch[];
}

export function editInitialState(): EditState {
  return { showBefore: false, copiedEdits: null, undoStack: [], redoStack: [] };
}

export const UNDO_DEPTH = 40;

const copyEdits = (e: EditSliders): EditSliders => JSON.parse(JSON.stringify(e)) as EditSliders;

/**
 * The folder's run history around a batch that recorded an auto-adjust run: its undo puts back
 * the last auto-adjust run as it was before (none, for a first run), its redo the one it made.
 */
export interface EditRunChange {
  before: FolderRunHistory | null;
  after: FolderRunHistory | null;
}
const editRuns = new WeakMap<UndoBatch, EditRunChange>();

/** `history` with the auto-adjust run of `from` (none when `from` has none); the cull's stays. */
export function withEditRun(
  history: FolderRunHistory | null,
  from: FolderRunHistory | null,
): FolderRunHistory | null {
  const run = {
    lastEditAt: from?.lastEditAt ?? null,
    lastEditProfile: from?.lastEditProfile ?? null,
    lastEditCount: from?.lastEditCount ?? null,
  };
  if (!history)
    return run.lastEditAt === null
      ? null
      : {
          lastCullAt: null,
          lastCullEngine: null,
          lastCullAnalyzed: null,
          lastCullKeepers: null,
          ...run,
        };
  return { ...history, ...run };
}

export function pushUndoBatch(batch: UndoBatch, editRun?: EditRunChange) {
  if (!batch.length) return;
  if (editRun) editRuns.set(batch, editRun);
  update((s) => ({ undoStack: [...s.undoStack.slice(-(UNDO_DEPTH - 1)), batch], redoStack: [] }));
}

/** Pushes one photo's change; the batch returned identifies it for `dropUndoBatch`. */
export function pushEditUndo(photoId: string, before: EditSliders, after: EditSliders): UndoBatch {
  const batch = [{ photoId, before: copyEdits(before), after: copyEdits(after) }];
  pushUndoBatch(batch);
  return batch;
}

/** Takes back a batch pushed for a change the native side then refused (if it is still there). */
export function dropUndoBatch(batch: UndoBatch) {
  update((s) =>
    s.undoStack.includes(batch) ? { undoStack: s.undoStack.filter((b) => b !== batch) } : s,
  );
}

async function replay(direction: "undo" | "redo") {
  callHook(hooks.beforeUndo);
  const s = get();
  const stack = direction === "undo" ? s.undoStack : s.redoStack;
  const batch = stack[stack.length - 1];
  if (!batch) return;
  const settled = await Promise.allSettled(
    // Each asks for the other side of its step from the side the step left, so that a value
    // another program wrote since, taken up or not, stays.
    batch.map((entry) =>
      bridge.updatePhotoEdits(
        entry.photoId,
        direction === "undo" ? entry.before : entry.after,
        true,
        s.dngXmpMode,
        direction === "undo" ? entry.after : entry.before,
      ),
    ),
  );
  const replies: PhotoEntry[] = [];
  const refused: { photoId: string; error: unknown }[] = [];
  settled.forEach((r, i) => {
    if (r.status === "fulfilled") replies.push(r.value);
    else refused.push({ photoId: batch[i].photoId, error: r.reason });
  });
  mergePhotos(replies);
  if (refused.length) {
    // Each photo not put back is named with why (a sidecar another program changed stays as it
    // is), and is read again as the native side now holds it.
    reportChangeFailure(
      refused.map((r) => errorText(r.error)).join("; "),
      refused.map((r) => r.photoId),
    );
    // Nothing of the batch was applied: the stacks stay as they were.
    if (!replies.length) return;
  }
  // Each photo put back holds what the native side answered, which is what its files now hold
  // (another program's values among them): the next redo or undo of the batch asks for it.
  const answered = new Map(replies.map((p) => [p.id, p.edits]));
  for (const entry of batch) {
    const edits = answered.get(entry.photoId);
    if (edits) entry[direction === "undo" ? "before" : "after"] = copyEdits(edits);
  }
  const run = editRuns.get(batch);
  if (run) {
    const to = direction === "undo" ? run.before : run.after;
    writeSession((session) => ({ folderRunHistory: withEditRun(session.folderRunHistory, to) }));
  }
  update((state) => {
    const from = direction === "undo" ? state.undoStack : state.redoStack;
    const to = direction === "undo" ? state.redoStack : state.undoStack;
    const index = from.lastIndexOf(batch);
    if (index < 0) return state;
    const nextFrom = [...from.slice(0, index), ...from.slice(index + 1)];
    const nextTo = [...to, batch];
    return direction === "undo"
      ? { undoStack: nextFrom, redoStack: nextTo }
      : { redoStack: nextFrom, undoStack: nextTo };
  });
}

export const undo = () => replay("undo");
export const redo = () => replay("redo");
