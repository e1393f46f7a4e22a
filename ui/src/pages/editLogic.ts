// The edit page's send rules, kept apart from the page so they can be tested: per-photo edit
// sequence numbers, the 45 ms trailing debounce outside a gesture, the drag's latest-wins sends
// during one, gestures, flush, the roll-back of a send the native side refused and the derived
// crop flag.
import type { DngMode, EditSliders, PhotoEntry } from "../lib/types";

export const EDIT_DEBOUNCE_MS = 45;

/** Whether the photo shows a crop: a straighten beyond 0.01° or any edge moved off the frame. */
export function computeHasCrop(edits: Partial<EditSliders>, straighten: number): boolean {
  const left = edits.cropLeft ?? 0;
  const top = edits.cropTop ?? 0;
  const right = edits.cropRight ?? 1;
  const bottom = edits.cropBottom ?? 1;
  return (
    Math.abs(straighten) > 0.01 || left > 0.002 || top > 0.002 || right < 0.998 || bottom < 0.998
  );
}

export function withField(
  edits: EditSliders,
  field: keyof EditSliders,
  value: number,
): EditSliders {
  const next = { ...edits, [field]: value } as EditSliders;
  if (field === "straighten") {
    next.hasCrop = computeHasCrop(edits, value);
    next.cropTouched = true;
  }
  return next;
}

export type SendEdit = (
  id: string,
  edits: EditSliders,
  persist: boolean,
  dngMode: DngMode,
) => Promise<PhotoEntry>;

export interface EditSessionHooks {
  send: SendEdit;
  merge: (photo: PhotoEntry) => void;
  /** Records an undo entry; what it returns is handed to `dropUndo` when the change is refused. */
  pushUndo: (photoId: string, before: EditSliders, after: EditSliders) => unknown;
  dropUndo?: (entry: unknown) => void;
  /** A send failed and no newer change overtook it; `stillCurrent` tells whether that holds later. */
  onError: (error: unknown, photoId: string, stillCurrent: () => boolean) => void;
  dngMode: () => DngMode;
  currentPhotoId: () => string | null;
  /** The stored edits of a photo, for the shown edits when no live copy belongs to it. */
  storedEdits: (photoId: string) => EditSliders | null;
  onLiveChange?: () => void;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

/** A deep copy of a photo's edits, so later changes to either side leave the other alone. */
export const copyEdits = (e: EditSliders): EditSliders =>
  JSON.parse(JSON.stringify(e)) as EditSliders;

/** The slider state of the edit page, with the rules that decide which sends happen and count. */
export class EditSession {
  live: { photoId: string; edits: EditSliders } | null = null;
  pending: { photoId: string; edits: EditSliders; seq: number } | null = null;
  private seqs = new Map<string, number>();
  // The sequence of each photo's latest change by the user whose send is not answered yet: until
  // it is, the live copy is the user's, and no photo merged meanwhile (a write of a photo sharing
  // its sidecar shown on it, another program's change taken up, an older revision) replaces it.
  private unanswered = new Map<string, number>();
  // The undo entry recorded with a photo's send, so that a refusal takes it back.
  private undoOfSend = new Map<string, { seq: number; entry: unknown }>();
  gestureActive = false;
  gesturePhotoId: string | null = null;
  gestureStartEdits: EditSliders | null = null;
  /**
   * A reply of the running drag came back: the preview follows the drag with reduced frames,
   * until the gesture's final send is answered.
   */
  dragFrames = false;
  /**
   * The photo and `rev` of the drag's latest reply, which the loupe renders. Drag replies are not
   * merged into the photo list, so the filmstrip and the rest of the page keep the photo as it
   * was until the release's reply.
   */
  dragFrame: { photoId: string; rev: number } | null = null;
  // A send of the drag is in flight; the gesture's final send waits for it, so the native side
  // never takes a drag value after the final one.
  private dragInFlight = false;
  private finalWaiting: { photoId: string; edits: EditSliders; seq: number } | null = null;
  // Each photo's send not yet settled, which its next send waits for: the native side takes a
  // photo's changes one at a time in the order they were made, so that a change sent before
  // another (a nudge's saving send, the next nudge's) is never taken after it.
  private inFlight = new Map<string, Promise<void>>();
  private timer: unknown = null;
  // Each live copy's number, in the order they were set: a slider that shows the hand's value
  // until the page has drawn it tells by the edits the page drew whether they hold its change.
  private liveCount = 0;
  private liveNumbers = new WeakMap<EditSliders, number>();
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(private readonly hooks: EditSessionHooks) {
    this.setTimer = hooks.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = hooks.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  seq(photoId: string): number {
    return this.seqs.get(photoId) ?? 0;
  }
  raise(photoId: string): number {
    const next = this.seq(photoId) + 1;
    this.seqs.set(photoId, next);
    return next;
  }
  /** A change of the user's, `seq`, that the live copy holds until its send is answered. */
  private made(photoId: string, seq: number): number {
    this.unanswered.set(photoId, seq);
    return seq;
  }
  private answered(photoId: string, seq: number) {
    if (this.unanswered.get(photoId) === seq) this.unanswered.delete(photoId);
  }

  /** The edits on screen for a photo: the live copy when it belongs to it, else the stored ones. */
  shown(photoId: string): EditSliders | null {
    if (this.live && this.live.photoId === photoId) return this.live.edits;
    return this.hooks.storedEdits(photoId);
  }

  /**
   * The number of the live copy `edits` (0 for edits that never were one): a copy set later has
   * a higher one, so edits drawn with a number at least a change's hold that change or a newer one.
   */
  liveNumber(edits: EditSliders): number {
    return this.liveNumbers.get(edits) ?? 0;
  }
  /** The number of the latest live copy. */
  latestLiveNumber(): number {
    return this.liveCount;
  }

  private setLive(photoId: string, edits: EditSliders | null) {
    this.liveCount += 1;
    if (edits) this.liveNumbers.set(edits, this.liveCount);
    this.live = edits ? { photoId, edits } : null;
    this.hooks.onLiveChange?.();
  }

  /** Sends a change of the photo once its sends before it have settled (at once when none is). */
  private sendInOrder(photoId: string, edits: EditSliders, persist: boolean): Promise<PhotoEntry> {
    const dngMode = this.hooks.dngMode();
    const before = this.inFlight.get(photoId);
    const send = () => this.hooks.send(photoId, edits, persist, dngMode);
    const sent = before ? before.then(send) : send();
    const settled = sent.then(
      () => {},
      () => {},
    );
    this.inFlight.set(photoId, settled);
    void settled.then(() => {
      if (this.inFlight.get(photoId) === settled) this.inFlight.delete(photoId);
    });
    return sent;
  }

  private sendNow(photoId: string, edits: EditSliders, persist: boolean, seq: number) {
    // The answer to a gesture's final send ends its reduced frames.
    const endsFrames = () => {
      if (!persist || !this.dragFrames || this.gestureActive) return false;
      this.dragFrames = false;
      this.dragFrame = null;
      return true;
    };
    this.sendInOrder(photoId, edits, persist).then(
      (photo) => {
        const ended = endsFrames();
        this.answered(photoId, seq);
        if (this.seq(photoId) === seq) this.hooks.merge(photo);
        else if (ended) this.hooks.onLiveChange?.();
      },
      (error) => {
        if (endsFrames()) this.hooks.onLiveChange?.();
        this.answered(photoId, seq);
        if (this.rollBack(photoId, seq))
          this.hooks.onError(error, photoId, () => this.seq(photoId) === seq);
      },
    );
  }

  /**
   * A send during a drag: at once when no send of the drag is in flight, else the change waits
   * as `pending` and only the newest waiting change is sent when the reply comes (values in
   * between are dropped). While the gesture runs each reply's `rev` becomes the loupe's frame,
   * even though newer changes have raised the sequence; a reply after the gesture is merged
   * only while its sequence is current.
   */
  private dragSend(photoId: string, edits: EditSliders, seq: number) {
    this.dragInFlight = true;
    const done = () => {
      this.dragInFlight = false;
      const last = this.finalWaiting;
      this.finalWaiting = null;
      if (last) {
        this.sendNow(last.photoId, last.edits, true, last.seq);
        return;
      }
      const next = this.pending;
      if (!next || !this.gestureActive || this.gesturePhotoId !== next.photoId) return;
      this.pending = null;
      if (this.seq(next.photoId) === next.seq) this.dragSend(next.photoId, next.edits, next.seq);
    };
    this.sendInOrder(photoId, edits, false).then(
      (photo) => {
        if (this.gestureActive && this.gesturePhotoId === photoId) {
          this.dragFrames = true;
          this.dragFrame = { photoId, rev: photo.rev };
          this.hooks.onLiveChange?.();
        } else if (this.seq(photoId) === seq) {
          this.hooks.merge(photo);
        }
        done();
      },
      (error) => {
        if (this.rollBack(photoId, seq))
          this.hooks.onError(error, photoId, () => this.seq(photoId) === seq);
        done();
      },
    );
  }

  /**
   * Request `seq` for a photo failed. Unless a newer change overtook it, the photo's live copy goes
   * back to its stored edits (the last ones the native side confirmed), so no slider keeps a value
   * the native side refused; during a gesture on the photo it waits for the gesture's final send.
   * Yes when the request was still the photo's latest.
   */
  rollBack(photoId: string, seq: number): boolean {
    if (this.seq(photoId) !== seq) return false;
    const undo = this.undoOfSend.get(photoId);
    if (undo && undo.seq === seq) {
      this.undoOfSend.delete(photoId);
      this.hooks.dropUndo?.(undo.entry);
    }
    if (this.gestureActive && this.gesturePhotoId === photoId) return true;
    if (this.live && this.live.photoId === photoId) {
      const stored = this.hooks.storedEdits(photoId);
      this.setLive(photoId, stored ? copyEdits(stored) : null);
    }
    return true;
  }

  change(field: keyof EditSliders, value: number) {
    const photoId = this.hooks.currentPhotoId();
    if (!photoId) return;
    if (this.gestureActive && this.gesturePhotoId !== photoId) return;
    const base = this.shown(photoId);
    if (!base) return;
    const next = withField(base, field, value);
    this.setLive(photoId, next);
    const seq = this.made(photoId, this.raise(photoId));
    const change = { photoId, edits: next, seq };
    this.pending = change;
    if (this.gestureActive) {
      // A drag: the preview follows at the pace the native side answers.
      if (this.timer !== null) this.clearTimer(this.timer);
      this.timer = null;
      if (!this.dragInFlight) {
        this.pending = null;
        this.dragSend(photoId, next, seq);
      }
      return;
    }
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = this.setTimer(() => {
      this.timer = null;
      if (this.pending === change) this.pending = null;
      if (this.seq(photoId) !== seq) return;
      this.sendNow(photoId, next, !this.gestureActive, seq);
    }, EDIT_DEBOUNCE_MS);
  }

  gestureStart() {
    const photoId = this.hooks.currentPhotoId();
    if (!photoId) return;
    this.gestureActive = true;
    this.gesturePhotoId = photoId;
    this.dragFrames = false;
    this.dragFrame = null;
    const shown = this.shown(photoId);
    this.gestureStartEdits = shown ? copyEdits(shown) : null;
  }

  gestureEnd() {
    const photoId = this.gesturePhotoId ?? this.hooks.currentPhotoId();
    this.gestureActive = false;
    this.gesturePhotoId = null;
    if (!photoId) return;
    const edits =
      this.live && this.live.photoId === photoId ? this.live.edits : this.shown(photoId);
    if (!edits) return;
    if (this.pending && this.pending.photoId === photoId) this.pending = null;
    const entry =
      this.gestureStartEdits && photoId === this.hooks.currentPhotoId()
        ? this.hooks.pushUndo(photoId, this.gestureStartEdits, edits)
        : undefined;
    this.gestureStartEdits = null;
    const seq = this.made(photoId, this.raise(photoId));
    if (entry !== undefined) this.undoOfSend.set(photoId, { seq, entry });
    if (this.dragInFlight) this.finalWaiting = { photoId, edits, seq };
    else this.sendNow(photoId, edits, true, seq);
  }

  reset(field: keyof EditSliders, defaultValue: number) {
    const photoId = this.hooks.currentPhotoId();
    if (!photoId) return;
    const shown = this.shown(photoId);
    if (!shown) return;
    const before = copyEdits(shown);
    let after: EditSliders;
    if (field === "straighten") {
      after = { ...before, straighten: 0, hasCrop: computeHasCrop(before, 0), cropTouched: true };
    } else {
      after = { ...before, [field]: defaultValue } as EditSliders;
    }
    this.clearGesture();
    this.pending = null;
    this.setLive(photoId, after);
    const seq = this.made(photoId, this.raise(photoId));
    this.undoOfSend.set(photoId, { seq, entry: this.hooks.pushUndo(photoId, before, after) });
    this.sendNow(photoId, after, true, seq);
  }

  /** Sends the change still waiting for its debounce, with persist true. */
  flush() {
    // The waiting debounced call belongs to this same change: it is sent here instead.
    if (this.timer !== null) {
      this.clearTimer(this.timer);
      this.timer = null;
    }
    const pending = this.pending;
    this.pending = null;
    if (!pending) return;
    if (this.seq(pending.photoId) !== pending.seq) return;
    this.sendNow(pending.photoId, pending.edits, true, pending.seq);
  }

  /** Forgets the change waiting for its debounce (a batch change replaces it) and the gesture. */
  dropPending() {
    this.pending = null;
    this.unanswered.clear();
    this.clearGesture();
  }

  clearGesture() {
    this.gestureActive = false;
    this.gesturePhotoId = null;
    this.gestureStartEdits = null;
    this.dragFrames = false;
    this.dragFrame = null;
  }

  /** Before undo or redo: drop the waiting change unsent and make replies in flight stale. */
  beforeUndo() {
    this.pending = null;
    const photoId = this.hooks.currentPhotoId();
    if (photoId) {
      this.raise(photoId);
      this.unanswered.delete(photoId);
    }
    this.clearGesture();
  }

  /**
   * The photo's stored edits changed (new rev): take them unless a gesture runs or a change of
   * the user's to the photo is still unanswered (its answer brings the stored edits with it).
   */
  resync(photoId: string | null, edits: EditSliders | null) {
    if (this.gestureActive) return;
    if (photoId && this.unanswered.has(photoId)) return;
    this.setLive(photoId ?? "", photoId && edits ? copyEdits(edits) : null);
  }

  /** Another photo became current. */
  switchTo(photoId: string | null, edits: EditSliders | null) {
    this.flush();
    this.clearGesture();
    // The photo shows its stored edits anew; a reply still to come for it is merged as ever.
    if (photoId) this.unanswered.delete(photoId);
    this.setLive(photoId ?? "", photoId && edits ? copyEdits(edits) : null);
  }

  /** Leaving the page: cancel the waiting call and send its change. */
  dispose() {
    this.flush();
  }
}
