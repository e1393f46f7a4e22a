// The store's rules for the session in the query cache: applying replies, the order of openings,
// the remembered step, marks and merges.
import { describe, expect, it, vi } from "vitest";
import * as bridge from "../../src/lib/bridge";
import { neutralEdits } from "../../src/lib/demo";
import { queryClient } from "../../src/lib/queries";
import type { PhotoEntry, SessionReply } from "../../src/lib/types";
import {
  appStore,
  applySession,
  isFolderSwitchError,
  loadStartupSession,
  markPhotos,
  mergePhotos,
  newerPhotos,
  openedNotice,
  openCollection,
  openQuickEditFolder,
  recordLastTab,
  rereadPhotos,
  writeSession,
  routeForTab,
  selectPhoto,
  setBeforeFolderSwitchHook,
  type Session,
} from "../../src/store/appStore";
import { deferred, photo, session, state } from "./fixtures";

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

  it("names the files a scan left out, and why", () => {
    const reply = session("/shoots/Beach", ["p0"]);
    reply.skippedFiles = ["a.gif", "b.mov", "c.txt", "d.psd"].map((name) => ({
      name,
      reason: `.${name.split(".")[1]} is not a photo type Pelquora Editor opens`,
    }));
    expect(openedNotice("quick", reply)).toEqual([
      "Quick Edit: loaded 1 photo from Beach. Skipped 4 files: a.gif (.gif is not a photo type " +
        "Pelquora Editor opens), b.mov (.mov is not a photo type Pelquora Editor opens), c.txt " +
        "(.txt is not a photo type Pelquora Editor opens), and 1 more",
      "success",
    ]);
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

describe("newerPhotos", () => {
  it("leaves out an event's photo the page merged a later reply of, and photos it does not hold", () => {
    applySession(session("/n", ["a", "b"]));
    // The reply to a later change of "a" (rev 7) came before the watch's event for it (rev 5).
    mergePhotos([photo("a", { rev: 7, flag: 1 })]);
    const event = [
      photo("a", { rev: 5, flag: 0 }),
      photo("b", { rev: 6, rating: 4 }),
      photo("zzz", { rev: 9 }),
    ];
    const newer = newerPhotos(event);
    expect(newer.map((p) => p.id)).toEqual(["b"]);
    mergePhotos(newer);
    expect(state().photos[0].flag).toBe(1);
    expect(state().photos[1].rating).toBe(4);
    // The same revision again is no newer.
    expect(newerPhotos([photo("b", { rev: 6 })])).toEqual([]);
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
    return import("../../src/store/appStore").then(({ setCollectionsChangedHook }) => {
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

describe("the session in the query cache", () => {
  it('holds the applied session under "session" with no one reading it, however long', () => {
    vi.useFakeTimers();
    applySession(session("/a", ["p1", "p2"], "c1"));
    vi.advanceTimersByTime(24 * 60 * 60 * 1000);
    const held = queryClient.getQueryData<Session>(["session"]);
    expect(held?.folder).toBe("/a");
    expect(held?.activeCollection?.id).toBe("c1");
    expect(state().photos.map((p) => p.id)).toEqual(["p1", "p2"]);
    expect(state().activePhotoId).toBe("p1");
  });

  it("keeps the photos a merge was given, and a merge of no listed photo changes nothing", () => {
    applySession(session("/a", ["p1", "p2"]));
    const before = queryClient.getQueryData<Session>(["session"]);
    mergePhotos([photo("elsewhere")]);
    expect(queryClient.getQueryData<Session>(["session"])).toBe(before);
    const fresh = photo("p2", { rating: 4 });
    mergePhotos([fresh]);
    expect(state().photos[1]).toBe(fresh);
    expect(state().photos[0]).toBe(before?.photos[0]);
  });
});
