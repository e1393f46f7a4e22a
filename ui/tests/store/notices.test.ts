// The store's rules for the notice on screen.
import { describe, expect, it, vi } from "vitest";
import * as bridge from "../../src/lib/bridge";
import {
  loadStartupNotices,
  resetNoticesForTests,
  showAppNotices,
  showToast,
} from "../../src/store/appStore";
import { state } from "./fixtures";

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

describe("the application's notices", () => {
  const moved =
    "The library file was damaged and could not be read, so a new library was started with " +
    "your 3 recent folders as collections. The damaged file was kept as " +
    "/home/me/.local/share/pelquora-editor/library.sqlite.damaged-20260101-120000; the names, " +
    "notes and tags of its collections are not in the new library";

  it("shows the notices of the start as an error notice once the page starts", async () => {
    const asked = vi.spyOn(bridge, "getStartupNotices").mockResolvedValue([moved]);
    await loadStartupNotices();
    expect(asked).toHaveBeenCalledTimes(1);
    expect(state().toast).toMatchObject({ tone: "error", text: moved });
  });

  it("shows nothing when the start has nothing to say, or the page is gone", async () => {
    await loadStartupNotices();
    expect(state().toast).toBeNull();
    resetNoticesForTests();
    vi.spyOn(bridge, "getStartupNotices").mockResolvedValue([moved]);
    await loadStartupNotices(() => false);
    expect(state().toast).toBeNull();
    resetNoticesForTests();
    vi.spyOn(bridge, "getStartupNotices").mockRejectedValue(new Error("no answer"));
    await loadStartupNotices();
    expect(state().toast).toBeNull();
  });

  it("asks once a page, so an effect started again still shows what the first ask was given", async () => {
    // The application gives its notices once: a second ask would get none.
    const asked = vi
      .spyOn(bridge, "getStartupNotices")
      .mockResolvedValueOnce([moved])
      .mockResolvedValue([]);
    let firstLive = true;
    const first = loadStartupNotices(() => firstLive);
    firstLive = false; // strict mode ends the first start of the effects at once
    await Promise.all([first, loadStartupNotices()]);
    expect(asked).toHaveBeenCalledTimes(1);
    expect(state().toast).toMatchObject({ tone: "error", text: moved });
  });

  it("shows each notice once, whether from the start or from the event of damage met later", async () => {
    vi.spyOn(bridge, "getStartupNotices").mockResolvedValue([moved]);
    await loadStartupNotices();
    showToast("Opened 3 photos", "success");
    showAppNotices([moved]);
    expect(state().toast?.text).toBe("Opened 3 photos");
    const later = moved.replace("120000", "130500");
    showAppNotices([moved, later]);
    expect(state().toast).toMatchObject({ tone: "error", text: later });
  });
});
