// The setting groups Sync Batch copies, with the slider fields each holds. The native side copies
// a group's sliders alone (apply_edits_batch's `groups`) over each photo's own values; the demo
// library copies them the same way.
import type { EditSliders, SyncGroup } from "./types";

/** Each group of the native command table, in the order the dialog lists them. */
const GROUPS: Record<SyncGroup, { label: string; fields: readonly (keyof EditSliders)[] }> = {
  light: {
    label: "Light",
    fields: ["exposure", "contrast", "highlights", "shadows", "whites", "blacks"],
  },
  whiteBalance: { label: "White Balance", fields: ["temperature", "tint"] },
  presence: { label: "Presence", fields: ["vibrance", "saturation"] },
  detail: { label: "Texture, Clarity & Dehaze", fields: ["texture", "clarity", "dehaze"] },
  colorMixer: { label: "Color Mixer", fields: ["hsl"] },
};

export const SYNC_GROUPS = (Object.keys(GROUPS) as SyncGroup[]).map((key) => ({
  key,
  ...GROUPS[key],
}));

/** Every group: what Paste copies, and what Sync Batch offers first. */
export const ALL_SYNC_GROUPS: ReadonlySet<SyncGroup> = new Set(SYNC_GROUPS.map((g) => g.key));

/**
 * The edits a target gets from a copy of `groups`: the source's values in those groups, its own
 * in the others (crop and as-shot values always stay its own).
 */
export function syncedEdits(
  source: EditSliders,
  target: EditSliders,
  groups: ReadonlySet<SyncGroup>,
): EditSliders {
  const out = JSON.parse(JSON.stringify(target)) as Record<string, unknown>;
  const from = source as unknown as Record<string, unknown>;
  for (const g of SYNC_GROUPS)
    if (groups.has(g.key))
      for (const f of g.fields) out[f] = JSON.parse(JSON.stringify(from[f])) as unknown;
  return out as unknown as EditSliders;
}
