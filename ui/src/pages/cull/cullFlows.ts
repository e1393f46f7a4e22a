// The cull page's flows as hooks: running the AI cull and applying its selections, each sent only
// while the same folder and collection stay open, with the auto-save notice they leave.
import { useState } from "react";
import * as bridge from "../../lib/bridge";
import {
  appStore,
  clearJob,
  errorText,
  pluralSuffix,
  readSession,
  replacePhotos,
  reportNotSaved,
  showToast,
  writeSession,
} from "../../store/appStore";
import { appliedFileCount, cullFinishedText } from "./cullText";

export interface AutoSaveNotice {
  folder: string | null;
  count: number;
}

function sameContext(folder: string | null, collection: string | null): boolean {
  return (
    readSession().folder === folder && (readSession().activeCollection?.id ?? null) === collection
  );
}

export function useCullFlows() {
  const [autoSaveNotice, setAutoSaveNotice] = useState<AutoSaveNotice | null>(null);
  const [running, setRunning] = useState(false);
  const [applying, setApplying] = useState(false);

  async function run() {
    const f = readSession().folder;
    const c = readSession().activeCollection?.id ?? null;
    setRunning(true);
    try {
      const { cullOptions, dngXmpMode } = appStore.getState();
      const reply = await bridge.runAiCull(cullOptions, null, dngXmpMode);
      if (!sameContext(f, c)) return;
      replacePhotos(reply.photos);
      setAutoSaveNotice(reply.savedMetadata > 0 ? { folder: f, count: reply.savedMetadata } : null);
      writeSession(() => ({
        lastCullSummary: reply.summary,
        ...(reply.folderRunHistory ? { folderRunHistory: reply.folderRunHistory } : {}),
      }));
      clearJob("cull");
      // The photos whose marks the run wrote are those with a verdict.
      if (reply.saveFailed === 0 || !reportNotSaved(reply.photos.filter((p) => p.cull)))
        showToast(cullFinishedText(reply), reply.saveFailed > 0 ? "error" : "success");
    } catch (error) {
      clearJob("cull");
      showToast(errorText(error), "error");
    } finally {
      setRunning(false);
    }
  }

  async function apply() {
    const f = readSession().folder;
    const c = readSession().activeCollection?.id ?? null;
    setApplying(true);
    try {
      const { cullOptions: options, dngXmpMode } = appStore.getState();
      const before = readSession().photos;
      const reply = await bridge.applyCullFlags(
        options.allowRomanticClosedEyes,
        options.markMode,
        options.selectionStars,
        dngXmpMode,
      );
      if (!sameContext(f, c)) return;
      const t = appliedFileCount(before, reply);
      replacePhotos(reply);
      setAutoSaveNotice({ folder: f, count: t });
      if (!reportNotSaved(reply.filter((p) => p.cull)))
        showToast(`Applied and saved AI selections to ${t} file${pluralSuffix(t)}.`, "success");
    } catch (error) {
      showToast(errorText(error), "error");
    } finally {
      setApplying(false);
    }
  }

  return { running, applying, run, apply, autoSaveNotice };
}
