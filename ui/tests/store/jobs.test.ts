// The store's rules for profile training in the background.
import { describe, expect, it, vi } from "vitest";
import * as bridge from "../../src/lib/bridge";
import { startProfileTraining } from "../../src/store/appStore";
import { deferred, state } from "./fixtures";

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
