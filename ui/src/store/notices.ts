// The one notice on screen ("Toast"): shown by the actions, cleared after its lifetime or when
// dismissed; and the lasting notice of a page the application no longer answers.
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

export function resetNoticesForTests() {
  if (toastTimer) clearTimeout(toastTimer);
  toastSeq = 0;
  toastTimer = null;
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

export function dismissToast() {
  update(() => ({ toast: null }));
}

/** The application stopped answering this page for good: a notice that stays. */
export function showConnectionLost(text: string) {
  update(() => ({ connectionLost: text }));
}
