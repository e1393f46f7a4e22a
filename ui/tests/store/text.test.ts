// The store's rules for the shared texts.
import { describe, expect, it } from "vitest";
import { folderLeafName } from "../../src/store/appStore";
import "./fixtures";

describe("utilities", () => {
  it.each([
    ["/shoot/Beach_Engagement--Final/", "Beach_Engagement--Final"],
    ["C:\\Photos\\Wedding\\", "Wedding"],
    ["/", "/"],
    ["", ""],
  ])("folderLeafName(%j) is %j", (path, leaf) => expect(folderLeafName(path)).toBe(leaf));
});
