// The bar over the cull's grid or loupe: one button per filter with its count, and the view switch.
import { Grid3x3, Maximize2 } from "lucide-react";
import {
  type CullFilter,
  selectionLabel,
  setCullFilter,
  setState,
  useAppStore,
} from "../../store/appStore";
import type { CullCounts } from "./cullText";

export function CullToolbar({ counts }: { counts: CullCounts }) {
  const cullFilter = useAppStore((st) => st.cullFilter);
  const cullViewMode = useAppStore((st) => st.cullViewMode);
  const options = useAppStore((st) => st.cullOptions);
  const starMode = options.markMode === "star";
  const vision = options.engineMode === "localVisionModel";
  const filterEntries: {
    filter: CullFilter;
    label: string;
    accent: string;
    count: number;
    shown: boolean;
  }[] = [
    { filter: "all", label: "All", accent: "", count: counts.all, shown: true },
    {
      filter: "picked",
      label: starMode ? selectionLabel(options) : "Picked",
      accent: starMode ? "text-amber-400" : "text-emerald-400",
      count: counts.picked,
      shown: true,
    },
    {
      filter: "keep",
      label: "Keepers",
      accent: "text-emerald-400",
      count: counts.keep,
      shown: true,
    },
    {
      filter: "romantic",
      label: "Romantic",
      accent: "text-rose-400",
      count: counts.romantic,
      shown: true,
    },
    {
      filter: "blurry",
      label: "Blurry",
      accent: "text-amber-400",
      count: counts.blurry,
      shown: true,
    },
    {
      filter: "closedEyes",
      label: "Closed Eyes",
      accent: "text-orange-400",
      count: counts.closedEyes,
      shown: true,
    },
    {
      filter: "lowQuality",
      label: "Quality",
      accent: "text-fuchsia-400",
      count: counts.lowQuality,
      shown: vision || counts.lowQuality > 0 || cullFilter === "lowQuality",
    },
    { filter: "duplicate", label: "Dupes", accent: "", count: counts.duplicate, shown: true },
    { filter: "rejected", label: "Rejected", accent: "", count: counts.rejected, shown: true },
  ];

  return (
    <div
      className="flex shrink-0 items-center gap-1 overflow-x-auto border-b border-[#262c38] bg-[#12151c] px-3 py-2"
      data-testid="cull-filter-bar"
    >
      {filterEntries
        .filter((e) => e.shown)
        .map((e) => (
          <button
            key={e.filter}
            type="button"
            aria-pressed={cullFilter === e.filter}
            onClick={() => setCullFilter(e.filter)}
            className={`inline-flex items-center gap-1.5 whitespace-nowrap rounded-md px-2.5 py-1 text-[12px] ${cullFilter === e.filter ? "bg-blue-600 text-white" : `${e.accent || "text-slate-300"} hover:bg-[#242936]`}`}
          >
            {e.label}
            <span className="font-mono text-[10px] opacity-80">{e.count}</span>
          </button>
        ))}
      <div className="ml-auto inline-flex rounded-md border border-slate-700 p-0.5">
        <button
          type="button"
          aria-pressed={cullViewMode === "grid"}
          onClick={() => setState({ cullViewMode: "grid" })}
          className={`inline-flex items-center gap-1 rounded px-2 py-0.5 text-[12px] ${cullViewMode === "grid" ? "bg-slate-700 text-white" : "text-slate-400"}`}
        >
          <Grid3x3 size={13} /> Grid
        </button>
        <button
          type="button"
          aria-pressed={cullViewMode === "loupe"}
          onClick={() => setState({ cullViewMode: "loupe" })}
          className={`inline-flex items-center gap-1 rounded px-2 py-0.5 text-[12px] ${cullViewMode === "loupe" ? "bg-slate-700 text-white" : "text-slate-400"}`}
        >
          <Maximize2 size={13} /> Loupe
        </button>
      </div>
    </div>
  );
}
