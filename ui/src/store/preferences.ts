// The remembered preferences (culling options, metadata mode, training samples, vision assist,
// AI cropping) with their checked read-back from local storage, and the selection presets.
import * as bridge from "../lib/bridge";
import type { CropMode, CullOptions, DngMode } from "../lib/types";
import { get, update } from "./core";
import { showToast } from "./notices";

export interface SelectionPreset {
  id: string;
  label: string;
  summary: string;
  blurThreshold: number;
  eyesClosedThreshold: number;
  duplicateSensitivity: number;
  qualityThreshold: number;
  groupDuplicates: boolean;
}

export interface PreferencesState {
  visionAssist: boolean;
  aiCropMode: CropMode;
  cullOptions: CullOptions;
  dngXmpMode: DngMode;
  trainSampleMode: "smart" | "all";
}

export function preferencesInitialState(): PreferencesState {
  return {
    visionAssist: true,
    aiCropMode: "off",
    cullOptions: defaultCullOptions(),
    dngXmpMode: "embed",
    trainSampleMode: "smart",
  };
}

export const PREFS_KEY = "pelquora_editor_selection_prefs_v1";

export const selectionPresets: SelectionPreset[] = [
  {
    id: "advanced",
    label: "Advanced",
    summary:
      "I shoot intentionally to keep. Removes blurs, closed eyes, clear throwaways, and near-identical bursts with no expression change.",
    blurThreshold: 0.22,
    eyesClosedThreshold: 0.3,
    duplicateSensitivity: 0.15,
    qualityThreshold: 0.25,
    groupDuplicates: true,
  },
  {
    id: "intermediate",
    label: "Intermediate",
    summary:
      "I overshoot a bit to not miss the moment. Balances sharp, well-composed keepers while trimming extra burst frames.",
    blurThreshold: 0.26,
    eyesClosedThreshold: 0.314,
    duplicateSensitivity: 0.5,
    qualityThreshold: 0.36,
    groupDuplicates: true,
  },
  {
    id: "beginner",
    label: "Beginner",
    summary:
      "I shoot lots of photos and want to narrow down to a few favorites. Stricter focus, blinks, visual quality, and broader burst grouping.",
    blurThreshold: 0.3,
    eyesClosedThreshold: 0.34,
    duplicateSensitivity: 0.7,
    qualityThreshold: 0.48,
    groupDuplicates: true,
  },
];

export function defaultCullOptions(): CullOptions {
  return {
    engineMode: "basic",
    qualityThreshold: 0.36,
    allowRomanticClosedEyes: true,
    blurThreshold: 0.26,
    eyesClosedThreshold: 0.314,
    groupDuplicates: true,
    duplicateSensitivity: 0.5,
    autoApplyFlags: true,
    markMode: "flag",
    selectionStars: 5,
  };
}

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
export function writeStorage(key: string, value: string) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // a lost write is ignored
  }
}

function savePrefs() {
  const s = get();
  const o = s.cullOptions;
  const prefs = {
    engineMode: o.engineMode,
    qualityThreshold: o.qualityThreshold,
    markMode: o.markMode,
    selectionStars: o.selectionStars,
    blurThreshold: o.blurThreshold,
    eyesClosedThreshold: o.eyesClosedThreshold,
    duplicateSensitivity: o.duplicateSensitivity,
    groupDuplicates: o.groupDuplicates,
    allowRomanticClosedEyes: o.allowRomanticClosedEyes,
    dngXmpMode: s.dngXmpMode,
    trainSampleMode: s.trainSampleMode,
    visionAssist: s.visionAssist,
    aiCropMode: s.aiCropMode,
  };
  writeStorage(PREFS_KEY, JSON.stringify(prefs));
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function loadSelectionPrefs() {
  const text = readStorage(PREFS_KEY);
  if (text === null) return;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return;
  }
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return;
  const p = raw as Record<string, unknown>;
  update((s) => {
    const o: CullOptions = { ...s.cullOptions };
    o.markMode = p.markMode === "star" ? "star" : "flag";
    o.selectionStars = finite(p.selectionStars) ? clamp(Math.round(p.selectionStars), 1, 5) : 5;
    if (p.engineMode === "localVisionModel") o.engineMode = "localVisionModel";
    else if (p.engineMode === "basic" || p.engineMode === "appleNeuralEngine")
      o.engineMode = "basic";
    if (finite(p.qualityThreshold)) o.qualityThreshold = clamp(p.qualityThreshold, 0, 0.72);
    if (finite(p.blurThreshold)) o.blurThreshold = clamp(p.blurThreshold, 0.12, 0.42);
    if (finite(p.eyesClosedThreshold))
      o.eyesClosedThreshold = clamp(p.eyesClosedThreshold, 0, 0.44);
    if (finite(p.duplicateSensitivity))
      o.duplicateSensitivity = clamp(p.duplicateSensitivity, 0, 1);
    if (typeof p.groupDuplicates === "boolean") o.groupDuplicates = p.groupDuplicates;
    if (typeof p.allowRomanticClosedEyes === "boolean")
      o.allowRomanticClosedEyes = p.allowRomanticClosedEyes;
    if (
      o.groupDuplicates &&
      Math.abs(o.blurThreshold - 0.24) <= 0.002 &&
      Math.abs(o.eyesClosedThreshold - 0.3) <= 0.002 &&
      Math.abs(o.duplicateSensitivity - 0.4) <= 0.002
    ) {
      o.blurThreshold = 0.26;
      o.eyesClosedThreshold = 0.314;
      o.duplicateSensitivity = 0.5;
    }
    return {
      cullOptions: o,
      dngXmpMode: p.dngXmpMode === "sidecar" ? "sidecar" : "embed",
      trainSampleMode: p.trainSampleMode === "all" ? "all" : "smart",
      visionAssist: typeof p.visionAssist === "boolean" ? p.visionAssist : true,
      aiCropMode:
        p.aiCropMode === "basicStraighten" || p.aiCropMode === "ruleOfThirds"
          ? p.aiCropMode
          : "off",
    };
  });
}

export function setCullOptions(partial: Partial<CullOptions>) {
  update((s) => ({ cullOptions: { ...s.cullOptions, ...partial } }));
  savePrefs();
}

/** The auto-apply switch is not remembered: it is on after every start. */
export function setAutoApplyFlags(flag: boolean) {
  update((s) => ({ cullOptions: { ...s.cullOptions, autoApplyFlags: flag } }));
}

export function applySelectionPreset(id: string) {
  const preset = selectionPresets.find((p) => p.id === id);
  if (!preset) return;
  setCullOptions({
    blurThreshold: preset.blurThreshold,
    eyesClosedThreshold: preset.eyesClosedThreshold,
    duplicateSensitivity: preset.duplicateSensitivity,
    qualityThreshold: preset.qualityThreshold,
    groupDuplicates: preset.groupDuplicates,
  });
}

export function setMarkMode(markMode: "flag" | "star", stars?: number) {
  update((s) => ({
    cullOptions: {
      ...s.cullOptions,
      markMode,
      selectionStars: finite(stars) ? clamp(Math.round(stars), 1, 5) : s.cullOptions.selectionStars,
    },
  }));
  savePrefs();
}

export function setDngXmpMode(mode: DngMode) {
  update(() => ({ dngXmpMode: mode }));
  savePrefs();
  // Inside the application the setting is the application's, for every window.
  if (!bridge.isInShell()) return;
  bridge.setDngMetadataMode(mode).then(
    (kept) => update(() => ({ dngXmpMode: kept.mode })),
    (error: unknown) => {
      showToast(typeof error === "string" ? error : String(error), "error");
      void loadDngMetadataMode();
    },
  );
}

/** Shows the application's own DNG metadata setting in place of what this browser remembers. */
export async function loadDngMetadataMode() {
  if (!bridge.isInShell()) return;
  try {
    const kept = await bridge.getDngMetadataMode();
    update(() => ({ dngXmpMode: kept.mode }));
  } catch {
    // an application without the setting keeps the page's
  }
}
export function setTrainSampleMode(mode: "smart" | "all") {
  update(() => ({ trainSampleMode: mode }));
  savePrefs();
}
export function setVisionAssist(flag: boolean) {
  update(() => ({ visionAssist: flag }));
  savePrefs();
}
export function setAiCropMode(mode: CropMode) {
  update(() => ({ aiCropMode: mode }));
  savePrefs();
}

export function matchSelectionPreset(o: CullOptions): SelectionPreset | null {
  for (const preset of selectionPresets) {
    if (preset.groupDuplicates !== o.groupDuplicates) continue;
    if (Math.abs(preset.blurThreshold - o.blurThreshold) >= 0.006) continue;
    if (Math.abs(preset.eyesClosedThreshold - o.eyesClosedThreshold) >= 0.006) continue;
    if (Math.abs(preset.duplicateSensitivity - o.duplicateSensitivity) >= 0.006) continue;
    if (o.engineMode !== "basic" && Math.abs(preset.qualityThreshold - o.qualityThreshold) >= 0.015)
      continue;
    return preset;
  }
  return null;
}
