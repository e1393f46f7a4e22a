// The local vision model: its download with progress and cancel, its removal, and the set-up
// prompt.
import * as bridge from "../lib/bridge";
import type { VlmDownloadProgress } from "../lib/types";
import { callHook, get, hooks, update } from "./core";
import { showToast } from "./notices";
import { readStorage, setCullOptions, writeStorage } from "./preferences";
import { errorText } from "./text";

export interface VisionState {
  vlmDownloading: boolean;
  vlmProgress: VlmDownloadProgress | null;
  aiSetupModalOpen: boolean;
}

export function visionInitialState(): VisionState {
  return { vlmDownloading: false, vlmProgress: null, aiSetupModalOpen: false };
}

export const VLM_EXPECTED_BYTES = 2969031116;
export const AI_SETUP_DISMISSED_KEY = "pelquora_editor_ai_setup_dismissed_v1";

let downloadCancelFlag = false;

export function resetVisionForTests() {
  downloadCancelFlag = false;
}

export function isVisionSetupDismissed(): boolean {
  return readStorage(AI_SETUP_DISMISSED_KEY) === "1";
}
export function dismissVisionSetup() {
  writeStorage(AI_SETUP_DISMISSED_KEY, "1");
  update(() => ({ aiSetupModalOpen: false }));
}
export function setVisionSetupOpen(flag: boolean) {
  update(() => ({ aiSetupModalOpen: flag }));
}

export async function downloadVisionModel() {
  if (get().vlmDownloading) return;
  downloadCancelFlag = false;
  update(() => ({
    vlmDownloading: true,
    vlmProgress: {
      stage: "Starting Qwen3-VL 4B download…",
      downloadedBytes: 0,
      totalBytes: VLM_EXPECTED_BYTES,
      percent: 0,
    },
  }));
  try {
    const status = await bridge.downloadLocalVlm();
    callHook(hooks.visionStatus, status);
    callHook(hooks.visionStatusChanged);
    setCullOptions({ engineMode: "localVisionModel" });
    dismissVisionSetup();
    showToast("Full Local AI Model (Qwen3-VL 4B) installed and enabled.", "success");
  } catch (error) {
    callHook(hooks.visionStatusChanged);
    if (downloadCancelFlag || errorText(error).toLowerCase().includes("cancel"))
      showToast("Download canceled. Partial progress is saved if you resume later.", "info");
    else showToast(errorText(error), "error");
  } finally {
    downloadCancelFlag = false;
    update(() => ({ vlmDownloading: false, vlmProgress: null }));
  }
}

export function applyVisionDownloadProgress(progress: VlmDownloadProgress) {
  update((s) => (s.vlmDownloading && progress.percent < 100 ? { vlmProgress: progress } : s));
}

export async function cancelVisionModelDownload() {
  downloadCancelFlag = true;
  update((s) =>
    s.vlmProgress ? { vlmProgress: { ...s.vlmProgress, stage: "Canceling download…" } } : s,
  );
  try {
    const status = await bridge.cancelLocalVlmDownload();
    callHook(hooks.visionStatus, status);
  } catch {
    // ignored: the running download ends with its own message
  }
  callHook(hooks.visionStatusChanged);
}

export async function removeVisionModel() {
  try {
    const status = await bridge.deleteLocalVlm();
    callHook(hooks.visionStatus, status);
    if (get().cullOptions.engineMode === "localVisionModel")
      setCullOptions({ engineMode: "basic" });
    callHook(hooks.visionStatusChanged);
    showToast("Removed Local Vision AI model to free disk space.", "info");
  } catch (error) {
    callHook(hooks.visionStatusChanged);
    showToast(errorText(error), "error");
  }
}
