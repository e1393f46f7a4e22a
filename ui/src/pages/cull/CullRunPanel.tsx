// Running the cull and its results: the run button with the folder's last run, the result
// counts that filter the grid, the vision review's figures, applying the selections and the
// auto-save notice.
import { AlertTriangle, Check, Sparkles } from "lucide-react";
import { useVisionCapabilities } from "../../lib/queries";
import {
  type CullFilter,
  formatRecentTime,
  pluralSuffix,
  setCullFilter,
  useAppStore,
  useSession,
} from "../../store/appStore";
import { useCullFlows } from "./cullFlows";
import { type CullCounts, cullRunningText } from "./cullText";

export function CullRunPanel({ counts }: { counts: CullCounts }) {
  const photos = useSession((st) => st.photos);
  const folder = useSession((st) => st.folder);
  const summary = useSession((st) => st.lastCullSummary);
  const history = useSession((st) => st.folderRunHistory);
  const cullFilter = useAppStore((st) => st.cullFilter);
  const options = useAppStore((st) => st.cullOptions);
  const job = useAppStore((st) => st.job);
  const caps = useVisionCapabilities();
  const { running, applying, run, apply, autoSaveNotice } = useCullFlows();
  const starMode = options.markMode === "star";
  const vision = options.engineMode === "localVisionModel";
  const installed = Boolean(caps.data?.vlm?.installed);
  const alreadyCulled =
    Boolean(history?.lastCullAt) || summary !== null || photos.some((p) => p.cull);
  const cullTooltip = [
    "AI Cull has already been run on this folder.",
    history?.lastCullEngine ? `Engine: ${history.lastCullEngine}` : null,
    history?.lastCullKeepers != null && history?.lastCullAnalyzed != null
      ? `Last result: ${history.lastCullKeepers} keepers out of ${history.lastCullAnalyzed} photos`
      : null,
    formatRecentTime(history?.lastCullAt) ? `Ran: ${formatRecentTime(history?.lastCullAt)}` : null,
  ]
    .filter(Boolean)
    .join(" · ");

  const showLowQualityResult =
    summary !== null && (counts.lowQuality > 0 || summary.localVlmActive);
  const showDuplicateResult = counts.duplicate > 0;

  const resultButtons: {
    label: string;
    filter: CullFilter;
    count: number;
    tip: string;
    color: string;
    shown: boolean;
    wide?: boolean;
  }[] = [
    {
      label: "Keepers",
      filter: "keep",
      count: counts.keep,
      tip: "Show only AI Keepers (click again for All)",
      color: "text-emerald-300 border-emerald-600/40",
      shown: true,
    },
    {
      label: "Romantic",
      filter: "romantic",
      count: counts.romantic,
      tip: "Show only Romantic Kept shots (click again for All)",
      color: "text-rose-300 border-rose-600/40",
      shown: true,
    },
    {
      label: "Blurry",
      filter: "blurry",
      count: counts.blurry,
      tip: "Show only Blurry shots (click again for All)",
      color: "text-amber-300 border-amber-600/40",
      shown: true,
    },
    {
      label: "Closed Eyes",
      filter: "closedEyes",
      count: counts.closedEyes,
      tip: "Show only Closed Eyes shots (click again for All)",
      color: "text-orange-300 border-orange-600/40",
      shown: true,
    },
    {
      label: "Low Quality",
      filter: "lowQuality",
      count: counts.lowQuality,
      tip: "Show only Low Quality shots (framing, lighting, or expression)",
      color: "text-fuchsia-300 border-fuchsia-600/40",
      shown: showLowQualityResult,
      wide: !showDuplicateResult,
    },
    {
      label: "Duplicates",
      filter: "duplicate",
      count: counts.duplicate,
      tip: "Show only Duplicate shots (click again for All)",
      color: "text-slate-300 border-slate-600/60",
      shown: showDuplicateResult,
      wide: !showLowQualityResult,
    },
  ];

  return (
    <>
      <div className="px-4 py-3.5">
        <button
          type="button"
          data-testid="run-cull"
          disabled={running || job !== null || (vision && !installed)}
          onClick={() => void run()}
          className="inline-flex w-full items-center justify-center gap-1.5 rounded-md bg-blue-600 px-3 py-2 text-[13px] font-semibold text-white hover:bg-blue-500 disabled:cursor-not-allowed disabled:opacity-50"
        >
          <Sparkles size={15} />
          {running
            ? cullRunningText(job?.job === "cull" ? job.label : null)
            : alreadyCulled
              ? `Run AI Cull Again (${photos.length})`
              : `Run AI Cull (${photos.length})`}
        </button>
        {alreadyCulled && (
          <div
            title={cullTooltip}
            className="mt-1.5 flex items-center gap-1 text-[11px] text-emerald-400"
          >
            <Check size={12} /> AI Cull already run
            {formatRecentTime(history?.lastCullAt)
              ? ` · ${formatRecentTime(history?.lastCullAt)}`
              : ""}
          </div>
        )}
      </div>

      {summary && (
        <div
          className="mx-4 mb-3 rounded-lg border border-[#262c38] bg-[#151820] p-3"
          data-testid="cull-results"
        >
          <div className="mb-2 flex items-center justify-between text-[12px]">
            <span className="font-semibold">AI Cull Results</span>
            {cullFilter === "all" ? (
              <span className="text-[11px] text-slate-500">Click to filter</span>
            ) : (
              <button
                type="button"
                className="text-[11px] text-blue-400 hover:underline"
                onClick={() => setCullFilter("all")}
              >
                Show all
              </button>
            )}
          </div>
          {!summary.faceDetectorActive && (
            <div className="mb-2 flex gap-1.5 rounded border border-amber-600/40 bg-amber-500/10 p-2 text-[11px] text-amber-200">
              <AlertTriangle size={13} className="shrink-0" />
              <span data-testid="face-detector-note">
                Face & eye detection was unavailable (blur and duplicates only).{" "}
                {summary.faceDetectorNote ?? "Face and eye checks are off"}. To turn them on, add
                the face model as the README&apos;s section &ldquo;Adding the face model&rdquo;
                says.
              </span>
            </div>
          )}
          <div className="grid grid-cols-2 gap-1.5">
            {resultButtons
              .filter((b) => b.shown)
              .map((b) => (
                <button
                  key={b.filter}
                  type="button"
                  title={b.tip}
                  aria-pressed={cullFilter === b.filter}
                  onClick={() => setCullFilter(cullFilter === b.filter ? "all" : b.filter)}
                  className={`flex items-center justify-between rounded-md border px-2 py-1.5 text-[12px] ${b.color} ${b.wide ? "col-span-2" : ""} ${cullFilter === b.filter ? "bg-white/10" : "hover:bg-white/5"}`}
                >
                  <span>{b.label}</span>
                  <span className="font-mono">{b.count}</span>
                </button>
              ))}
          </div>
          {summary.localVlmActive ? (
            <div className="mt-2 rounded border border-indigo-600/40 bg-indigo-500/10 p-2 text-[11px] text-indigo-100">
              <div className="flex justify-between">
                <span>
                  Qwen3-VL reviewed {summary.vlmReviewed ?? 0} photo
                  {pluralSuffix(summary.vlmReviewed ?? 0)}
                </span>
                {summary.vlmAvgScore !== null && summary.vlmAvgScore !== undefined && (
                  <span>avg {summary.vlmAvgScore.toFixed(1)}/10</span>
                )}
              </div>
              {summary.vlmRescuedEyes > 0 && (
                <div className="text-emerald-300">
                  Rescued {summary.vlmRescuedEyes} false blink
                  {pluralSuffix(summary.vlmRescuedEyes)} (laughs / romantic)
                </div>
              )}
            </div>
          ) : (
            summary.engineUsed && (
              <div className="mt-2 text-[11px] text-slate-500">Engine: {summary.engineUsed}</div>
            )
          )}
          {!options.autoApplyFlags && (
            <button
              type="button"
              disabled={applying}
              onClick={() => void apply()}
              className="mt-2 w-full rounded-md bg-emerald-600 px-3 py-1.5 text-[12px] font-medium text-white hover:bg-emerald-500 disabled:opacity-50"
            >
              {applying
                ? "Applying & Saving…"
                : starMode
                  ? `Apply Picks (${options.selectionStars}★)`
                  : "Apply AI Picks & Rejects"}
            </button>
          )}
          {autoSaveNotice && autoSaveNotice.folder === folder && (
            <p className="mt-2 text-[11px] text-emerald-300">
              <strong>
                Auto-saved to {autoSaveNotice.count} file{pluralSuffix(autoSaveNotice.count)}.
              </strong>{" "}
              Changes write to metadata as you work. Continue to <strong>2. Edit</strong>
              {starMode ? ", or run Read Metadata from Files in Lightroom." : "."}
            </p>
          )}
        </div>
      )}
    </>
  );
}
