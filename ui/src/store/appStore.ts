// The front end's store and its actions, gathered from the slices: the session the native side
// holds (in the query cache), selection and filters, edits and undo, preferences, the vision
// model, background work and the notice on screen.
import { appStore, resetHooksForTests, type AppState } from "./core";
import { editInitialState, type EditState } from "./edits";
import { jobsInitialState, type JobsState } from "./jobs";
import { noticesInitialState, resetNoticesForTests, type NoticesState } from "./notices";
import { preferencesInitialState, type PreferencesState } from "./preferences";
import { selectionInitialState, type SelectionState } from "./selection";
import { resetSessionForTests } from "./session";
import { resetVisionForTests, visionInitialState, type VisionState } from "./vision";

// The store's state, composed here from the slices' states.
declare module "./core" {
  interface AppState
    extends NoticesState, SelectionState, EditState, PreferencesState, VisionState, JobsState {}
}

/** The state of a fresh page: every slice's initial state. */
export function initialState(): AppState {
  return {
    ...selectionInitialState(),
    ...preferencesInitialState(),
    ...editInitialState(),
    ...jobsInitialState(),
    ...visionInitialState(),
    ...noticesInitialState(),
  };
}

appStore.setState(initialState(), true);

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
  resetHooksForTests();
  appStore.setState(initialState(), true);
}
