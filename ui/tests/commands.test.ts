import { afterEach, describe, expect, it } from "vitest";
import * as bridge from "../src/lib/bridge";
import { createDemoLibrary } from "../src/lib/demo";
import { COMMAND_NAMES } from "../src/lib/generated/commands";

afterEach(() => {
  delete window.__PELQUORA__;
  bridge.resetDemoForTests();
});

describe("the generated native commands", () => {
  it("each has a demo answer, so the page works outside the application", () => {
    const demo = createDemoLibrary("linux");
    expect(COMMAND_NAMES.filter((name) => !demo.has(name))).toEqual([]);
  });

  it("the bridge's wrappers send the native names and argument objects", async () => {
    const calls: { name: string; args: unknown }[] = [];
    window.__PELQUORA__ = {
      transport: "http",
      version: 1,
      imageBase: "http://127.0.0.1:1/pelquora-img",
      invoke: (name, args = {}) => {
        calls.push({ name, args });
        return Promise.resolve(null);
      },
      listen: () => () => {},
      imageUrl: () => "",
    };
    await bridge.getSession();
    await bridge.openFolder("/shoot");
    await bridge.relocateCollection("c1", "/moved");
    await bridge.setCollectionLastTab("c1", "edit");
    await bridge.updateCollection({ id: "c1", profileId: null });
    await bridge.removeRecentFolder("/old");
    await bridge.cancelActiveJob();
    expect(calls).toEqual([
      { name: "get_session", args: {} },
      { name: "open_folder", args: { path: "/shoot" } },
      { name: "relocate_collection", args: { id: "c1", newFolderPath: "/moved" } },
      { name: "set_collection_last_tab", args: { id: "c1", tab: "edit" } },
      { name: "update_collection", args: { input: { id: "c1", profileId: null } } },
      { name: "remove_recent_folder", args: { path: "/old" } },
      { name: "cancel_active_job", args: {} },
    ]);
  });
});
