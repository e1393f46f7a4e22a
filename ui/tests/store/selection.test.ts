// The store's rules for the active photo, the selection and the filters.
import { beforeEach, describe, expect, it } from "vitest";
import type { PhotoEntry } from "../../src/lib/types";
import {
  appStore,
  applySession,
  defaultCullOptions,
  filterPhotos,
  isEditCandidate,
  isSelectedPhoto,
  photosForRoute,
  writeSession,
  selectionLabel,
  selectPhoto,
  setCullFilter,
  setEditOnlyPicked,
  type CullFilter,
} from "../../src/store/appStore";
import { photo, session, state } from "./fixtures";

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
