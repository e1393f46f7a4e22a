// The store's rules for the job bar's progress and for profile training in the background.
import { describe, expect, it, vi } from "vitest";
import * as bridge from "../../src/lib/bridge";
import { applyJobProgress, startProfileTraining } from "../../src/store/appStore";
import { deferred, state } from "./fixtures";

describe("the job bar", () => {
  const cull = (done: number, total: number, step: string) => ({
    job: "cull",
    done,
    total,
    label: `${step} (${done}/${total})…`,
  });
  it("never goes back within a step, and starts each new step from its own count", () => {
    const analysing = "Checking sharpness & eyes";
    const saving = "Saving AI cull flags to metadata";
    const shown: string[] = [];
    for (const p of [
      cull(43, 44, analysing),
      cull(44, 44, analysing),
      cull(42, 44, analysing), // late: passed over
      cull(0, 41, saving),
      cull(16, 41, saving),
      cull(8, 41, saving), // late: passed over
      cull(41, 41, saving),
    ]) {
      applyJobProgress(p);
      shown.push(state().job!.label);
    }
    expect(shown).toEqual([
      `${analysing} (43/44)…`,
      `${analysing} (44/44)…`,
      `${analysing} (44/44)…`,
      `${saving} (0/41)…`,
      `${saving} (16/41)…`,
      `${saving} (16/41)…`,
      `${saving} (41/41)…`,
    ]);
    // Another job, or the same job's step over another total, starts its own bar.
    applyJobProgress({ job: "xmp", done: 1, total: 2, label: "Writing Lightroom .xmp (1/2)…" });
    expect(state().job?.done).toBe(1);
    applyJobProgress(cull(3, 10, saving));
    expect(state().job).toMatchObject({ job: "cull", done: 3, total: 10 });
  });
});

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
