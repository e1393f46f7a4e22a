// The store's rules for undo and redo of edit changes.
import { describe, expect, it, vi } from "vitest";
import * as bridge from "../../src/lib/bridge";
import { neutralEdits } from "../../src/lib/demo";
import type { EditSliders, FolderRunHistory, PhotoEntry } from "../../src/lib/types";
import {
  applySession,
  dropUndoBatch,
  pushEditUndo,
  pushUndoBatch,
  readSession,
  redo,
  setBeforeUndoHook,
  undo,
  writeSession,
} from "../../src/store/appStore";
import { photo, session, state } from "./fixtures";

/** The native answer to an update of a photo's edits: the photo, and why part was not restored. */
const answer = (id: string, extra: Partial<PhotoEntry>, notRestored: string | null = null) => ({
  ...photo(id, extra),
  notRestored,
});

describe("undo and redo", () => {
  const edits = (exposure: number): EditSliders => ({ ...neutralEdits(), exposure });

  it("keeps at most 40 batches and a new action empties redo", async () => {
    for (let i = 0; i < 41; i += 1) pushEditUndo("p", edits(i), edits(i + 1));
    expect(state().undoStack).toHaveLength(40);
    expect(state().undoStack[0][0].before.exposure).toBe(1);
    vi.spyOn(bridge, "updatePhotoEdits").mockImplementation(async (id, e) =>
      answer(id, { edits: e }),
    );
    await undo();
    expect(state().redoStack).toHaveLength(1);
    pushEditUndo("p", edits(0), edits(1));
    expect(state().redoStack).toHaveLength(0);
  });

  it("replays the before edits with persist and moves the batch, and redo sends after", async () => {
    applySession(session("/u", ["p"]));
    pushEditUndo("p", edits(0.5), edits(1.5));
    const spy = vi
      .spyOn(bridge, "updatePhotoEdits")
      .mockImplementation(async (id, e) => answer(id, { edits: e, rev: 9 }));
    await undo();
    // Each replay names the side its step left, so that another program's values stay.
    expect(spy).toHaveBeenLastCalledWith(
      "p",
      expect.objectContaining({ exposure: 0.5 }),
      true,
      "embed",
      expect.objectContaining({ exposure: 1.5 }),
    );
    expect(state().photos[0].edits.exposure).toBe(0.5);
    expect(state().undoStack).toHaveLength(0);
    expect(state().redoStack).toHaveLength(1);
    await redo();
    expect(spy).toHaveBeenLastCalledWith(
      "p",
      expect.objectContaining({ exposure: 1.5 }),
      true,
      "embed",
      expect.objectContaining({ exposure: 0.5 }),
    );
    expect(state().undoStack).toHaveLength(1);
  });

  it("starts the next replay of a batch from what the native side answered", async () => {
    // The file held another program's exposure, which the undo gives back and the session shows.
    applySession(session("/u", ["p"]));
    pushEditUndo("p", edits(0), edits(0.4));
    const spy = vi
      .spyOn(bridge, "updatePhotoEdits")
      .mockImplementation(async (id, e) =>
        answer(id, { edits: e.exposure === 0 ? edits(1.1) : edits(1.5), rev: 9 }),
      );
    await undo();
    expect(state().photos[0].edits.exposure).toBe(1.1);
    for (const [step, exposure, from] of [
      [redo, 0.4, 1.1],
      [undo, 1.1, 1.5],
      [redo, 1.5, 1.5],
    ] as const) {
      await step();
      expect(spy).toHaveBeenLastCalledWith(
        "p",
        expect.objectContaining({ exposure }),
        true,
        "embed",
        expect.objectContaining({ exposure: from }),
      );
    }
  });

  it("a setting the step did not change stays at the redo as the undo found it", async () => {
    // An exposure step; another program then set the Clarity, which the file watch took up (or
    // the undo found in the file): the undo keeps it, and so does the redo.
    applySession(session("/u", ["p"]));
    pushEditUndo("p", edits(0), edits(0.4));
    const spy = vi
      .spyOn(bridge, "updatePhotoEdits")
      .mockImplementation(async (id, e) =>
        answer(id, { edits: { ...e, clarity: 33, hsl: e.hsl.map((v, i) => (i === 5 ? 12 : v)) } }),
      );
    await undo();
    await redo();
    const [, to, , , from] = spy.mock.lastCall!;
    expect(to).toMatchObject({ exposure: 0.4, clarity: 33 });
    expect(from).toMatchObject({ exposure: 0, clarity: 33 });
    expect(to.hsl[5]).toBe(12);
    expect(from!.hsl[5]).toBe(12);
  });

  it("a photo put back but for another program's setting is a success with its notice, and stays so at the redo", async () => {
    // A step of one photo (a Paste onto it); another program then set the exposure it had set.
    const notice =
      "p.jpg was not restored: /shoot/p.xmp was changed by another program after the change, and keeps the settings that program wrote";
    applySession(session("/u", ["p"]));
    pushEditUndo("p", edits(0), { ...edits(0.4), contrast: 20 });
    const spy = vi
      .spyOn(bridge, "updatePhotoEdits")
      .mockImplementation(async (id, e) =>
        answer(id, { edits: { ...e, exposure: 2 }, rev: 9 }, notice),
      );
    await undo();
    expect(state().undoStack).toHaveLength(0);
    expect(state().redoStack).toHaveLength(1);
    expect(state().toast).toMatchObject({ tone: "info", text: notice });
    expect(state().photos[0].edits).toMatchObject({ exposure: 2, contrast: 0 });
    expect(state().photos[0]).not.toHaveProperty("notRestored");
    // The redo asks again from the side the step left: the native side finds that program's
    // exposure there again and keeps it; the Contrast goes back.
    await redo();
    expect(spy).toHaveBeenLastCalledWith(
      "p",
      expect.objectContaining({ exposure: 0.4, contrast: 20 }),
      true,
      "embed",
      expect.objectContaining({ exposure: 0, contrast: 0 }),
    );
    expect(state().undoStack).toHaveLength(1);
    expect(state().redoStack).toHaveLength(0);
    // A refusal beside it in one batch is the failure the notice leads with.
    pushUndoBatch([
      { photoId: "p", before: edits(0), after: edits(0.4) },
      { photoId: "q", before: edits(0), after: edits(0.6) },
    ]);
    spy.mockImplementation(async (id, e) => {
      if (id === "q") throw "Failed saving edit metadata: disk full";
      return answer(id, { edits: { ...e, exposure: 2 } }, notice);
    });
    vi.spyOn(bridge, "getSession").mockResolvedValue(session("/u", ["p"]));
    await undo();
    expect(state().toast).toMatchObject({
      tone: "error",
      text: `Failed saving edit metadata: disk full; ${notice}`,
    });
    expect(state().redoStack).toHaveLength(1);
  });

  it("a failed replay leaves both stacks alone, says so and re-reads the photos; the hook still runs on an empty stack", async () => {
    applySession(session("/u", ["p"]));
    const hook = vi.fn();
    setBeforeUndoHook(hook);
    await undo();
    expect(hook).toHaveBeenCalledTimes(1);
    pushEditUndo("p", edits(0.5), edits(1.5));
    vi.spyOn(bridge, "updatePhotoEdits").mockRejectedValue(
      "Failed saving edit metadata: disk full",
    );
    const held = { ...session("/u", []), photos: [photo("p", { edits: edits(0.5), rev: 4 })] };
    const reread = vi.spyOn(bridge, "getSession").mockResolvedValue(held);
    await undo();
    expect(state().undoStack).toHaveLength(1);
    expect(state().redoStack).toHaveLength(0);
    expect(state().toast).toMatchObject({
      tone: "error",
      text: "Failed saving edit metadata: disk full",
    });
    await vi.waitFor(() => expect(state().photos[0].rev).toBe(4));
    expect(reread).toHaveBeenCalledTimes(1);
    expect(state().photos[0].edits.exposure).toBe(0.5);
  });

  it("dropUndoBatch takes back only the batch given, and only while it is on the stack", async () => {
    const first = pushEditUndo("p", edits(0), edits(1));
    const second = pushEditUndo("p", edits(1), edits(2));
    dropUndoBatch(first);
    expect(state().undoStack).toEqual([second]);
    vi.spyOn(bridge, "updatePhotoEdits").mockImplementation(async (id, e) =>
      answer(id, { edits: e }),
    );
    await undo();
    dropUndoBatch(second);
    expect(state().undoStack).toEqual([]);
    expect(state().redoStack).toEqual([second]);
  });

  it("pushEditUndo stores copies", () => {
    const before = edits(0);
    pushEditUndo("p", before, edits(1));
    before.exposure = 9;
    expect(state().undoStack[0][0].before.exposure).toBe(0);
  });

  it("the undo of a batch that recorded an auto-adjust run takes the run back, and redo puts it again", async () => {
    const history = (extra: Partial<FolderRunHistory>): FolderRunHistory => ({
      lastCullAt: 100,
      lastCullEngine: "Fast Built-in AI",
      lastCullAnalyzed: 2,
      lastCullKeepers: 1,
      lastEditAt: null,
      lastEditProfile: null,
      lastEditCount: null,
      ...extra,
    });
    const ran = history({ lastEditAt: 200, lastEditProfile: "Natural & Clean", lastEditCount: 2 });
    const earlier = history({ lastEditAt: 50, lastEditProfile: "Mine", lastEditCount: 9 });
    const neverCulled = (h: FolderRunHistory): FolderRunHistory => ({
      ...h,
      lastCullAt: null,
      lastCullEngine: null,
      lastCullAnalyzed: null,
      lastCullKeepers: null,
    });
    vi.spyOn(bridge, "updatePhotoEdits").mockImplementation(async (id, e) =>
      answer(id, { edits: e }),
    );
    const batch = () => [
      { photoId: "p", before: edits(0), after: edits(1) },
      { photoId: "q", before: edits(0), after: edits(2) },
    ];
    for (const [label, before, after, undone] of [
      ["a first run", history({}), ran, history({})],
      ["a run after an earlier one", earlier, ran, earlier],
      ["a first run on a folder never culled", null, neverCulled(ran), neverCulled(history({}))],
    ] as const) {
      applySession(session("/u", ["p", "q"]));
      writeSession(() => ({ folderRunHistory: after }));
      pushUndoBatch(batch(), { before, after });
      await undo();
      expect(readSession().folderRunHistory, label).toEqual(undone);
      await redo();
      expect(readSession().folderRunHistory, label).toEqual(after);
    }
    // A batch that recorded no run leaves the history alone.
    pushUndoBatch(batch());
    await undo();
    expect(readSession().folderRunHistory).toEqual(neverCulled(ran));
  });
});
