// The store's rules for the shared texts.
import { describe, expect, it } from "vitest";
import { folderLeafName, notSavedText } from "../../src/store/appStore";
import { photo } from "./fixtures";

describe("utilities", () => {
  it.each([
    ["/shoot/Beach_Engagement--Final/", "Beach_Engagement--Final"],
    ["C:\\Photos\\Wedding\\", "Wedding"],
    ["/", "/"],
    ["", ""],
  ])("folderLeafName(%j) is %j", (path, leaf) => expect(folderLeafName(path)).toBe(leaf));
});

describe("the notice of photos not saved", () => {
  const saved = (id: string) => photo(id, { filename: `${id}.jpg`, xmpSynced: true });
  const failed = (id: string) =>
    photo(id, { filename: `${id}.CR2`, saveError: `the XMP sidecar ${id}.xmp cannot be read` });
  it.each([
    [[saved("a"), saved("b")], null],
    [[failed("a")], "Not saved: a.CR2 (the XMP sidecar a.xmp cannot be read)"],
    [
      [failed("a"), saved("b")],
      "1 of 2 photos saved; not saved: a.CR2 (the XMP sidecar a.xmp cannot be read)",
    ],
    [
      [failed("a"), failed("b"), failed("c"), failed("d"), saved("e")],
      "1 of 5 photos saved; not saved: a.CR2 (the XMP sidecar a.xmp cannot be read), " +
        "b.CR2 (the XMP sidecar b.xmp cannot be read), c.CR2 (the XMP sidecar c.xmp cannot be read), and 1 more",
    ],
  ])("names the photos not saved with why", (photos, text) =>
    expect(notSavedText(photos)).toBe(text),
  );
});
