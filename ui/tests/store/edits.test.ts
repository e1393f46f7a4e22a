// The store's rules for undo and redo of edit changes.
import { describe, expect, it, vi } from "vitest";
import * as bridge from "../../src/lib/bridge";
import { neutralEdits } from "../../src/lib/demo";
import type { EditSliders } from "../../src/lib/types";
import {
  applySession,
  dropUndoBatch,
  pushEditUndo,
  redo,
  setBeforeUndoHook,
  undo,
} from "../../src/store/appStore";
import { photo, session, state } from "./fixtures";

describe("undo and redo", () => {
  const edits = (exposure: number): EditSliders => ({ ...neutralEdits(), exposure });

  it("keeps at most 40 batches and a new action empties redo", async () => {
    for (let i = 0; i < 41; i += 1) pushEditUndo("p", edits(i), edits(i + 1));
    expect(state().undoStack).toHaveLength(40);
    expect(state().undoStack[0][0].before.exposure).toBe(1);
    vi.spyOn(bridge, "updatePhotoEdits").mockImplementation(async (id, e) =>
      photo(id, { edits: e }),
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
      .mockImplementation(async (id, e) => photo(id, { edits: e, rev: 9 }));
    await undo();
    expect(spy).toHaveBeenLastCalledWith(
      "p",
      expect.objectContaining({ exposure: 0.5 }),
      true,
      "embed",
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
    );
    expect(state().undoStack).toHaveLength(1);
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
      photo(id, { edits: e }),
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
});
