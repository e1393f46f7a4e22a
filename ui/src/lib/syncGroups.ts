// The setting groups Sync Batch copies, with the slider fields each holds. The native side copies
// a group's sliders alone (apply_edits_batch's `groups`) over each photo's own values; the demo
// library copies them the same way.
import type { EditSliders, SyncGroup } from "./types";

export const SYNC_GROUPS: readonly {
  key: SyncGroup;
  label: string;
  fields: readonly (keyof EditSliders)[];
}[] = [
  {
    key: "light",
    label: "Light",
    fields: ["exposure", "contrast", "highlights", "shadows", "whites", "blacks"],
  },
  { key: "whiteBalance", label: "White Balance", fields: ["temperature", "tint"] },
  { key: "presence", label: "Presence", fields: ["vibrance", "saturation"] },
  { key: "detail", label: "Texture, Clarity & Dehaze", fields: ["texture", "clarity", "dehaze"] },
  { key: "colorMixer", label: "Color Mixer", fields: ["hsl"] },
];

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
