// The store's rules for the remembered preferences and the selection presets.
import { describe, expect, it, vi } from "vitest";
import {
  defaultCullOptions,
  loadSelectionPrefs,
  matchSelectionPreset,
  PREFS_KEY,
} from "../../src/store/appStore";
import { state } from "./fixtures";

describe("remembered preferences", () => {
  it.each<[Record<string, unknown>, Record<string, unknown>]>([
    [{ selectionStars: 9 }, { selectionStars: 5 }],
    [{ selectionStars: 2.6 }, { selectionStars: 3 }],
    [{ qualityThreshold: 0.9 }, { qualityThreshold: 0.72 }],
    [{ blurThreshold: 0.05 }, { blurThreshold: 0.12 }],
    [{ eyesClosedThreshold: 0.9 }, { eyesClosedThreshold: 0.44 }],
    [{ engineMode: "appleNeuralEngine" }, { engineMode: "basic" }],
    [{ engineMode: "localVisionModel" }, { engineMode: "localVisionModel" }],
    [{ engineMode: "other" }, { engineMode: "basic" }],
    [{ markMode: "star" }, { markMode: "star" }],
    [
      {
        groupDuplicates: true,
        blurThreshold: 0.24,
        eyesClosedThreshold: 0.3,
        duplicateSensitivity: 0.4,
      },
      { blurThreshold: 0.26, eyesClosedThreshold: 0.314, duplicateSensitivity: 0.5 },
    ],
    [
      {
        groupDuplicates: false,
        blurThreshold: 0.24,
        eyesClosedThreshold: 0.3,
        duplicateSensitivity: 0.4,
      },
      { blurThreshold: 0.24, eyesClosedThreshold: 0.3, duplicateSensitivity: 0.4 },
    ],
  ])("%j reads as %j", (stored, expected) => {
    localStorage.setItem(PREFS_KEY, JSON.stringify(stored));
    loadSelectionPrefs();
    expect(state().cullOptions).toMatchObject(expected);
  });

  it("reads the other fields and never writes back", () => {
    localStorage.setItem(
      PREFS_KEY,
      JSON.stringify({
        dngXmpMode: "sidecar",
        trainSampleMode: "all",
        visionAssist: "yes",
        aiCropMode: "ruleOfThirds",
      }),
    );
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    loadSelectionPrefs();
    expect(state()).toMatchObject({
      dngXmpMode: "sidecar",
      trainSampleMode: "all",
      visionAssist: true,
      aiCropMode: "ruleOfThirds",
    });
    expect(setItem).not.toHaveBeenCalled();
  });

  it("ignores text that is not JSON", () => {
    localStorage.setItem(PREFS_KEY, "{not json");
    loadSelectionPrefs();
    expect(state().cullOptions).toEqual(defaultCullOptions());
  });
});

describe("preset matching", () => {
  it("matches within the tolerances and ignores quality for the basic engine", () => {
    const o = {
      ...defaultCullOptions(),
      blurThreshold: 0.225,
      eyesClosedThreshold: 0.304,
      duplicateSensitivity: 0.155,
      qualityThreshold: 0.7,
    };
    expect(matchSelectionPreset(o)?.id).toBe("advanced");
    expect(matchSelectionPreset({ ...o, engineMode: "localVisionModel" })).toBeNull();
    expect(
      matchSelectionPreset({ ...o, engineMode: "localVisionModel", qualityThreshold: 0.26 })?.id,
    ).toBe("advanced");
    expect(matchSelectionPreset({ ...o, groupDuplicates: false })).toBeNull();
    expect(matchSelectionPreset({ ...o, blurThreshold: 0.228 })).toBeNull();
  });
});
