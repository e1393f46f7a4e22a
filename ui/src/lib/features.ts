// The features behind the native commands, for the notice a person reads when this version of
// the application lacks one, and the record of the commands found missing during this page's life.

/** The feature each command serves, as the notice names it. */
const FEATURE_OF_COMMAND: Record<string, string> = {
  set_photo_flag: "Flagging photos",
  set_photo_rating: "Rating photos",
  update_photo_edits: "Editing photos",
  apply_edits_batch: "Editing photos",
  reset_photo_edits: "Editing photos",
  reset_photo_crop: "Editing photos",
  save_xmp_sidecars: "Saving Lightroom metadata",
  run_ai_cull: "AI culling",
  apply_cull_flags: "AI culling",
  get_vision_capabilities: "The local vision model",
  download_local_vlm: "The local vision model",
  cancel_local_vlm_download: "The local vision model",
  delete_local_vlm: "The local vision model",
  run_ai_auto_adjust: "AI auto-adjust",
  run_ai_crop: "AI cropping",
  list_profiles: "The AI profile library",
  set_active_profile: "The AI profile library",
  create_profile: "The AI profile library",
  delete_profile: "The AI profile library",
  import_profile: "The AI profile library",
  train_profile: "Profile training",
  train_profile_from_files: "Profile training",
  train_profile_from_lightroom: "Profile training",
  train_profile_from_current_shoot: "Profile training",
  export_jpegs: "Export",
  get_external_editor_config: "Opening photos in an external editor",
  save_external_editor_config: "Opening photos in an external editor",
  edit_in_external_editor: "Opening photos in an external editor",
  pelquora_status: "Publishing to Pelquora Galleries",
  pelquora_start_sign_in: "Publishing to Pelquora Galleries",
  pelquora_poll_sign_in: "Publishing to Pelquora Galleries",
  pelquora_sign_out: "Publishing to Pelquora Galleries",
  pelquora_publish_gallery: "Publishing to Pelquora Galleries",
};

/** The notice for a command this version does not have. */
export function unavailableText(command: string): string {
  const feature = FEATURE_OF_COMMAND[command];
  return feature
    ? `${feature} is not available in this version yet`
    : "This feature is not available in this version yet";
}

/**
 * The refusal of a command the native side does not have. It reads as the notice (the store
 * turns errors into text with `String`), and callers can tell it from a failure of the work.
 */
export class FeatureUnavailable {
  readonly message: string;
  constructor(readonly command: string) {
    this.message = unavailableText(command);
  }
  toString(): string {
    return this.message;
  }
}

export function isFeatureUnavailable(error: unknown): error is FeatureUnavailable {
  return error instanceof FeatureUnavailable;
}

/**
 * Whether an error answer says the native side has no such command. Both transports answer an
 * unknown command with the text "unknown command NAME" (the loopback server with HTTP 404).
 */
export function isUnknownCommandAnswer(command: string, error: unknown): boolean {
  return typeof error === "string" && error === `unknown command ${command}`;
}

const missing = new Set<string>();

/** The commands found missing so far: asked once, they are not sent again while the page lives. */
export const isKnownMissing = (command: string) => missing.has(command);
export const recordMissing = (command: string) => void missing.add(command);
/** Test helper: forget the commands found missing. */
export function resetMissingCommandsForTests() {
  missing.clear();
}
