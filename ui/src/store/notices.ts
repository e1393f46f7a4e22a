// The one notice on screen ("Toast"): shown by the actions, cleared after its lifetime or when
// dismissed; the application's own notices (of its start, of a library file found damaged),
// each shown once; and the lasting notice of a page the application no longer answers.
import * as bridge from "../lib/bridge";
import { update } from "./core";

export interface Toast {
  id: number;
  tone: "info" | "success" | "error";
  text: string;
}
export interface NoticesState {
  toast: Toast | null;
  /** Set once the application no longer answers this page: the text of the lasting notice. */
  connectionLost: string | null;
}

export function noticesInitialState(): NoticesState {
  return { toast: null, connectionLost: null };
}

export const TOAST_LIFETIME_MS = 5200;

let toastSeq = 0;
let toastTimer: ReturnType<typeof setTimeout> | null = null;
/** The application's notices this page has shown. */
const shownAppNotices = new Set<string>();
/** The one ask for them: the application gives each notice once, to the page that asks first. */
let startupNoticesAsked: Promise<string[]> | null = null;

export function resetNoticesForTests() {
  if (toastTimer) clearTimeout(toastTimer);
  toastSeq = 0;
  toastTimer = null;
  shownAppNotices.clear();
  startupNoticesAsked = null;
}

export function showToast(text: string, tone: Toast["tone"] = "info") {
  toastSeq += 1;
  const id = toastSeq;
  update(() => ({ toast: { id, tone, text } }));
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    update((s) => (s.toast && s.toast.id === id ? { toast: null } : s));
  }, TOAST_LIFETIME_MS);
}

/**
 * Shows the application's notices this page has not shown yet, as one error notice: those of its
 * start ("The library file was damaged and could not be read, so …") and those of a library file
 * found damaged while it runs. The application gives each once (a page loaded again is not told
 * again), so what it gives is shown, by whichever start of the page's effects is still live.
 */
export function showAppNotices(texts: readonly string[]) {
  const fresh = [...new Set(texts)].filter((t) => t && !shownAppNotices.has(t));
  if (!fresh.length) return;
  for (const t of fresh) shownAppNotices.add(t);
  showToast(fresh.join(". "), "error");
}

/**
 * Asks the application for its notices once the page starts, and shows them. The ask is made once
 * a page: effects started again (React's strict mode) share its answer.
 */
export async function loadStartupNotices(isLive: () => boolean = () => true) {
  let texts: string[];
  try {
    startupNoticesAsked ??= bridge.getStartupNotices();
    texts = await startupNoticesAsked;
  } catch {
    return;
  }
  if (isLive()) showAppNotices(texts);
}

export function dismissToast() {
  update(() => ({ toast: null }));
}

/** The application stopped answering this page for good: a notice that stays. */
export function showConnectionLost(text: string) {
  update(() => ({ connectionLost: text }));
}
