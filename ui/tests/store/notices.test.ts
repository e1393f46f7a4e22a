// The store's rules for the notice on screen.
import { describe, expect, it, vi } from "vitest";
import * as bridge from "../../src/lib/bridge";
import { loadStartupNotices, showAppNotices, showToast } from "../../src/store/appStore";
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
    "The library database was damaged (database disk image is malformed). It was moved to " +
    "/home/me/.local/share/pelquora/library.sqlite.damaged-20260101-120000 and a new, empty " +
    "library was started";

  it("shows the notices of the start as an error notice once the page starts", async () => {
    const asked = vi.spyOn(bridge, "getStartupNotices").mockResolvedValue([moved]);
    await loadStartupNotices();
    expect(asked).toHaveBeenCalledTimes(1);
    expect(state().toast).toMatchObject({ tone: "error", text: moved });
  });

  it("shows nothing when the start has nothing to say, or the page is gone", async () => {
    await loadStartupNotices();
    expect(state().toast).toBeNull();
    vi.spyOn(bridge, "getStartupNotices").mockResolvedValue([moved]);
    await loadStartupNotices(() => false);
    expect(state().toast).toBeNull();
    vi.spyOn(bridge, "getStartupNotices").mockRejectedValue(new Error("no answer"));
    await loadStartupNotices();
    expect(state().toast).toBeNull();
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
