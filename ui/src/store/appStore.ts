// The front end's store and its actions, gathered from the slices: the session the native side
// holds (in the query cache), selection and filters, edits and undo, preferences, the vision
// model, background work and the notice on screen.
import { resetCoreForTests } from "./core";
import { resetNoticesForTests } from "./notices";
import { resetSessionForTests } from "./session";
import { resetVisionForTests } from "./vision";

export * from "./core";
export * from "./edits";
export * from "./jobs";
export * from "./notices";
export * from "./preferences";
export * from "./selection";
export * from "./session";
export * from "./text";
export * from "./vision";

/** Test helper: back to the state of a fresh page. */
export function resetStoreForTests() {
  resetNoticesForTests();
  resetSessionForTests();
  resetVisionForTests();
  resetCoreForTests();
}
