// Edits across photos: the before/after switch, the copied edits, and undo and redo of edit
// changes as batches replayed through the native side.
import * as bridge from "../lib/bridge";
import type { EditSliders, FolderRunHistory, PhotoEntry } from "../lib/types";
import { callHook, get, hooks, update } from "./core";
import { showToast } from "./notices";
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

type EditValue = EditSliders[keyof EditSliders];
const sameValue = (a: EditValue | undefined, b: EditValue | undefined) =>
  JSON.stringify(a) === JSON.stringify(b);

/**
 * Sets an entry's sides from what the native side answered for its replay towards `side`. A
 * setting the step did not change (the same on both sides: another program's value the file
 * watch took up, a value the undo found in the file) takes the answer on both sides, so that
 * neither replay of the step sets it. A setting the step changed takes the answer on `side`,
 * unless the answer says another program's value was kept: then both sides stay as the step
 * left them, and the next replay finds that value again, keeps it and names the photo. The
 * colour mixer goes value by value.
 */
export function settleEntry(
  entry: UndoEntry,
  side: "before" | "after",
  answered: EditSliders,
  kept: boolean,
) {
  const before = copyEdits(entry.before);
  const after = copyEdits(entry.after);
  const set = <K extends keyof EditSliders>(key: K, both: boolean) => {
    if (both || side === "before") before[key] = copyEdits(answered)[key];
    if (both || side === "after") after[key] = copyEdits(answered)[key];
  };
  for (const key of Object.keys(answered) as (keyof EditSliders)[]) {
    if (key === "hsl") continue;
    const untouched = sameValue(entry.before[key], entry.after[key]);
    if (untouched || !kept) set(key, untouched);
  }
  const hsl = answered.hsl;
  if (Array.isArray(hsl) && hsl.length === before.hsl?.length && hsl.length === after.hsl?.length) {
    hsl.forEach((value, i) => {
      const untouched = entry.before.hsl[i] === entry.after.hsl[i];
      if (untouched) before.hsl[i] = after.hsl[i] = value;
      else if (!kept) (side === "before" ? before : after).hsl[i] = value;
    });
  } else if (!kept) {
    set("hsl", sameValue(entry.before.hsl, entry.after.hsl));
  }
  entry.before = before;
  entry.after = after;
}

async function replay(direction: "undo" | "redo") {
  callHook(hooks.beforeUndo);
  const s = get();
  const stack = direction === "undo" ? s.undoStack : s.redoStack;
  const batch = stack[stack.length - 1];
  if (!batch) return;
  const side = direction === "undo" ? "before" : "after";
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
  // The photos the replay put back but for settings another program changed since the step,
  // which they keep: each is named with why, as a notice, and the batch still moves.
  const notRestored: string[] = [];
  const refused: { photoId: string; error: unknown }[] = [];
  settled.forEach((r, i) => {
    if (r.status === "fulfilled") {
      const { notRestored: notice, ...photo } = r.value;
      replies.push(photo);
      if (notice) notRestored.push(notice);
    } else refused.push({ photoId: batch[i].photoId, error: r.reason });
  });
  mergePhotos(replies);
  if (refused.length) {
    // Each photo not put back is named with why, and is read again as the native side now
    // holds it.
    reportChangeFailure(
      [...refused.map((r) => errorText(r.error)), ...notRestored].join("; "),
      refused.map((r) => r.photoId),
    );
    // Nothing of the batch was applied: the stacks stay as they were.
    if (!replies.length) return;
  } else if (notRestored.length) {
    showToast(notRestored.join("; "), "info");
  }
  // Each photo put back holds what the native side answered, which is what its files now hold
  // (another program's values among them): the next redo or undo of the batch starts from it.
  const answered = new Map(
    settled.flatMap((r) => (r.status === "fulfilled" ? [[r.value.id, r.value] as const] : [])),
  );
  for (const entry of batch) {
    const reply = answered.get(entry.photoId);
    if (reply) settleEntry(entry, side, reply.edits, Boolean(reply.notRestored));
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
