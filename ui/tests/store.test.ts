import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as bridge from "../src/lib/bridge";
import { neutralEdits } from "../src/lib/demo";
import { FeatureUnavailable } from "../src/lib/features";
import type { EditSliders, PhotoEntry, SessionReply } from "../src/lib/types";
import {
  appStore,
  applySession,
  defaultCullOptions,
  dropUndoBatch,
  filterPhotos,
  folderLeafName,
  isEditCandidate,
  isFolderSwitchError,
  isSelectedPhoto,
  loadSelectionPrefs,
  loadStartupSession,
  markPhotos,
  matchSelectionPreset,
  mergePhotos,
  openedNotice,
  openCollection,
  openQuickEditFolder,
  photosForRoute,
  PREFS_KEY,
  pushEditUndo,
  recordLastTab,
  redo,
  readSession,
  rereadPhotos,
  resetStoreForTests,
  writeSession,
  routeForTab,
  selectionLabel,
  selectPhoto,
  setBeforeFolderSwitchHook,
  setBeforeUndoHook,
  setCullFilter,
  setEditOnlyPicked,
  showToast,
  startProfileTraining,
  undo,
  type CullFilter,
} from "../src/store/appStore";

function photo(id: string, extra: Partial<PhotoEntry> = {}): PhotoEntry {
  return {
    id,
    filename: `${id}.jpg`,
    path: `/shoot/${id}.jpg`,
    isRaw: false,
    width: 100,
    height: 80,
    capturedUnix: null,
    camera: "",
    lens: "",
    iso: 0,
    aperture: 0,
    shutter: "",
    flag: 0,
    rating: 0,
    label: "",
    edits: neutralEdits(0, 0),
    edited: false,
    xmpSynced: false,
    cull: null,
    rev: 1,
    ...extra,
  };
}

function session(
  folder: string | null,
  ids: string[],
  collectionId: string | null = null,
): SessionReply {
  return {
    folder,
    photos: ids.map((id) => photo(id)),
    recentFolders: [],
    collection: collectionId
      ? ({ id: collectionId, name: collectionId, lastTab: "edit" } as SessionReply["collection"])
      : null,
    lastCullSummary: null,
    folderRunHistory: null,
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The store's view state with the session the query cache holds.
const state = () => ({ ...appStore.getState(), ...readSession() });

beforeEach(() => {
  resetStoreForTests();
  localStorage.clear();
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("applySession", () => {
  it("keeps view state for the same folder and collection, and resets it for another", () => {
    applySession(session("/a", ["p1", "p2", "p3"], "c1"));
    selectPhoto("p2");
    selectPhoto("p3", { multi: true });
    appStore.setState({
      cullFilter: "edited",
      editOnlyPicked: false,
      undoStack: [[{ photoId: "p2", before: neutralEdits(), after: neutralEdits() }]],
    });

    applySession(session("/a", ["p1", "p3"], "c1"));
    expect(state().activePhotoId).toBe("p3");
    expect(state().selectedIds).toEqual(["p3"]);
    expect(state().cullFilter).toBe("edited");
    expect(state().editOnlyPicked).toBe(false);
    expect(state().undoStack).toHaveLength(1);

    applySession(session("/a", ["p1", "p3"], null));
    expect(state().cullFilter).toBe("all");
    expect(state().editOnlyPicked).toBe(true);
    expect(state().undoStack).toHaveLength(0);
    expect(state().activePhotoId).toBe("p1");
    expect(state().selectedIds).toEqual(["p1"]);
  });

  it("leaves no active photo for an empty folder", () => {
    applySession(session("/empty", []));
    expect(state().activePhotoId).toBeNull();
    expect(state().selectedIds).toEqual([]);
  });
});

describe("open sequencing", () => {
  it("drops the reply and the error of a superseded open, and keeps the newer scan job", async () => {
    const first = deferred<SessionReply>();
    const second = deferred<SessionReply>();
    const spy = vi
      .spyOn(bridge, "openFolder")
      .mockImplementationOnce(() => first.promise)
      .mockImplementationOnce(() => second.promise);
    const a = openQuickEditFolder("/first");
    await Promise.resolve();
    const b = openQuickEditFolder("/second");
    await Promise.resolve();
    await Promise.resolve();
    expect(spy).toHaveBeenCalledTimes(2);
    first.reject("Folder scan canceled.");
    expect(await a).toBe(false);
    expect(state().toast).toBeNull();
    expect(state().job?.label).toBe("Opening shoot folder…");
    second.resolve(session("/second", ["x1", "x2"]));
    expect(await b).toBe(true);
    expect(state().folder).toBe("/second");
    expect(state().job).toBeNull();
    expect(state().toast?.text).toBe("Quick Edit: loaded 2 photos from second");
  });

  it.each<["quick" | "collection" | "create", number, string, string]>([
    ["quick", 0, "Beach holds no photos: choose a folder of RAW, DNG or JPEG files", "info"],
    ["collection", 0, 'Opened "Wedding": its folder holds no photos', "info"],
    ["create", 0, 'Collection "Wedding" ready: its folder holds no photos', "info"],
    ["quick", 1, "Quick Edit: loaded 1 photo from Beach", "success"],
    ["collection", 3, 'Opened "Wedding" (3 photos)', "success"],
    ["create", 2, 'Collection "Wedding" ready (2 photos)', "success"],
  ])("the notice after a %s open of %i photos", (kind, count, text, tone) => {
    const ids = Array.from({ length: count }, (_, i) => `p${i}`);
    const reply = session("/shoots/Beach/", ids, kind === "quick" ? null : "Wedding");
    expect(openedNotice(kind, reply, "Wedding")).toEqual([text, tone]);
  });

  it("opening an empty folder is no success", async () => {
    vi.spyOn(bridge, "openFolder").mockResolvedValue(session("/shoots/Empty", []));
    expect(await openQuickEditFolder("/shoots/Empty")).toBe(true);
    expect(state().folder).toBe("/shoots/Empty");
    expect(state().toast).toMatchObject({
      tone: "info",
      text: "Empty holds no photos: choose a folder of RAW, DNG or JPEG files",
    });
  });

  it("a stale success changes nothing", async () => {
    const first = deferred<SessionReply>();
    vi.spyOn(bridge, "openFolder")
      .mockImplementationOnce(() => first.promise)
      .mockImplementationOnce(() => Promise.resolve(session("/new", ["n1"])));
    const a = openQuickEditFolder("/old");
    await Promise.resolve();
    await openQuickEditFolder("/new");
    first.resolve(session("/old", ["o1"]));
    expect(await a).toBe(false);
    expect(state().folder).toBe("/new");
  });

  it("waits for the before-folder-switch hook and ignores its failure", async () => {
    const order: string[] = [];
    setBeforeFolderSwitchHook(async () => {
      order.push("hook");
      throw new Error("flush failed");
    });
    vi.spyOn(bridge, "openFolder").mockImplementation(async () => {
      order.push("open");
      return session("/f", ["a"]);
    });
    expect(await openQuickEditFolder("/f")).toBe(true);
    expect(order).toEqual(["hook", "open"]);
  });

  it.each([
    ["Folder scan canceled.", true],
    ["FOLDER SWITCH SUPERSEDED", true],
    ["Could not read folder: denied", false],
  ])("isFolderSwitchError(%s) is %s", (text, expected) => {
    expect(isFolderSwitchError(text)).toBe(expected);
  });

  // The start-up session reply describes the native side from before any open sent after it.
  it.each<[string, "none" | "before" | "quick" | "collection" | "quick-pending", string, boolean]>([
    ["no open at all", "none", "/restored", true],
    ["an open that ended before the request", "before", "/restored", true],
    ["a Quick Edit folder opened meanwhile", "quick", "/opened", false],
    ["a collection opened meanwhile", "collection", "/opened", false],
    ["an open still scanning when the reply arrives", "quick-pending", "/opened", false],
  ])("the start-up session with %s", async (_name, open, folder, applied) => {
    const opened = session("/opened", ["o1"], open === "collection" ? "c9" : null);
    vi.spyOn(bridge, "openFolder").mockResolvedValue(opened);
    vi.spyOn(bridge, "openCollection").mockResolvedValue(opened);
    const restored = deferred<SessionReply>();
    vi.spyOn(bridge, "getSession").mockImplementation(() => restored.promise);
    if (open === "before") await openQuickEditFolder("/opened");
    const startup = loadStartupSession();
    let pending: Promise<unknown> | null = null;
    if (open === "quick") await openQuickEditFolder("/opened");
    if (open === "collection") await openCollection("c9");
    const scan = deferred<SessionReply>();
    if (open === "quick-pending") {
      vi.mocked(bridge.openFolder).mockImplementationOnce(() => scan.promise);
      pending = openQuickEditFolder("/opened");
    }
    restored.resolve(session("/restored", ["r1", "r2"]));
    expect(await startup).toBe(applied);
    if (pending) {
      expect(state().folder).toBeNull();
      scan.resolve(opened);
      expect(await pending).toBe(true);
    }
    expect(state().folder).toBe(folder);
    expect(state().activePhotoId).toBe(folder === "/opened" ? "o1" : "r1");
  });

  it("shows the native error text of a failed open unchanged", async () => {
    vi.spyOn(bridge, "openFolder").mockRejectedValue(
      "Folder is offline or does not exist: /gone. Reconnect the drive or use Relocate Folder.",
    );
    expect(await openQuickEditFolder("/gone")).toBe(false);
    expect(state().toast).toMatchObject({
      tone: "error",
      text: "Folder is offline or does not exist: /gone. Reconnect the drive or use Relocate Folder.",
    });
  });
});

describe("last tab", () => {
  it("does not record the page shown while a collection travels to its remembered tab", async () => {
    const spy = vi.spyOn(bridge, "setCollectionLastTab").mockResolvedValue(null);
    vi.spyOn(bridge, "openCollection").mockResolvedValue({
      ...session("/c", ["a"], "c1"),
      collection: { id: "c1", name: "C", lastTab: "deliver" } as SessionReply["collection"],
    });
    await openCollection("c1");
    recordLastTab("/edit", "c1");
    expect(spy).not.toHaveBeenCalled();
    recordLastTab("/deliver", "c1");
    expect(spy).not.toHaveBeenCalled();
    recordLastTab("/cull", "c1");
    expect(spy).toHaveBeenCalledWith("c1", "cull");
    expect(state().activeCollection?.lastTab).toBe("cull");
  });

  it.each([
    ["edit", "/edit"],
    ["deliver", "/deliver"],
    ["cull", "/cull"],
    ["anything", "/cull"],
  ])("routeForTab(%s) is %s", (tab, route) => expect(routeForTab(tab)).toBe(route));

  it("never records on the library or profiles page", () => {
    const spy = vi.spyOn(bridge, "setCollectionLastTab").mockResolvedValue(null);
    writeSession(() => ({ activeCollection: { id: "c1", lastTab: "cull" } as never }));
    recordLastTab("/", "c1");
    recordLastTab("/profiles", "c1");
    expect(spy).not.toHaveBeenCalled();
  });
});

describe("selection", () => {
  const ids = ["a", "b", "c", "d", "e"];
  beforeEach(() => applySession(session("/s", ids)));

  it.each<[string, Array<[string, { multi?: boolean; range?: boolean }]>, string[], string]>([
    ["plain click", [["c", {}]], ["c"], "c"],
    [
      "range forward",
      [
        ["b", {}],
        ["d", { range: true }],
      ],
      ["b", "c", "d"],
      "d",
    ],
    [
      "range backward",
      [
        ["d", {}],
        ["b", { range: true }],
      ],
      ["b", "c", "d"],
      "b",
    ],
    [
      "toggle adds in click order",
      [
        ["c", {}],
        ["a", { multi: true }],
      ],
      ["c", "a"],
      "a",
    ],
    [
      "toggle removes but keeps active",
      [
        ["c", {}],
        ["a", { multi: true }],
        ["c", { multi: true }],
      ],
      ["a"],
      "c",
    ],
    [
      "toggling off the only one keeps it",
      [
        ["c", {}],
        ["c", { multi: true }],
      ],
      ["c"],
      "c",
    ],
    [
      "range wins over toggle",
      [
        ["a", {}],
        ["c", { multi: true, range: true }],
      ],
      ["a", "b", "c"],
      "c",
    ],
  ])("%s", (_name, clicks, selected, active) => {
    for (const [id, opts] of clicks) selectPhoto(id, { ...opts, visibleIds: ids });
    expect(state().selectedIds).toEqual(selected);
    expect(state().activePhotoId).toBe(active);
  });

  it("a range whose anchor is not visible acts as a plain click or a toggle", () => {
    selectPhoto("a");
    selectPhoto("d", { range: true, visibleIds: ["c", "d", "e"] });
    expect(state().selectedIds).toEqual(["d"]);
    selectPhoto("e", { range: true, multi: true, visibleIds: ["e"] });
    expect(state().selectedIds).toEqual(["d", "e"]);
  });

  it("a filter change fits the active photo and selection to the visible list", () => {
    writeSession((s) => ({
      photos: s.photos.map((p) => (p.id === "b" || p.id === "d" ? { ...p, flag: -1 as const } : p)),
    }));
    selectPhoto("c");
    setCullFilter("rejected");
    expect(state().activePhotoId).toBe("b");
    expect(state().selectedIds).toEqual(["b"]);
  });
});

describe("filters", () => {
  const list = [
    photo("keep", { cull: { status: "keep" } as PhotoEntry["cull"], flag: 1 }),
    photo("rom", { cull: { status: "romanticClosedEyes" } as PhotoEntry["cull"], rating: 4 }),
    photo("blur", { cull: { status: "blurry" } as PhotoEntry["cull"], flag: -1, rating: 5 }),
    photo("none", { edited: true, rating: 2 }),
  ];
  it.each<[CullFilter, string[]]>([
    ["all", ["keep", "rom", "blur", "none"]],
    ["picked", ["keep"]],
    ["rejected", ["blur"]],
    ["keep", ["keep", "rom"]],
    ["romantic", ["rom"]],
    ["blurry", ["blur"]],
    ["closedEyes", []],
    ["edited", ["none"]],
  ])("%s keeps %j", (filter, expected) => {
    expect(filterPhotos(list, filter, defaultCullOptions()).map((p) => p.id)).toEqual(expected);
  });

  it("star mode picks by rating, with 0 stars meaning five", () => {
    const star = { ...defaultCullOptions(), markMode: "star" as const, selectionStars: 4 };
    expect(filterPhotos(list, "picked", star).map((p) => p.id)).toEqual(["rom", "blur"]);
    expect(isSelectedPhoto(list[1], { ...star, selectionStars: 0 })).toBe(false);
    expect(selectionLabel({ ...star, selectionStars: 0 })).toBe("5★+");
    expect(selectionLabel({ ...star, selectionStars: 3.4 })).toBe("3★+");
    expect(selectionLabel(defaultCullOptions())).toBe("Picked");
  });

  it("edit candidates are picked or rated and never rejected", () => {
    expect(list.filter(isEditCandidate).map((p) => p.id)).toEqual(["keep", "rom", "none"]);
  });

  it("the edit route walks all photos when picked-only finds no candidate", () => {
    writeSession(() => ({ photos: [photo("a"), photo("b")] }));
    appStore.setState({ editOnlyPicked: true });
    expect(photosForRoute(state(), "/edit").map((p) => p.id)).toEqual(["a", "b"]);
    writeSession(() => ({ photos: [photo("a"), photo("b", { flag: 1 })] }));
    expect(photosForRoute(state(), "/edit").map((p) => p.id)).toEqual(["b"]);
    setEditOnlyPicked(false);
    expect(photosForRoute(state(), "/edit").map((p) => p.id)).toEqual(["a", "b"]);
  });
});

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

describe("flags and ratings", () => {
  const held = (folder: string, ...photos: PhotoEntry[]): SessionReply => ({
    ...session(folder, []),
    photos,
  });

  it.each<["flag" | "rating", keyof typeof bridge, number, Partial<PhotoEntry>]>([
    ["flag", "setPhotoFlag", 1, { flag: 1 }],
    ["rating", "setPhotoRating", 4, { rating: 4 }],
  ])(
    "a %s the native side takes is merged from its reply",
    async (kind, command, value, fields) => {
      applySession(session("/m", ["a", "b"]));
      const spy = vi
        .spyOn(bridge, command as "setPhotoFlag")
        .mockImplementation(async (ids) => ids.map((id) => photo(id, fields)));
      expect(await markPhotos(kind, ["a", "b"], value)).toBe(true);
      expect(spy).toHaveBeenCalledWith(["a", "b"], value, "embed");
      expect(state().photos.map((p) => p[kind])).toEqual([value, value]);
      expect(state().toast).toBeNull();
    },
  );

  it("a refused flag says so and shows what the native side holds, which may have kept part of it", async () => {
    applySession(session("/m", ["a", "b"]));
    vi.spyOn(bridge, "setPhotoFlag").mockRejectedValue(
      "Failed saving flag metadata: read-only file",
    );
    vi.spyOn(bridge, "getSession").mockResolvedValue(
      held("/m", photo("a", { flag: 1, rev: 3 }), photo("b"), photo("c")),
    );
    expect(await markPhotos("flag", ["a"], 1)).toBe(false);
    expect(state().toast).toMatchObject({
      tone: "error",
      text: "Failed saving flag metadata: read-only file",
    });
    await vi.waitFor(() => expect(state().photos[0].flag).toBe(1));
    expect(state().photos.map((p) => p.id)).toEqual(["a", "b"]);
  });

  it("a command this version lacks is worded for a person and needs no re-read", async () => {
    applySession(session("/m", ["a"]));
    vi.spyOn(bridge, "setPhotoRating").mockRejectedValue(
      new FeatureUnavailable("set_photo_rating"),
    );
    const reread = vi.spyOn(bridge, "getSession");
    expect(await markPhotos("rating", ["a"], 3)).toBe(false);
    expect(state().toast).toMatchObject({
      tone: "error",
      text: "Rating photos is not available in this version yet",
    });
    expect(state().photos[0].rating).toBe(0);
    expect(reread).not.toHaveBeenCalled();
  });

  it.each([
    ["a newer mark of the photo began meanwhile", "newer-mark"],
    ["another folder opened meanwhile", "other-folder"],
  ])("the re-read after a refusal changes nothing when %s", async (_name, race) => {
    applySession(session("/m", ["a"]));
    const answer = deferred<SessionReply>();
    vi.spyOn(bridge, "getSession").mockImplementation(() => answer.promise);
    vi.spyOn(bridge, "setPhotoFlag")
      .mockRejectedValueOnce("Failed saving flag metadata: busy")
      .mockImplementationOnce(async () => [photo("a", { flag: -1, rev: 2 })]);
    vi.spyOn(bridge, "openFolder").mockResolvedValue(session("/other", ["a"]));
    await markPhotos("flag", ["a"], 1);
    if (race === "newer-mark") await markPhotos("flag", ["a"], -1);
    else await openQuickEditFolder("/other");
    answer.resolve(held(race === "newer-mark" ? "/m" : "/other", photo("a", { flag: 1, rev: 7 })));
    await answer.promise;
    await Promise.resolve();
    expect(state().photos[0].flag).toBe(race === "newer-mark" ? -1 : 0);
    expect(state().photos[0].rev).toBe(race === "newer-mark" ? 2 : 1);
    expect(state().folder).toBe(race === "newer-mark" ? "/m" : "/other");
  });

  it("rereadPhotos merges only the listed photos that keep holds for", async () => {
    applySession(session("/m", ["a", "b"]));
    vi.spyOn(bridge, "getSession").mockResolvedValue(
      held("/m", photo("a", { rating: 2 }), photo("b", { rating: 5 })),
    );
    await rereadPhotos(["a", "b"], (id) => id === "b");
    expect(state().photos.map((p) => p.rating)).toEqual([0, 5]);
  });
});

describe("mergePhotos", () => {
  it("replaces by id, ignores unknown ids and keeps the identity of the others", () => {
    applySession(session("/m", ["a", "b"]));
    const b = state().photos[1];
    mergePhotos([photo("a", { flag: 1 }), photo("zzz")]);
    expect(state().photos.map((p) => p.id)).toEqual(["a", "b"]);
    expect(state().photos[0].flag).toBe(1);
    expect(state().photos[1]).toBe(b);
  });

  it("schedules one collection refresh 400 ms after the last change", () => {
    vi.useFakeTimers();
    const hook = vi.fn();
    // the hook slot is set through the shell's setter
    return import("../src/store/appStore").then(({ setCollectionsChangedHook }) => {
      setCollectionsChangedHook(hook);
      applySession(session("/m", ["a"], "c1"));
      mergePhotos([photo("a", { flag: 1 })]);
      vi.advanceTimersByTime(300);
      mergePhotos([photo("a", { flag: -1 })]);
      vi.advanceTimersByTime(399);
      expect(hook).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(hook).toHaveBeenCalledTimes(1);
    });
  });
});

describe("notices", () => {
  it("a later notice lasts its own 5200 ms", () => {
    vi.useFakeTimers();
    showToast("first");
    vi.advanceTimersByTime(3000);
    showToast("second", "success");
    vi.advanceTimersByTime(2500);
    expect(state().toast?.text).toBe("second");
    vi.advanceTimersByTime(2700);
    expect(state().toast).toBeNull();
  });
});

describe("remembered preferences", () => {
  it.each<[Record<string, unknown>, Record<string, unknown>]>([
    [{ selectionStars: 9 }, { selectionStars: 5 }],
    [{ selectionStars: 2.6 }, { selectionStars: 3 }],
    [{ qualityThreshold: 0.9 }, { qualityThreshold: 0.72 }],
    [{ blurThreshold: 0.05 }, { blurThreshold: 0.12 }],
    [{ eyesClosedThreshold: 0.9 }, { eyesClosedThreshold: 0.44 }],
    [{ engineMode: "appleNeuralEngine" }, { engineMode: "basic" }],
    [{ engineMode: "localVisionModel" }, { engineMode: "localVisionModel" }],
    [{ engineMode: "other" }, { engineMode: "basic" }],
    [{ markMode: "star" }, { markMode: "star" }],
    [
      {
        groupDuplicates: true,
        blurThreshold: 0.24,
        eyesClosedThreshold: 0.3,
        duplicateSensitivity: 0.4,
      },
      { blurThreshold: 0.26, eyesClosedThreshold: 0.314, duplicateSensitivity: 0.5 },
    ],
    [
      {
        groupDuplicates: false,
        blurThreshold: 0.24,
        eyesClosedThreshold: 0.3,
        duplicateSensitivity: 0.4,
      },
      { blurThreshold: 0.24, eyesClosedThreshold: 0.3, duplicateSensitivity: 0.4 },
    ],
  ])("%j reads as %j", (stored, expected) => {
    localStorage.setItem(PREFS_KEY, JSON.stringify(stored));
    loadSelectionPrefs();
    expect(state().cullOptions).toMatchObject(expected);
  });

  it("reads the other fields and never writes back", () => {
    localStorage.setItem(
      PREFS_KEY,
      JSON.stringify({
        dngXmpMode: "sidecar",
        trainSampleMode: "all",
        visionAssist: "yes",
        aiCropMode: "ruleOfThirds",
      }),
    );
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    loadSelectionPrefs();
    expect(state()).toMatchObject({
      dngXmpMode: "sidecar",
      trainSampleMode: "all",
      visionAssist: true,
      aiCropMode: "ruleOfThirds",
    });
    expect(setItem).not.toHaveBeenCalled();
  });

  it("ignores text that is not JSON", () => {
    localStorage.setItem(PREFS_KEY, "{not json");
    loadSelectionPrefs();
    expect(state().cullOptions).toEqual(defaultCullOptions());
  });
});

describe("preset matching", () => {
  it("matches within the tolerances and ignores quality for the basic engine", () => {
    const o = {
      ...defaultCullOptions(),
      blurThreshold: 0.225,
      eyesClosedThreshold: 0.304,
      duplicateSensitivity: 0.155,
      qualityThreshold: 0.7,
    };
    expect(matchSelectionPreset(o)?.id).toBe("advanced");
    expect(matchSelectionPreset({ ...o, engineMode: "localVisionModel" })).toBeNull();
    expect(
      matchSelectionPreset({ ...o, engineMode: "localVisionModel", qualityThreshold: 0.26 })?.id,
    ).toBe("advanced");
    expect(matchSelectionPreset({ ...o, groupDuplicates: false })).toBeNull();
    expect(matchSelectionPreset({ ...o, blurThreshold: 0.228 })).toBeNull();
  });
});

describe("profile training", () => {
  it("refuses a second training and words the success notice", async () => {
    const d = deferred<Awaited<ReturnType<typeof bridge.trainProfileFromCurrentShoot>>>();
    const spy = vi.spyOn(bridge, "trainProfileFromCurrentShoot").mockReturnValue(d.promise);
    const run = startProfileTraining({ kind: "currentShoot", profileId: "me", profileName: "Me" });
    expect(state().trainingJob?.label).toBe('Preparing background training for "Me"…');
    await startProfileTraining({ kind: "currentShoot", profileId: "me", profileName: "Me" });
    expect(spy).toHaveBeenCalledTimes(1);
    expect(state().toast?.text).toBe(
      "Profile training is already running in the background. Pause or wait for it to finish first.",
    );
    d.resolve({
      profileId: "me",
      profileName: "Me",
      added: 1234,
      updated: 2,
      totalSamples: 5000,
      skipped: 3,
      stageLabel: "",
      canceledEarly: false,
      reusedSaved: 12,
      smartPreviewsUsed: 0,
    });
    await run;
    expect(state().toast?.text).toBe(
      `Trained "Me" (+${(1234).toLocaleString()} new, 2 updated · 12 resumed, 3 skipped · ${(5000).toLocaleString()} total edits).`,
    );
    expect(state().trainingJob).toBeNull();
  });

  it("sends null for an absent sample limit", async () => {
    const spy = vi.spyOn(bridge, "trainProfile").mockResolvedValue({
      profileId: "me",
      profileName: "Me",
      added: 1,
      updated: 0,
      totalSamples: 1,
      skipped: 0,
      stageLabel: "",
      canceledEarly: true,
    });
    await startProfileTraining({
      kind: "folder",
      profileId: "me",
      profileName: "Me",
      folder: "/f",
    });
    expect(spy).toHaveBeenCalledWith("me", "/f", null);
    expect(state().toast).toMatchObject({
      tone: "info",
      text: 'Training paused — saved +1 edits to "Me" (1 total). Run Train again anytime to resume.',
    });
  });
});

describe("utilities", () => {
  it.each([
    ["/shoot/Beach_Engagement--Final/", "Beach_Engagement--Final"],
    ["C:\\Photos\\Wedding\\", "Wedding"],
    ["/", "/"],
    ["", ""],
  ])("folderLeafName(%j) is %j", (path, leaf) => expect(folderLeafName(path)).toBe(leaf));
});
