import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as bridge from "../src/lib/bridge";
import { coverPaletteIndex, neutralEdits } from "../src/lib/demo";
import { queryClient } from "../src/lib/queries";
import type { PhotoEntry } from "../src/lib/types";

type Call = { name: string; args: Record<string, unknown> };

function installShell(
  reply: (name: string, args: Record<string, unknown>) => unknown = () => null,
  transport: "webkit" | "http" = "webkit",
) {
  const calls: Call[] = [];
  const base =
    transport === "http" ? "http://127.0.0.1:41234/pelquora-img" : "pelquora-img://localhost";
  window.__PELQUORA__ = {
    transport,
    version: 1,
    imageBase: base,
    invoke: (name, args = {}) => {
      calls.push({ name, args });
      try {
        return Promise.resolve(reply(name, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen: () => () => {},
    imageUrl: (route, id, query) =>
      `${base}/${route}/${encodeURIComponent(id)}${query ? `?${query}` : ""}`,
  };
  return calls;
}

const photo = {
  id: "ab/cd 01",
  rev: 7,
  edits: neutralEdits(),
  cull: null,
} as unknown as PhotoEntry;

beforeEach(() => {
  delete window.__PELQUORA__;
  bridge.resetDemoForTests();
});
afterEach(() => {
  delete window.__PELQUORA__;
  vi.restoreAllMocks();
});

describe("image URLs", () => {
  it.each([
    ["webkit", "pelquora-img://localhost"],
    ["http", "http://127.0.0.1:41234/pelquora-img"],
  ] as const)("on %s", (transport, base) => {
    installShell(undefined, transport);
    expect(bridge.thumbnailUrl(photo)).toBe(`${base}/thumb/ab%2Fcd%2001?rev=7&max=420`);
    expect(bridge.thumbnailUrl(photo, 440)).toBe(`${base}/thumb/ab%2Fcd%2001?rev=7&max=440`);
    expect(bridge.previewUrl(photo)).toBe(`${base}/preview/ab%2Fcd%2001?rev=7&before=0&max=1800`);
    expect(bridge.previewUrl(photo, true, 1200)).toBe(
      `${base}/preview/ab%2Fcd%2001?rev=7&before=1&max=1200`,
    );
    expect(bridge.collectionCoverUrl({ id: "col 1", hasCover: true, coverRev: 3 } as never)).toBe(
      `${base}/collection-cover/col%201?rev=3`,
    );
    expect(
      bridge.collectionCoverUrl({ id: "col 1", hasCover: false, coverRev: 3 } as never),
    ).toBeNull();
  });

  it("outside the application draws demo pictures and follows the edits", () => {
    const plain = bridge.previewUrl(photo);
    expect(plain.startsWith("data:image/svg+xml")).toBe(true);
    const brighter = bridge.previewUrl({ ...photo, edits: { ...photo.edits, exposure: 1 } });
    expect(brighter).not.toBe(plain);
    expect(bridge.previewUrl({ ...photo, edits: { ...photo.edits, exposure: 1 } }, true)).toBe(
      bridge.previewUrl(photo, true),
    );
    expect(bridge.collectionCoverUrl({ id: "x", hasCover: false } as never)).toBeNull();
  });

  it("picks a cover palette entry by the id hash", () => {
    // 7 * 31 + 'a'(97) = 314 -> 4
    expect(coverPaletteIndex("a")).toBe(4);
    for (const id of ["col-1", "col-2", "x".repeat(50)])
      expect(coverPaletteIndex(id)).toBeGreaterThanOrEqual(0);
  });
});

describe("command wrappers send fixed keys", () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    [
      "cull with an empty selection",
      () => bridge.runAiCull({ engineMode: "basic" } as never, []),
      "run_ai_cull",
      { options: { engineMode: "basic" }, photoIds: null, dngMode: null },
    ],
    [
      "cull with ids",
      () => bridge.runAiCull({} as never, ["a"], "sidecar"),
      "run_ai_cull",
      // Inside the application the native side follows its own setting: no mode is sent.
      { options: {}, photoIds: ["a"], dngMode: null },
    ],
    [
      "edits without persist",
      () => bridge.updatePhotoEdits("p", neutralEdits()),
      "update_photo_edits",
      { id: "p", edits: neutralEdits(), persist: true, dngMode: null },
    ],
    [
      "edits during a gesture",
      () => bridge.updatePhotoEdits("p", neutralEdits(), false, "embed"),
      "update_photo_edits",
      { id: "p", edits: neutralEdits(), persist: false, dngMode: null },
    ],
    [
      "flag",
      () => bridge.setPhotoFlag(["a", "b"], -1),
      "set_photo_flag",
      { ids: ["a", "b"], flag: -1, dngMode: null },
    ],
    [
      "apply cull flags defaults",
      () => bridge.applyCullFlags(true),
      "apply_cull_flags",
      { includeRomantic: true, markMode: "flag", selectionStars: 5, dngMode: null },
    ],
    [
      "export full size",
      () => bridge.exportJpegs(["a"], "/out", null, 92),
      "export_jpegs",
      { photoIds: ["a"], destDir: "/out", longEdge: null, quality: 92 },
    ],
    [
      "edit in",
      () => bridge.editInExternalEditor(["a"], null),
      "edit_in_external_editor",
      { photoIds: ["a"], editorPath: null, mode: "adjusted" },
    ],
    [
      "relocate",
      () => bridge.relocateCollection("c", "/n"),
      "relocate_collection",
      { id: "c", newFolderPath: "/n" },
    ],
    [
      "last tab",
      () => bridge.setCollectionLastTab("c", "deliver"),
      "set_collection_last_tab",
      { id: "c", tab: "deliver" },
    ],
    [
      "crop",
      () => bridge.runAiCrop(["a"], "ruleOfThirds"),
      "run_ai_crop",
      { photoIds: ["a"], cropMode: "ruleOfThirds", dngMode: null },
    ],
    [
      "train lightroom",
      () => bridge.trainProfileFromLightroom("p", "/c.lrcat", null),
      "train_profile_from_lightroom",
      { profileId: "p", catalogPath: "/c.lrcat", maxSamples: null },
    ],
  ])("%s", async (_name, run, command, args) => {
    const calls = installShell();
    await run();
    expect(calls).toEqual([{ name: command, args }]);
  });

  it("hands the native error text on unchanged", async () => {
    installShell(() => {
      throw "Another background task is already running. Wait for it to finish or cancel it before starting AI Culling.";
    });
    await expect(bridge.runAiCull({} as never)).rejects.toBe(
      "Another background task is already running. Wait for it to finish or cancel it before starting AI Culling.",
    );
  });
});

// Every command is native: an answer, even "unknown command NAME", passes unchanged, and the
// next call asks again.
describe("error answers", () => {
  it("pass unchanged and are asked again", async () => {
    const calls = installShell((name) => {
      throw name === "export_jpegs"
        ? "unknown command export_jpegs"
        : "AI Cull failed: no folder is open";
    });
    for (let i = 0; i < 2; i += 1) {
      await expect(bridge.exportJpegs([], "/o", null, 90)).rejects.toBe(
        "unknown command export_jpegs",
      );
    }
    await expect(bridge.runAiCull({} as never)).rejects.toBe("AI Cull failed: no folder is open");
    expect(calls.map((c) => c.name)).toEqual(["export_jpegs", "export_jpegs", "run_ai_cull"]);
  });

  it("a failed query is tried once more", () => {
    const retry = queryClient.getDefaultOptions().queries?.retry as (
      failures: number,
      error: unknown,
    ) => boolean;
    expect(retry(0, "Could not list collections: busy")).toBe(true);
    expect(retry(1, "Could not list collections: busy")).toBe(false);
  });
});

describe("dialogs", () => {
  it.each<[unknown, string[] | null]>([
    ["/one.dng", ["/one.dng"]],
    [
      ["/a.dng", 3, "/b.cr3"],
      ["/a.dng", "/b.cr3"],
    ],
    [[], null],
    [null, null],
    ["", null],
  ])("photo files answer %j gives %j", (answer, expected) => {
    expect(bridge.photoFilesAnswer(answer)).toEqual(expected);
  });

  it("sends the folder dialog options and takes only text answers", async () => {
    const calls = installShell((name) => (name === "plugin:dialog|open" ? 42 : null));
    expect(await bridge.chooseFolder("Pick")).toBeNull();
    expect(calls[0]).toEqual({
      name: "plugin:dialog|open",
      args: { options: { title: "Pick", directory: true, multiple: false } },
    });
  });

  it("has no executable filter for external editors on Linux", async () => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue("Linux x86_64");
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (X11; Linux x86_64)");
    const calls = installShell(() => "/usr/bin/gimp");
    expect(await bridge.chooseExternalEditor()).toBe("/usr/bin/gimp");
    expect(calls[0].args).toEqual({
      options: { title: "Choose an External Photo Editor", multiple: false },
    });
    expect(bridge.shortcutPrefix()).toBe("Ctrl+");
  });

  it("asks for a typed path in the loopback mode, where native dialogs do not exist", async () => {
    const calls = installShell(() => {
      throw "dialogs are not available in the loopback mode";
    }, "http");
    const prompt = vi.spyOn(window, "prompt").mockReturnValue("  /shoot/folder  ");
    expect(await bridge.chooseFolder("Choose a Shoot Folder")).toBe("/shoot/folder");
    prompt.mockReturnValue("/a.jpg\n /b.jpg \n");
    expect(await bridge.choosePhotoFiles()).toEqual(["/a.jpg", "/b.jpg"]);
    prompt.mockReturnValue(null);
    expect(await bridge.chooseLightroomCatalog()).toBeNull();
    // The page's own prompt is the dialog there: the server is never asked for one.
    expect(calls.map((c) => c.name)).toEqual([]);
  });

  it("a dialog the window refuses counts as cancelled, and a refused address opens nothing", async () => {
    installShell((name) => {
      throw `Command ${name} not allowed by ACL`;
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await bridge.chooseFolder("Pick")).toBeNull();
    await expect(bridge.openExternalUrl("file:///etc/passwd")).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledTimes(2);
  });

  it("outside the application answers with demo paths, and the profile picker with null", async () => {
    expect(await bridge.chooseFolder("x")).toMatch(/^\//);
    expect(await bridge.chooseProfileFile()).toBeNull();
    expect(await bridge.choosePhotoFiles()).toHaveLength(1);
  });
});

describe("demo library", () => {
  it("opens folders, finds collections by folder and refuses unknown or offline ones", async () => {
    expect(await bridge.getSession()).toMatchObject({ folder: null, photos: [] });
    const list = await bridge.listCollections();
    expect(list).toHaveLength(3);
    const offline = list.find((c) => !c.folderOnline)!;
    await expect(bridge.openCollection(offline.id)).rejects.toThrow(
      `Folder is offline: ${offline.folderPath}`,
    );
    await expect(bridge.openCollection("nope")).rejects.toThrow("Collection not found.");
    expect(String(await bridge.openCollection("nope").catch((e) => e))).toBe(
      "Error: Collection not found.",
    );
    const online = list.find((c) => c.folderOnline)!;
    expect((await bridge.findCollectionByFolder(`${online.folderPath}/`))?.id).toBe(online.id);
    const opened = await bridge.openFolder("/tmp/shoot");
    expect(opened.photos).toHaveLength(10);
    expect(opened.recentFolders[0]).toBe("/tmp/shoot");
    expect(opened.photos.slice(0, 3).every((p) => p.rating === 5)).toBe(true);
  });

  it("edits raise rev, and reset keeps the own as-shot white balance", async () => {
    const { photos } = await bridge.openFolder("/tmp/shoot");
    const p = photos[1];
    const updated = await bridge.updatePhotoEdits(p.id, { ...p.edits, exposure: 1 }, false);
    expect(updated).toMatchObject({ rev: p.rev + 1, edited: true, xmpSynced: false });
    const [reset] = await bridge.resetPhotoEdits([p.id]);
    expect(reset.edits.temperature).toBe(p.edits.asShotTemperature);
    expect(reset.edited).toBe(false);
  });

  it("culls by position and marks keepers when auto-apply is on", async () => {
    await bridge.openFolder("/tmp/shoot");
    const reply = await bridge.runAiCull({
      engineMode: "basic",
      qualityThreshold: 0.36,
      allowRomanticClosedEyes: true,
      blurThreshold: 0.26,
      eyesClosedThreshold: 0.314,
      groupDuplicates: true,
      duplicateSensitivity: 0.5,
      autoApplyFlags: true,
      markMode: "star",
      selectionStars: 3,
    });
    expect(reply.summary).toMatchObject({
      romanticKept: 1,
      blurry: 1,
      closedEyes: 1,
      duplicates: 1,
      lowQuality: 0,
    });
    const keepers = reply.photos.filter(
      (p) => p.cull?.status === "keep" || p.cull?.status === "romanticClosedEyes",
    );
    expect(keepers.every((p) => p.rating === 3)).toBe(true);
    expect(
      reply.photos.filter((p) => p.cull?.status === "blurry").every((p) => p.rating === 0),
    ).toBe(true);
    expect(reply.folderRunHistory?.lastCullAt).toBeGreaterThan(0);
  });

  it("creates profiles with a slug id and keeps one active after a deletion", async () => {
    const created = await bridge.createProfile("My Wedding Look!");
    expect(created[0]).toMatchObject({ id: "my-wedding-look-", isActive: true, isTrained: false });
    const after = await bridge.deleteProfile("my-wedding-look-");
    expect(after.filter((p) => p.isActive)).toHaveLength(1);
  });

  it("rejects the device sign-in outside the application", async () => {
    await expect(bridge.pelquoraStartSignIn()).rejects.toBeTruthy();
  });
});
