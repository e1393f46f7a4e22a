import { describe, expect, it } from "vitest";
import { neutralEdits } from "../src/lib/demo";
import type { CullOptions, PhotoEntry } from "../src/lib/types";
import { initialState, type AppState, type Session } from "../src/store/appStore";
import { shortcutAction, STAR_MODE_PICK_REFUSAL } from "../src/shell/AppEffects";
import { statusDotColor } from "../src/shell/AppFrame";
import { lastOpenedLabel, matchesSearch, shootDateLabel } from "../src/pages/LibraryPage";
import { collectionNameFromFolder, parseTags, toggleTag } from "../src/components/CollectionDialog";
import {
  appliedFileCount,
  cullFinishedText,
  cullRunningText,
  eyesPercent,
  eyesThreshold,
  qualityPercent,
  qualityThreshold,
} from "../src/pages/cull/cullText";
import { deliverSet, effectiveChoice, longEdgeFor, pollSeconds } from "../src/pages/DeliverPage";
import { fromCurrentShootTitle, maxSamplesFor } from "../src/pages/ProfilesPage";
import { cropTooltip, gridLayout, verdictBadge } from "../src/components/CullGrid";
import {
  dragPreviewEdge,
  exposureText,
  filmstripScrollTarget,
  scoreOutOfTen,
} from "../src/components/PhotoViewer";
import {
  adjustmentsSavedTexts,
  editorNameFromPath,
  normaliseEditorPath,
  savedWhereText,
  skippedPhotosText,
} from "../src/dialogs/EditDialogs";
import { visionUnavailableText } from "../src/dialogs/HelpDialogs";
import { revealFailedText, savedPlaceText } from "../src/store/text";

const p = (id: string, extra: Partial<PhotoEntry> = {}) =>
  ({
    id,
    filename: `${id}.jpg`,
    flag: 0,
    rating: 0,
    edited: false,
    cull: null,
    edits: neutralEdits(),
    ...extra,
  }) as PhotoEntry;

describe("keyboard shortcuts", () => {
  type ShortcutState = AppState & Pick<Session, "photos">;
  const state = (extra: Partial<ShortcutState> = {}): ShortcutState => ({
    ...initialState(),
    photos: [p("a"), p("b", { flag: -1 }), p("c"), p("d")],
    activePhotoId: "c",
    selectedIds: ["a", "c"],
    ...extra,
  });
  const key = (k: string, mods: Partial<KeyboardEvent> = {}) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    altKey: false,
    ...mods,
  });

  it.each<[string, ReturnType<typeof key>, unknown]>([
    ["/cull", key("p"), { kind: "flag", ids: ["a", "c"], value: 1 }],
    ["/cull", key("X", { shiftKey: true }), { kind: "flag", ids: ["a", "c"], value: -1 }],
    ["/cull", key("u"), { kind: "flag", ids: ["a", "c"], value: 0 }],
    ["/cull", key("0"), { kind: "rating", ids: ["a", "c"], value: 0 }],
    ["/cull", key("5"), { kind: "rating", ids: ["a", "c"], value: 5 }],
    ["/cull", key("6"), null],
    ["/cull", key("%", { shiftKey: true }), null],
    ["/cull", key("\\"), { kind: "before" }],
    ["/cull", key("ArrowRight"), { kind: "move", id: "d" }],
    ["/cull", key("ArrowLeft"), { kind: "move", id: "b" }],
    ["/cull", key("z", { ctrlKey: true }), null],
    ["/cull", key("e", { metaKey: true }), { kind: "edit-in" }],
    ["/cull", key("e", { ctrlKey: true, shiftKey: true }), null],
    ["/edit", key("z", { ctrlKey: true }), { kind: "undo" }],
    ["/edit", key("Z", { ctrlKey: true, shiftKey: true }), { kind: "redo" }],
    ["/edit", key("z", { metaKey: true, altKey: true }), { kind: "undo" }],
    ["/edit", key("p", { altKey: true }), null],
    ["/deliver", key("p"), null],
    ["/", key("ArrowRight"), null],
  ])("%s %j", (path, event, expected) => {
    expect(shortcutAction(state(), path, event)).toEqual(expected);
  });

  it("refuses P in Star Rating mode, which shows no pick flags, and says why", () => {
    const s = state({ cullOptions: { ...initialState().cullOptions, markMode: "star" } });
    expect(shortcutAction(s, "/cull", key("p"))).toEqual({
      kind: "refused",
      message: STAR_MODE_PICK_REFUSAL,
    });
    expect(shortcutAction(s, "/cull", key("3"))).toEqual({
      kind: "rating",
      ids: ["a", "c"],
      value: 3,
    });
  });

  it("acts on the current photo when the selection is hidden by the filter", () => {
    const s = state({ cullFilter: "rejected", selectedIds: ["a"], activePhotoId: "a" });
    expect(shortcutAction(s, "/cull", key("p"))).toEqual({ kind: "flag", ids: ["b"], value: 1 });
  });

  it("does not wrap at the ends and ignores an empty visible list", () => {
    expect(shortcutAction(state({ activePhotoId: "d" }), "/cull", key("ArrowRight"))).toBeNull();
    expect(shortcutAction(state({ photos: [] }), "/cull", key("p"))).toBeNull();
  });

  it("on the edit page walks all photos when picked-only finds no candidate", () => {
    const s = state({
      photos: [p("a"), p("b")],
      activePhotoId: "a",
      selectedIds: ["a"],
      editOnlyPicked: true,
    });
    expect(shortcutAction(s, "/edit", key("ArrowRight"))).toEqual({ kind: "move", id: "b" });
  });
});

describe("library labels and search", () => {
  it.each<[string | null, string | null]>([
    ["2026-10-04", "Oct 4, 2026"],
    ["  2026-01-31 ", "Jan 31, 2026"],
    ["2026-13-01", "2026-13-01"],
    ["Sept 4", "Sept 4"],
    ["   ", null],
    [null, null],
  ])("shoot date %j reads %j", (stored, label) => expect(shootDateLabel(stored)).toBe(label));

  const now = 2_000_000_000;
  it.each<[number | null, string | null]>([
    [now - 90, "1m ago"],
    [now - 30, "Just now"],
    [now + 500, "Just now"],
    [now - 7200, "2h ago"],
    [now - 86400 * 3, "3d ago"],
    [now - 86400 * 14, "2w ago"],
    [0, null],
    [null, null],
  ])("last opened %j reads %j", (at, label) => expect(lastOpenedLabel(at, now)).toBe(label));

  it("searches trimmed and case-blind over name, folder, notes, date and tags", () => {
    const c = {
      name: "Harbor",
      folderPath: "/p/h",
      notes: "Sunny BEACH day",
      shootDate: "2026-10-04",
      tags: ["beach"],
    } as never;
    expect(matchesSearch(c, "  Beach ")).toBe(true);
    expect(matchesSearch(c, "oct")).toBe(false);
    expect(matchesSearch(c, "2026-10")).toBe(true);
    expect(matchesSearch(c, "")).toBe(true);
  });

  it("colours the status dot amber for an offline folder whatever the status", () => {
    expect(statusDotColor({ folderOnline: false, status: "delivered" })).toBe(
      "oklch(82.8% 0.189 84.429)",
    );
    expect(statusDotColor({ folderOnline: true, status: "weird" })).toBe(
      "oklch(55.4% 0.046 257.417)",
    );
  });
});

describe("collection dialog helpers", () => {
  it.each([
    ["/shoots/Beach_Engagement--Final", "Beach Engagement Final"],
    ["/shoots/Beach_Engagement--Final/", "Beach Engagement Final"],
    ["", ""],
  ])("name from %j is %j", (path, name) => expect(collectionNameFromFolder(path)).toBe(name));

  it("parses tags, keeping the first spelling, and toggles suggestions case-blind", () => {
    expect(parseTags("wedding,  Wedding , ,Beach")).toEqual(["wedding", "Beach"]);
    expect(toggleTag("wedding, Beach", "Wedding")).toBe("Beach");
    expect(toggleTag("Beach", "Family")).toBe("Beach, Family");
  });
});

describe("cull page rules", () => {
  it("words the finished notice with singulars and optional parts", () => {
    const summary = {
      keep: 1,
      romanticKept: 0,
      blurry: 0,
      closedEyes: 0,
      lowQuality: 0,
      duplicates: 1,
      vlmRescuedEyes: 0,
    } as never;
    expect(cullFinishedText({ summary, savedMetadata: 0 })).toBe(
      "AI Cull finished: 1 keeper (0 romantic kept), 0 blurry, 0 closed eyes, 1 duplicate.",
    );
    const more = {
      keep: 5,
      romanticKept: 1,
      blurry: 2,
      closedEyes: 1,
      lowQuality: 3,
      duplicates: 0,
      vlmRescuedEyes: 1,
    } as never;
    expect(cullFinishedText({ summary: more, savedMetadata: 1 })).toBe(
      "AI Cull finished: 6 keepers (1 romantic kept), 2 blurry, 1 closed eyes (1 false blink rescued), 3 low quality, 0 duplicates. Saved automatically to 1 file.",
    );
  });

  it("counts as applied the files Apply wrote, not every marked photo", () => {
    const verdict = (status: string) => ({ status }) as PhotoEntry["cull"];
    const before = [
      p("new-pick", { cull: verdict("keep") }),
      p("star-removed", { cull: verdict("blurry"), rating: 3, xmpSynced: true }),
      p("unsaved", { cull: verdict("keep"), flag: 1, xmpSynced: false }),
      p("already-saved", { cull: verdict("keep"), flag: 1, xmpSynced: true }),
      p("kodak-to-review", { cull: verdict("review") }),
      p("failed", { cull: verdict("keep") }),
      p("never-culled", { flag: 1, xmpSynced: true }),
    ];
    const reply = [
      p("new-pick", { cull: verdict("keep"), flag: 1, xmpSynced: true }),
      p("star-removed", { cull: verdict("blurry"), rating: 0, xmpSynced: true }),
      p("unsaved", { cull: verdict("keep"), flag: 1, xmpSynced: true }),
      p("already-saved", { cull: verdict("keep"), flag: 1, xmpSynced: true }),
      p("kodak-to-review", { cull: verdict("review"), xmpSynced: true }),
      p("failed", { cull: verdict("keep"), flag: 1, xmpSynced: false }),
      p("never-culled", { flag: 1, xmpSynced: true }),
    ];
    expect(appliedFileCount(before, reply)).toBe(3);
  });

  it.each([
    [0, 0],
    [0.3, 50],
    [0.314, 55],
    [0.44, 100],
    [0.05, 1],
  ])("eyes-closed threshold %s shows %s%%", (t, pct) => expect(eyesPercent(t)).toBe(pct));

  it.each([
    [0, 0],
    [5, 0.174],
    [100, 0.44],
  ])("eyes-closed position %s gives %s", (pos, t) => expect(eyesThreshold(pos)).toBe(t));

  it("maps the visual quality slider", () => {
    expect(qualityPercent(0.36)).toBe(50);
    expect(qualityPercent(0.25)).toBe(35);
    expect(qualityPercent(0.005)).toBe(0);
    expect(qualityThreshold(50)).toBe(0.36);
    expect(qualityThreshold(0)).toBe(0);
  });
});

describe("grid and viewer rules", () => {
  it.each([
    [300, { columns: 2, cardWidth: 132 }],
    [1000, { columns: 4, cardWidth: 235 }],
    [24, { columns: 4, cardWidth: 220 }],
  ])("inner width %s lays out %j", (w, layout) =>
    expect(gridLayout(w, { columns: 4, cardWidth: 220 })).toEqual(layout),
  );

  it.each([
    [0, 1],
    [0.5, 6],
    [0.72, 7],
    [1, 10],
  ])("score %s reads %s/10", (s, n) => expect(scoreOutOfTen(s)).toBe(n));
  it.each([
    [1000, 500],
    [1130, 600],
    [600, 400],
    [2400, 900],
    [5000, 900],
  ])("a drag in a view of %s device pixels renders frames of %s", (side, edge) =>
    expect(dragPreviewEdge(side)).toBe(edge),
  );

  it("labels verdicts and crops", () => {
    expect(verdictBadge("keep", null)?.label).toBe("Sharp");
    expect(verdictBadge("keep", 0.72)?.label).toBe("Sharp · 7/10");
    expect(verdictBadge("lowQuality", 0)?.label).toBe("Low Quality · 1/10");
    expect(cropTooltip(-1.4)).toBe("Cropped & straightened (-1.4°)");
    expect(cropTooltip(2)).toBe("Cropped & straightened (+2.0°)");
    expect(cropTooltip(0)).toBe("Cropped");
  });

  it("joins only the exposure facts present", () => {
    expect(exposureText(p("a", { iso: 199.6, aperture: 2.8, shutter: "1/250" } as never))).toBe(
      "ISO 200 · f/2.8 · 1/250",
    );
    expect(exposureText(p("a", { iso: 0, aperture: 0, shutter: "" } as never))).toBe("");
  });

  it("scrolls the filmstrip by the least distance and stays within the track", () => {
    expect(filmstripScrollTarget(10, 0, 500, 2320)).toBe(10 * 116 + 108 - 500);
    expect(filmstripScrollTarget(2, 464, 500, 2320)).toBe(232);
    expect(filmstripScrollTarget(5, 464, 500, 2320)).toBe(464);
    expect(filmstripScrollTarget(19, 0, 500, 2320)).toBe(1812);
    expect(filmstripScrollTarget(19, 0, 500, 1900)).toBe(1400);
  });
});

describe("deliver page rules", () => {
  const photos = [p("a", { flag: 1 }), p("b", { rating: 2, flag: -1 }), p("c", { edited: true })];
  it.each<[string, PhotoEntry[], string]>([
    ["picked", photos, "picked"],
    ["picked", [p("x", { edited: true })], "edited"],
    ["edited", [p("x", { flag: 1 })], "picked"],
    // Stars alone are no pick: the same photos as the cull page's "Picked".
    ["picked", [p("x", { rating: 4 })], "all"],
    ["edited", [p("x")], "all"],
    ["all", photos, "all"],
  ])("choice %s falls back to %s", (choice, list, expected) => {
    expect(effectiveChoice(choice as never, list)).toBe(expected);
  });

  it("delivers as picked the photos the cull page counts as picked, in either mark mode", () => {
    const rated = [...photos, p("d", { rating: 4 }), p("e", { rating: 5, flag: 1 })];
    expect(deliverSet("picked", rated).map((x) => x.id)).toEqual(["a", "e"]);
    const stars = { markMode: "star", selectionStars: 4 } as unknown as CullOptions;
    expect(deliverSet("picked", rated, stars).map((x) => x.id)).toEqual(["d", "e"]);
    expect(longEdgeFor("web2048")).toBe(2048);
    expect(longEdgeFor("full")).toBeNull();
    expect([pollSeconds(1), pollSeconds(2), pollSeconds(5)]).toEqual([3, 3, 5]);
  });
});

describe("profiles and edit dialogs", () => {
  it("words the current-shoot hint and the sample limit", () => {
    expect(fromCurrentShootTitle(0, "/x/Wedding")).toBe(
      "Open a shoot and edit at least one photo in the Edit tab first",
    );
    expect(fromCurrentShootTitle(3, "/x/Wedding")).toBe("Learn from 3 edited photos in Wedding");
    expect(fromCurrentShootTitle(1, null)).toBe("Learn from 1 edited photo in current shoot");
    expect(maxSamplesFor("smart")).toBe(3000);
    expect(maxSamplesFor("all")).toBeNull();
  });

  it("names editors and compares their paths by platform", () => {
    expect(editorNameFromPath("/usr/bin/gimp")).toBe("gimp");
    expect(editorNameFromPath("C:\\Program Files\\Affinity\\Photo.EXE")).toBe("Photo");
    expect(editorNameFromPath("/Applications/Photoshop.app/")).toBe("Photoshop");
    expect(normaliseEditorPath("C:/Apps/X.exe", true)).toBe("c:\\apps\\x.exe");
    expect(normaliseEditorPath("/usr/bin/Krita", false)).toBe("/usr/bin/Krita");
  });

  it.each([
    [{ embeddedDng: 2, sidecars: 1 }, "embed", " (2 embedded in .dng, 1 .xmp sidecar)"],
    [{}, "sidecar", " (.xmp sidecars)"],
    [{}, "embed", " (embedded in .dng or .xmp sidecars)"],
    [{ sidecars: 3 }, "embed", " (3 .xmp sidecars)"],
  ])("where text for %j in %s", (summary, mode, text) =>
    expect(savedWhereText(summary, mode)).toBe(text),
  );

  it("names each photo an Auto-Adjust run skipped, with why", () => {
    const skipped = (n: number) =>
      Array.from({ length: n }, (_, i) => ({ name: `P${i}.dng`, reason: `reason ${i}` }));
    expect(skippedPhotosText({})).toBe("");
    expect(skippedPhotosText({ skipped: 0, skippedPhotos: [] })).toBe("");
    expect(skippedPhotosText({ skippedPhotos: skipped(1) })).toBe(
      "Skipped 1 photo: P0.dng (reason 0)",
    );
    expect(skippedPhotosText({ skippedPhotos: skipped(5) })).toBe(
      "Skipped 5 photos: P0.dng (reason 0), P1.dng (reason 1), P2.dng (reason 2), P3.dng (reason 3), P4.dng (reason 4)",
    );
  });

  describe("the Auto-Adjust summary says what the reply says", () => {
    const unreadable =
      "the XMP sidecar IMG_7001.xmp cannot be read: not well-formed XMP (mismatched tag at line 12)";
    const failed = (name: string, saveError: string) =>
      p(name, { filename: name, isRaw: true, saveError });
    const summary = (savedMetadata: number, saveFailed: number, adjusted = 2) => ({
      profileName: "Natural & Clean",
      adjusted,
      savedMetadata,
      saveFailed,
      sidecars: savedMetadata,
      embeddedDng: 0,
    });

    it("says nothing was saved, and why, when no file was", () => {
      const t = adjustmentsSavedTexts(
        summary(0, 1, 1),
        [failed("IMG_7001.CR2", unreadable)],
        "embed",
      );
      expect(t.title).toBe("Adjustments Not Saved");
      expect(t.applied).toBe(
        "Applied Natural & Clean to 1 photo in this session; no file was saved.",
      );
      expect(t.failures).toEqual([`IMG_7001.CR2 (${unreadable})`]);
      expect(t.savedAny).toBe(false);
      expect(t.savedAll).toBe(false);
      // No file was saved, whatever the counts of the photos: no success is said.
      expect(adjustmentsSavedTexts(summary(0, 0, 3), [], "embed").title).toBe(
        "Adjustments Not Saved",
      );
    });

    it("counts the files saved and names every photo that was not, with its own reason", () => {
      const readOnly = "could not write IMG_7003.xmp: Permission denied";
      const t = adjustmentsSavedTexts(
        summary(1, 2, 3),
        [failed("IMG_7001.CR2", unreadable), failed("IMG_7003.CR2", readOnly)],
        "embed",
      );
      expect(t.title).toBe("Some Adjustments Not Saved");
      expect(t.applied).toBe(
        "Applied Natural & Clean to 3 photos and saved non-destructive metadata to 1 file (1 .xmp sidecar); 2 photos were not saved.",
      );
      expect(t.failures).toEqual([`IMG_7001.CR2 (${unreadable})`, `IMG_7003.CR2 (${readOnly})`]);
      // The reason is the reply's: an unreadable sidecar is not blamed on the drive.
      expect(t.failures.join(" ")).not.toMatch(/writable|locked|drive/);
      expect(t.savedAny && !t.savedAll).toBe(true);
    });

    it("says the adjustments were saved only when every file was", () => {
      const t = adjustmentsSavedTexts(summary(2, 0), [], "embed");
      expect(t.title).toBe("Adjustments Saved to Metadata");
      expect(t.applied).toBe(
        "Applied Natural & Clean to 2 photos and automatically saved non-destructive metadata to 2 files (2 .xmp sidecars).",
      );
      expect(t.failures).toEqual([]);
      // Failures the reply counts without naming a photo are still said.
      expect(adjustmentsSavedTexts(summary(1, 1), [], "embed").failures).toEqual([
        "1 more file could not be updated",
      ]);
    });
  });

  it.each([
    ["shot.dng", true, "embed", "Saved in the DNG file shot.dng"],
    ["shot.DNG", true, "sidecar", "Saved to the .xmp sidecar shot.xmp"],
    ["IMG_1.CR2", true, "embed", "Saved to the Lightroom .xmp sidecar IMG_1.xmp"],
    ["IMG_1.NEF", true, "sidecar", "Saved to the Lightroom .xmp sidecar IMG_1.xmp"],
    ...["photo.jpg", "photo.heic", "photo.png", "photo.avif", "photo.jxl"].map(
      (name) =>
        [
          name,
          false,
          "embed",
          `Saved to the .xmp sidecar ${name}.xmp (not read by Lightroom for this type)`,
        ] as const,
    ),
  ] as const)(
    "the grid says %s's marks are where they went (%s, %s)",
    (filename, isRaw, mode, text) =>
      expect(savedPlaceText(p(filename, { filename, isRaw }), mode)).toBe(text),
  );

  it("says which folder could not be shown, and why", () => {
    expect(
      revealFailedText(
        "/photos/Beach Wedding",
        "Could not open the file manager: gio failed (exit status 2)",
      ),
    ).toBe(
      "The folder could not be shown in the file manager: /photos/Beach Wedding (Could not open the file manager: gio failed (exit status 2))",
    );
  });

  it.each([
    ["Checking sharpness & eyes (3/44)…", "Analyzing Shoot…"],
    ["Starting local Qwen3-VL Vision model…", "Reviewing with Vision AI…"],
    ["Full Vision AI double-checking closed eyes (1/2)…", "Reviewing with Vision AI…"],
    ["Saving AI cull flags to metadata (0/41)…", "Saving AI Cull Marks…"],
    [null, "Analyzing Shoot…"],
  ])("the cull's run button names its step for %s", (label, text) =>
    expect(cullRunningText(label)).toBe(text),
  );

  it("says where the vision model cannot be set up what sets it up, with no top-bar button", () => {
    const text = visionUnavailableText(
      "The local vision model is not set up: the configured Vulkan build needs the Vulkan loader (libvulkan.so.1)",
    );
    expect(text).toMatch(/^The local vision model is not set up: the configured Vulkan build/);
    expect(text).toMatch(/local-vision\.json/);
    expect(text).toMatch(/CPU build serves/);
    expect(text).not.toMatch(/GPU build|Download Full AI Model|top bar/);
    expect(visionUnavailableText(null)).toMatch(/^The local vision model is not set up\. /);
  });
});
