// Background work on screen: the job bar's progress, and profile training in the background.
import * as bridge from "../lib/bridge";
import type { JobProgress, TrainingResult } from "../lib/types";
import { callHook, get, hooks, update } from "./core";
import { showToast } from "./notices";
import { errorText, grouped } from "./text";

export type TrainingRequest =
  | {
      kind: "lightroom";
      profileId: string;
      profileName: string;
      catalogPath: string;
      maxSamples?: number | null;
    }
  | {
      kind: "files";
      profileId: string;
      profileName: string;
      files: string[];
      maxSamples?: number | null;
    }
  | {
      kind: "folder";
      profileId: string;
      profileName: string;
      folder: string;
      maxSamples?: number | null;
    }
  | { kind: "currentShoot"; profileId: string; profileName: string };

export interface JobsState {
  job: JobProgress | null;
  trainingJob: JobProgress | null;
  trainingProfileId: string | null;
  trainingProfileName: string | null;
}

export function jobsInitialState(): JobsState {
  return { job: null, trainingJob: null, trainingProfileId: null, trainingProfileName: null };
}

/** A job's step: its label without the count, e.g. "Saving AI cull flags to metadata". */
export function jobStep(label: string): string {
  return label.replace(/\s*\(\d+\/\d+\)\s*…?$/u, "").replace(/…$/u, "");
}

/**
 * Shows a job's progress. Each step of a job (one label, one total) has its own bar, which starts
 * where the step reports first; within a step the bar never goes back, so a report that arrives
 * after a later one of the same step is passed over.
 */
export function applyJobProgress(progress: JobProgress) {
  update((s) => {
    const shown = s.job;
    const sameStep =
      shown !== null &&
      shown.job === progress.job &&
      shown.total === progress.total &&
      jobStep(shown.label) === jobStep(progress.label);
    return sameStep && progress.done < shown.done ? s : { job: progress };
  });
}
export function applyTrainingProgress(progress: JobProgress) {
  update(() => ({ trainingJob: progress }));
}
/** Clears `job` only while it still names the given job. */
export function clearJob(name?: string) {
  update((s) => (s.job && (name === undefined || s.job.job === name) ? { job: null } : s));
}

export function trainingDetails(result: TrainingResult): string {
  const parts: string[] = [];
  if ((result.reusedSaved ?? 0) > 0) parts.push(`${grouped(result.reusedSaved ?? 0)} resumed`);
  if ((result.smartPreviewsUsed ?? 0) > 0)
    parts.push(`${grouped(result.smartPreviewsUsed ?? 0)} via Smart Previews`);
  if (result.skipped > 0) parts.push(`${grouped(result.skipped)} skipped`);
  return parts.length ? ` · ${parts.join(", ")}` : "";
}

export async function startProfileTraining(request: TrainingRequest) {
  if (get().trainingJob) {
    showToast(
      "Profile training is already running in the background. Pause or wait for it to finish first.",
      "info",
    );
    return;
  }
  update(() => ({
    trainingProfileId: request.profileId,
    trainingProfileName: request.profileName,
    trainingJob: {
      job: "train",
      done: 0,
      total: 1,
      label: `Preparing background training for "${request.profileName}"…`,
    },
  }));
  try {
    let result: TrainingResult;
    if (request.kind === "lightroom")
      result = await bridge.trainProfileFromLightroom(
        request.profileId,
        request.catalogPath,
        request.maxSamples ?? null,
      );
    else if (request.kind === "files")
      result = await bridge.trainProfileFromFiles(
        request.profileId,
        request.files,
        request.maxSamples ?? null,
      );
    else if (request.kind === "folder")
      result = await bridge.trainProfile(
        request.profileId,
        request.folder,
        request.maxSamples ?? null,
      );
    else result = await bridge.trainProfileFromCurrentShoot(request.profileId);
    callHook(hooks.profilesChanged);
    if (result.canceledEarly) {
      showToast(
        `Training paused — saved +${grouped(result.added)} edits to "${result.profileName}" (${grouped(result.totalSamples)} total). Run Train again anytime to resume.`,
        "info",
      );
    } else {
      showToast(
        `Trained "${result.profileName}" (+${grouped(result.added)} new, ${grouped(result.updated)} updated${trainingDetails(result)} · ${grouped(result.totalSamples)} total edits).`,
        "success",
      );
    }
  } catch (error) {
    callHook(hooks.profilesChanged);
    showToast(errorText(error), "error");
  } finally {
    update(() => ({ trainingJob: null, trainingProfileId: null, trainingProfileName: null }));
  }
}
