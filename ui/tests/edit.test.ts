import { describe, expect, it, vi } from "vitest";
import { neutralEdits } from "../src/lib/demo";
import type { EditSliders, PhotoEntry } from "../src/lib/types";
import { computeHasCrop, EditSession } from "../src/pages/editLogic";
import { defaultValueText, sliderGeometry, sliderValueText } from "../src/pages/edit/EditSlider";
import { panelSliders, sliderDefault, sliderScale } from "../src/pages/edit/SliderPanels";
import { SLIDERS } from "../src/lib/generated/sliders";

interface Sent {
  id: string;
  edits: EditSliders;
  persist: boolean;
  resolve: (p: PhotoEntry) => void;
  reject: (error: unknown) => void;
}

function harness(current = "p1") {
  vi.useFakeTimers();
  const sent: Sent[] = [];
  const merged: PhotoEntry[] = [];
  const undo: { before: EditSliders; after: EditSliders }[] = [];
  const stored = new Map<string, EditSliders>([
    ["p1", neutralEdits(5000, 0)],
    ["p2", neutralEdits(6000, 0)],
  ]);
  const errors: { error: unknown; photoId: string; stillCurrent: () => boolean }[] = [];
  const dropped: number[] = [];
  let cur: string | null = current;
  const session = new EditSession({
    send: (id, edits, persist) =>
      new Promise<PhotoEntry>((resolve, reject) => {
        sent.push({ id, edits, persist, resolve, reject });
      }),
    merge: (p) => merged.push(p),
    pushUndo: (_id, before, after) => undo.push({ before, after }) - 1,
    dropUndo: (entry) => dropped.push(entry as number),
    onError: (error, photoId, stillCurrent) => errors.push({ error, photoId, stillCurrent }),
    dngMode: () => "embed",
    currentPhotoId: () => cur,
    storedEdits: (id) => stored.get(id) ?? null,
  });
  return {
    session,
    sent,
    merged,
    undo,
    errors,
    dropped,
    stored,
    setCurrent: (id: string | null) => (cur = id),
  };
}

const reply = (id: string, exposure: number) =>
  ({ id, rev: 2, edits: { ...neutralEdits(), exposure } }) as unknown as PhotoEntry;

describe("slider sends", () => {
  it("a drag sends at the native side's pace: one send in flight, only the newest change after it, each reply's rev the loupe's frame (merged only on release); one undo entry and persist true on release", async () => {
    const { session, sent, undo, merged } = harness();
    const settle = () => Promise.resolve().then(() => Promise.resolve());
    session.gestureStart();
    session.change("exposure", 0.1);
    expect(sent).toMatchObject([{ id: "p1", persist: false, edits: { exposure: 0.1 } }]);
    for (const v of [0.2, 0.25, 0.3]) session.change("exposure", v);
    vi.advanceTimersByTime(100);
    expect(sent).toHaveLength(1);
    expect(session.dragFrames).toBe(false);
    sent[0].resolve({ ...reply("p1", 0.1), rev: 5 });
    await settle();
    // The reply's rev is the loupe's next frame although newer changes raised the sequence; the
    // photo list is left alone until the release. 0.2 and 0.25 are never sent.
    expect(merged).toHaveLength(0);
    expect(session.dragFrames).toBe(true);
    expect(session.dragFrame).toEqual({ photoId: "p1", rev: 5 });
    expect(sent.map((s) => s.edits.exposure)).toEqual([0.1, 0.3]);
    expect(session.shown("p1")?.exposure).toBe(0.3);
    session.change("exposure", 0.4);
    session.gestureEnd();
    // The final send waits for the drag's send in flight, so it reaches the native side last.
    expect(sent).toHaveLength(2);
    sent[1].resolve(reply("p1", 0.3));
    await settle();
    expect(sent.map((s) => s.persist)).toEqual([false, false, true]);
    expect(sent[2].edits.exposure).toBe(0.4);
    expect(merged).toHaveLength(0);
    // Reduced frames last until the final send is answered, whose reply is merged.
    expect(session.dragFrames).toBe(true);
    sent[2].resolve(reply("p1", 0.4));
    await settle();
    expect(session.dragFrames).toBe(false);
    expect(session.dragFrame).toBeNull();
    expect(merged).toMatchObject([{ id: "p1", edits: { exposure: 0.4 } }]);
    expect(undo).toHaveLength(1);
    expect(undo[0].before.exposure).toBe(0);
    expect(undo[0].after.exposure).toBe(0.4);
    vi.useRealTimers();
  });

  it("a drag reply answered after the gesture ended is not merged; a click sends only the release", async () => {
    const { session, sent, merged } = harness();
    const settle = () => Promise.resolve().then(() => Promise.resolve());
    session.gestureStart();
    session.change("exposure", 0.5);
    session.gestureEnd();
    sent[0].resolve(reply("p1", 0.5));
    await settle();
    expect(merged).toHaveLength(0);
    expect(sent.map((s) => s.persist)).toEqual([false, true]);
    session.gestureStart();
    session.gestureEnd();
    // The click's send waits for the release's before it, still unanswered.
    expect(sent.map((s) => s.persist)).toEqual([false, true]);
    sent[1].resolve(reply("p1", 0.5));
    await vi.runAllTimersAsync();
    expect(sent.map((s) => s.persist)).toEqual([false, true, true]);
    vi.useRealTimers();
  });

  it("a photo's sends reach the native side one at a time, in the order made: a nudge's saving send is never overtaken by the next nudge's", async () => {
    const { session, sent, merged } = harness();
    const answered = new Set<number>();
    let most = 0;
    const answer = async (i: number) => {
      answered.add(i);
      sent[i].resolve({ ...reply("p1", 0), edits: sent[i].edits } as PhotoEntry);
      await vi.runAllTimersAsync();
    };
    const open = () => sent.filter((_, i) => !answered.has(i));
    // Four key nudges, each a gesture of its own: the native side answers the sends that only
    // show a change at once, and the ones that save it later.
    for (const contrast of [1, 2, 3, 4]) {
      session.gestureStart();
      session.change("contrast", contrast);
      session.gestureEnd();
      for (let i = 0; i < sent.length; i += 1) {
        most = Math.max(most, open().length);
        if (!answered.has(i) && !sent[i].persist) await answer(i);
      }
    }
    while (open().length) {
      most = Math.max(most, open().length);
      await answer(sent.indexOf(open()[0]));
    }
    expect(most).toBe(1);
    const values = sent.map((s) => s.edits.contrast);
    expect(values).toEqual([...values].sort((a, b) => a - b));
    expect(sent.at(-1)).toMatchObject({ persist: true, edits: { contrast: 4 } });
    expect(merged.at(-1)?.edits.contrast).toBe(4);
    expect(session.shown("p1")?.contrast).toBe(4);
    vi.useRealTimers();
  });

  it("a change outside a gesture is sent with persist true after the debounce", () => {
    const { session, sent } = harness();
    session.change("contrast", 10);
    session.change("contrast", 12);
    vi.advanceTimersByTime(45);
    expect(sent).toMatchObject([{ persist: true, edits: { contrast: 12 } }]);
    vi.useRealTimers();
  });

  it("merges only replies whose sequence number is still current", async () => {
    const { session, sent, merged } = harness();
    session.change("exposure", 0.5);
    vi.advanceTimersByTime(45);
    session.change("exposure", 0.7);
    vi.advanceTimersByTime(45);
    // One send of the photo at a time: the second goes once the first is answered.
    expect(sent).toHaveLength(1);
    sent[0].resolve(reply("p1", 0.5));
    await vi.runAllTimersAsync();
    expect(sent).toHaveLength(2);
    sent[1].resolve(reply("p1", 0.7));
    await vi.runAllTimersAsync();
    await Promise.resolve();
    expect(merged.map((p) => p.edits.exposure)).toEqual([0.7]);
    vi.useRealTimers();
  });

  it("moving to another photo within 45 ms sends the change at once for the photo left, and only once", () => {
    const { session, sent, setCurrent } = harness();
    session.change("exposure", 1);
    setCurrent("p2");
    session.switchTo("p2", neutralEdits(6000, 0));
    expect(sent).toMatchObject([{ id: "p1", persist: true, edits: { exposure: 1 } }]);
    vi.advanceTimersByTime(100);
    expect(sent).toHaveLength(1);
    expect(session.shown("p2")?.temperature).toBe(6000);
    vi.useRealTimers();
  });

  it("before undo drops the waiting change and makes replies in flight stale", async () => {
    const { session, sent, merged } = harness();
    session.change("exposure", 0.4);
    vi.advanceTimersByTime(45);
    session.change("exposure", 0.9);
    session.beforeUndo();
    vi.advanceTimersByTime(100);
    expect(sent).toHaveLength(1);
    sent[0].resolve(reply("p1", 0.4));
    await Promise.resolve();
    await Promise.resolve();
    expect(merged).toHaveLength(0);
    vi.useRealTimers();
  });

  it("a reset pushes an undo entry even without a change and sends at once", () => {
    const { session, sent, undo } = harness();
    session.reset("temperature", 5000);
    expect(undo).toHaveLength(1);
    expect(sent).toMatchObject([{ persist: true, edits: { temperature: 5000 } }]);
    vi.useRealTimers();
  });

  // Key presses on a slider, each a gesture of its own, with a photo merged between them that
  // holds an older value (a sidecar another photo of its name shares shown on it, or another
  // program's change taken up, read before the presses were answered).
  it.each([
    ["no merge", []],
    ["a merge after the first press", [1]],
    ["merges after the second and the third press", [2, 3]],
  ])("four presses with %s move the slider by four", async (_name, mergesAfter) => {
    const { session, sent, merged, stored } = harness();
    const settle = () => Promise.resolve().then(() => Promise.resolve());
    stored.set("p1", { ...neutralEdits(5000, 0), contrast: 40 });
    session.switchTo("p1", stored.get("p1")!);
    for (let press = 1; press <= 4; press++) {
      session.gestureStart();
      session.change("contrast", session.shown("p1")!.contrast + 1);
      session.gestureEnd();
      if (mergesAfter.includes(press)) {
        session.resync("p1", { ...neutralEdits(5000, 0), contrast: 40 + press - 1 });
      }
      expect(session.shown("p1")?.contrast).toBe(40 + press);
    }
    // Each send answered in turn: only the last one's reply is merged, and the slider then takes
    // the stored edits again, as it takes a later change of the photo.
    for (let i = 0; i < sent.length; i++) {
      sent[i].resolve({ ...reply("p1", 0), edits: sent[i].edits, rev: 10 + i });
      await settle();
    }
    expect(sent.at(-1)).toMatchObject({ persist: true, edits: { contrast: 44 } });
    expect(merged.map((p) => p.edits.contrast)).toEqual([44]);
    session.resync("p1", { ...neutralEdits(5000, 0), contrast: 50 });
    expect(session.shown("p1")?.contrast).toBe(50);
    vi.useRealTimers();
  });

  it("changes during another photo's gesture are ignored", () => {
    const { session, sent, setCurrent } = harness();
    session.gestureStart();
    setCurrent("p2");
    session.change("exposure", 2);
    vi.advanceTimersByTime(100);
    expect(sent).toHaveLength(0);
    vi.useRealTimers();
  });

  it("straighten sets the crop flag and marks the crop touched", () => {
    const { session } = harness();
    session.change("straighten", 0.01);
    expect(session.shown("p1")).toMatchObject({
      straighten: 0.01,
      hasCrop: false,
      cropTouched: true,
    });
    session.change("straighten", -1.4);
    expect(session.shown("p1")).toMatchObject({ hasCrop: true });
    vi.useRealTimers();
  });
});

// A send the native side refuses must not leave the slider at a value it never took.
describe("refused sends", () => {
  const settle = async () => {
    await Promise.resolve();
    await Promise.resolve();
  };

  it("a refused change puts the slider back to the stored edits and reports once", async () => {
    const { session, sent, errors } = harness();
    session.change("exposure", 0.6);
    vi.advanceTimersByTime(45);
    expect(session.shown("p1")?.exposure).toBe(0.6);
    sent[0].reject("Failed saving edit metadata: the disk is full");
    await settle();
    expect(session.shown("p1")?.exposure).toBe(0);
    expect(errors).toHaveLength(1);
    expect(errors[0]).toMatchObject({
      error: "Failed saving edit metadata: the disk is full",
      photoId: "p1",
    });
    expect(errors[0].stillCurrent()).toBe(true);
    session.change("exposure", 0.2);
    expect(errors[0].stillCurrent()).toBe(false);
    vi.useRealTimers();
  });

  it("numbers the edits shown in the order they were set, the stored edits put back after a refused change above it", async () => {
    const { session, sent } = harness();
    const stored = session.shown("p1")!;
    expect(session.liveNumber(stored)).toBe(0);
    session.change("exposure", 0.6);
    const changed = session.shown("p1")!;
    expect(session.liveNumber(changed)).toBe(session.latestLiveNumber());
    expect(session.liveNumber(changed)).toBeGreaterThan(0);
    vi.advanceTimersByTime(45);
    sent[0].reject("Failed saving edit metadata: the disk is full");
    await settle();
    // The put-back edits hold the stored value, and a slider still showing 0.6 gives way to them.
    const putBack = session.shown("p1")!;
    expect(putBack.exposure).toBe(0);
    expect(session.liveNumber(putBack)).toBeGreaterThan(session.liveNumber(changed));
    expect(session.liveNumber(putBack)).toBe(session.latestLiveNumber());
    vi.useRealTimers();
  });

  it("a refusal that a newer change overtook says nothing and keeps the newer value", async () => {
    const { session, sent, errors } = harness();
    session.change("exposure", 0.6);
    vi.advanceTimersByTime(45);
    session.change("exposure", 0.9);
    sent[0].reject("Failed saving edit metadata: busy");
    await settle();
    expect(session.shown("p1")?.exposure).toBe(0.9);
    expect(errors).toHaveLength(0);
    vi.useRealTimers();
  });

  it("during a drag a refused send is reported, the thumb stays with the pointer, and the refused release rolls back", async () => {
    const { session, sent, errors, stored } = harness();
    stored.set("p1", { ...neutralEdits(5000, 0), contrast: 7 });
    session.switchTo("p1", stored.get("p1")!);
    session.gestureStart();
    session.change("contrast", 30);
    sent[0].reject("unknown");
    await settle();
    expect(errors).toHaveLength(1);
    expect(session.shown("p1")?.contrast).toBe(30);
    session.change("contrast", 40);
    sent[1].resolve(reply("p1", 0));
    await settle();
    session.gestureEnd();
    expect(sent.map((s) => s.persist)).toEqual([false, false, true]);
    sent[2].reject("Failed saving edit metadata: read-only folder");
    await settle();
    expect(errors).toHaveLength(2);
    expect(session.shown("p1")?.contrast).toBe(7);
    vi.useRealTimers();
  });

  it("a refused release or slider reset takes back its undo entry; an accepted one keeps it", async () => {
    const { session, sent, undo, dropped } = harness();
    session.gestureStart();
    session.change("exposure", 0.4);
    session.gestureEnd();
    session.reset("exposure", 0);
    session.reset("contrast", 0);
    expect(undo).toHaveLength(3);
    sent[0].resolve(reply("p1", 0.4));
    await vi.runAllTimersAsync();
    sent[1].reject("Failed saving edit metadata: busy");
    await vi.runAllTimersAsync();
    expect(dropped).toEqual([]);
    sent[2].reject("Failed saving edit metadata: busy");
    await vi.runAllTimersAsync();
    expect(dropped).toEqual([2]);
    vi.useRealTimers();
  });

  it("a refused paste or reset rolls back only photos no newer change reached", () => {
    const { session } = harness();
    session.change("exposure", 0.3);
    session.pending = null;
    const seq = session.raise("p1");
    expect(session.rollBack("p1", seq - 1)).toBe(false);
    expect(session.shown("p1")?.exposure).toBe(0.3);
    expect(session.rollBack("p1", seq)).toBe(true);
    expect(session.shown("p1")?.exposure).toBe(0);
    expect(session.rollBack("p2", session.raise("p2"))).toBe(true);
    expect(session.shown("p2")?.temperature).toBe(6000);
    vi.useRealTimers();
  });
});

describe("crop flag", () => {
  it.each<[Partial<EditSliders>, number, boolean]>([
    [{}, 0, false],
    [{}, 0.011, true],
    [{ cropLeft: 0.003 }, 0, true],
    [{ cropRight: 0.999 }, 0, false],
    [{ cropBottom: 0.99 }, 0, true],
  ])("%j with straighten %s gives %s", (edits, straighten, expected) => {
    expect(computeHasCrop(edits, straighten)).toBe(expected);
  });
});

describe("slider geometry and text", () => {
  it("widens the range to hold the value and the default", () => {
    const g = sliderGeometry(2000, 2400, 12000, 50, 2000);
    expect([g.low, g.high]).toEqual([2000, 12000]);
    expect(g.changed).toBe(false);
  });

  it.each([
    [0.02, false],
    [0.03, true],
  ])("exposure %s marked changed: %s", (value, changed) => {
    expect(sliderGeometry(value, -3, 3, 0.05, 0).changed).toBe(changed);
  });

  it("fills between zero and the value", () => {
    const g = sliderGeometry(-50, -100, 100, 1, 0);
    expect([g.fillStart, g.fillEnd]).toEqual(["25.00%", "50.00%"]);
    const h = sliderGeometry(3000, 2400, 12000, 50, 5000);
    expect(h.fillStart).toBe("0.00%");
  });

  it.each([
    [0.25, 0.05, "+0.25"],
    [-0.5, 0.05, "-0.50"],
    [0, 0.05, "0.00"],
    [12.4, 1, "+12"],
    [-7, 1, "-7"],
  ])("value %s with step %s reads %s", (v, step, text) => {
    expect(defaultValueText(v, step)).toBe(text);
  });
});

describe("the slider table the panels draw", () => {
  const byKey = (key: string) => SLIDERS.find((s) => s.key === key)!;

  it("puts each slider in its panel, in the page's order", () => {
    expect(panelSliders("crop").map((s) => s.key)).toEqual(["straighten"]);
    expect(panelSliders("light").map((s) => s.key)).toEqual([
      "exposure",
      "contrast",
      "highlights",
      "shadows",
      "whites",
      "blacks",
    ]);
    expect(panelSliders("color").map((s) => s.key)).toEqual([
      "temperature",
      "tint",
      "vibrance",
      "saturation",
    ]);
  });

  it.each([
    ["temperature", true, [2400, 12000, 50], "5600 K"],
    ["temperature", false, [-100, 100, 1], "+5600"],
    ["tint", true, [-120, 120, 1], "+5600"],
    ["tint", false, [-100, 100, 1], "+5600"],
    ["exposure", false, [-3, 3, 0.05], "+5600.00"],
    ["straighten", true, [-15, 15, 0.1], "+5600.0°"],
  ] as const)("%s on a raw photo %s moves in %j and reads %s", (key, raw, range, text) => {
    const scale = sliderScale(byKey(key), raw);
    expect([scale.min, scale.max, scale.step]).toEqual(range);
    expect(sliderValueText(5600, scale)).toBe(text);
  });

  it("resets white balance to the photo's as-shot values and the rest to the table's default", () => {
    const edits = { ...neutralEdits(), asShotTemperature: 5150, asShotTint: 7 };
    expect(sliderDefault(byKey("temperature"), edits)).toBe(5150);
    expect(sliderDefault(byKey("tint"), edits)).toBe(7);
    expect(sliderDefault(byKey("exposure"), edits)).toBe(0);
  });

  it("reads a small straighten without a sign", () => {
    expect(sliderValueText(0.04, sliderScale(byKey("straighten"), true))).toBe("0.0°");
    expect(sliderValueText(-2.5, sliderScale(byKey("straighten"), true))).toBe("-2.5°");
  });
});
