// The cull page "/cull": engine, presets, switches, marks and sensitivity sliders in the sidebar;
// the filter bar over the grid or the loupe.
import { useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import {
  AlertTriangle,
  ArrowRight,
  BookOpen,
  Check,
  Cpu,
  Download,
  Eye,
  EyeOff,
  Flag,
  Focus,
  Grid3x3,
  Heart,
  Layers,
  Maximize2,
  Sparkles,
  Star,
  Trash2,
  X,
} from "lucide-react";
import * as bridge from "../lib/bridge";
import { useVisionCapabilities } from "../lib/queries";
import type { CullRunReply, PhotoEntry } from "../lib/types";
import {
  applySelectionPreset,
  appStore,
  cancelVisionModelDownload,
  clearJob,
  type CullFilter,
  downloadVisionModel,
  errorText,
  filterPhotos,
  formatRecentTime,
  isEditCandidate,
  markPhotos,
  matchSelectionPreset,
  pluralSuffix,
  readSession,
  removeVisionModel,
  replacePhotos,
  selectionLabel,
  selectionPresets,
  selectPhoto,
  setAutoApplyFlags,
  setCullFilter,
  setCullOptions,
  setEditOnlyPicked,
  setMarkMode,
  setState,
  showToast,
  useAppStore,
  useSession,
  VLM_EXPECTED_BYTES,
  writeSession,
} from "../store/appStore";
import { CullGrid } from "../components/CullGrid";
import { Filmstrip, neighbours, PhotoViewer } from "../components/PhotoViewer";
import { InfoTip, Segmented } from "../components/widgets";
import { ShootFolderPrompt } from "../components/ShootFolderPrompt";
import { LightroomGuideDialog } from "../dialogs/HelpDialogs";

export function cullFinishedText(reply: Pick<CullRunReply, "summary" | "savedMetadata">): string {
  const sum = reply.summary;
  const k = sum.keep + sum.romanticKept;
  const rescued =
    sum.vlmRescuedEyes > 0
      ? ` (${sum.vlmRescuedEyes} false blink${pluralSuffix(sum.vlmRescuedEyes)} rescued)`
      : "";
  const low = sum.lowQuality > 0 ? `, ${sum.lowQuality} low quality` : "";
  const dup = sum.duplicates === 1 ? "duplicate" : "duplicates";
  const saved =
    reply.savedMetadata > 0
      ? ` Saved automatically to ${reply.savedMetadata} file${pluralSuffix(reply.savedMetadata)}.`
      : "";
  return `AI Cull finished: ${k} keeper${pluralSuffix(k)} (${sum.romanticKept} romantic kept), ${sum.blurry} blurry, ${sum.closedEyes} closed eyes${rescued}${low}, ${sum.duplicates} ${dup}.${saved}`;
}

/** Eyes-closed slider: the percentage shown for a threshold, and the threshold for a position. */
export function eyesPercent(t: number): number {
  if (t <= 0.01) return 0;
  return Math.min(100, Math.max(1, Math.round(((t - 0.16) / 0.28) * 100)));
}
export function eyesThreshold(p: number): number {
  const t = Math.round(p);
  return t <= 0 ? 0 : Math.round((0.16 + (t / 100) * 0.28) * 1000) / 1000;
}
export function qualityPercent(q: number): number {
  if (q <= 0.01) return 0;
  return Math.min(100, Math.round((q / 0.72) * 100));
}
export function qualityThreshold(p: number): number {
  const t = Math.round(p);
  return t <= 0 ? 0 : Math.round((t / 100) * 0.72 * 100) / 100;
}

export function cullCounts(photos: PhotoEntry[], options = appStore.getState().cullOptions) {
  const count = (f: CullFilter) => filterPhotos(photos, f, options).length;
  return {
    all: photos.length,
    picked: count("picked"),
    rejected: count("rejected"),
    keep: count("keep"),
    romantic: count("romantic"),
    blurry: count("blurry"),
    closedEyes: count("closedEyes"),
    lowQuality: count("lowQuality"),
    duplicate: count("duplicate"),
  };
}

function Section({
  title,
  icon,
  tip,
  right,
  children,
}: {
  title: string;
  icon?: ReactNode;
  tip?: string;
  right?: ReactNode;
  children: ReactNode;
}) {
  return (
    <section className="border-b border-[#262c38] px-4 py-3.5">
      <div className="mb-2 flex items-center gap-1.5 text-[12px] font-semibold text-slate-200">
        {icon}
        {title}
        {tip && <InfoTip text={tip} align="left" />}
        <span className="ml-auto">{right}</span>
      </div>
      {children}
    </section>
  );
}

function SliderRow({
  label,
  icon,
  value,
  aria,
  min,
  max,
  step,
  controlValue,
  fillEnd,
  ends,
  tip,
  disabled,
  onChange,
}: {
  label: string;
  icon: ReactNode;
  value: string;
  aria: string;
  min: number;
  max: number;
  step: number;
  controlValue: number;
  fillEnd: number;
  ends: [string, string];
  tip?: string;
  disabled?: boolean;
  onChange: (v: number) => void;
}) {
  return (
    <div className={`py-2.5 ${disabled ? "opacity-45" : ""}`}>
      <div className="flex items-center gap-1.5 text-[12px] text-slate-300">
        {icon}
        {label}
        {tip && <InfoTip text={tip} align="left" />}
        <span className="ml-auto font-mono text-[11px] text-slate-200">{value}</span>
      </div>
      <input
        type="range"
        className="pq-slider"
        aria-label={aria}
        min={min}
        max={max}
        step={step}
        value={controlValue}
        disabled={disabled}
        style={
          { "--fill-start": "0%", "--fill-end": `${fillEnd.toFixed(1)}%` } as React.CSSProperties
        }
        onChange={(e) => onChange(Number(e.target.value))}
      />
      <div className="flex justify-between text-[10px] text-slate-500">
        <span>{ends[0]}</span>
        <span>{ends[1]}</span>
      </div>
    </div>
  );
}

function Toggle({
  checked,
  onChange,
  children,
  className = "",
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  children: ReactNode;
  className?: string;
}) {
  return (
    <label
      className={`flex cursor-pointer items-center gap-2 rounded-md border p-2.5 text-[12px] ${className}`}
    >
      <input
        type="checkbox"
        className="h-3.5 w-3.5 accent-blue-500"
        checked={checked}
        onChange={(e) => onChange(e.target.checked)}
      />
      {children}
    </label>
  );
}

export default function CullPage() {
  const navigate = useNavigate();
  const photos = useSession((st) => st.photos);
  const folder = useSession((st) => st.folder);
  const activePhotoId = useAppStore((st) => st.activePhotoId);
  const selectedIds = useAppStore((st) => st.selectedIds);
  const cullFilter = useAppStore((st) => st.cullFilter);
  const cullViewMode = useAppStore((st) => st.cullViewMode);
  const options = useAppStore((st) => st.cullOptions);
  const showBefore = useAppStore((st) => st.showBefore);
  const dngXmpMode = useAppStore((st) => st.dngXmpMode);
  const job = useAppStore((st) => st.job);
  const summary = useSession((st) => st.lastCullSummary);
  const history = useSession((st) => st.folderRunHistory);
  const vlmDownloading = useAppStore((st) => st.vlmDownloading);
  const vlmProgress = useAppStore((st) => st.vlmProgress);
  const caps = useVisionCapabilities();
  const vlm = caps.data?.vlm;

  const [guideOpen, setGuideOpen] = useState(false);
  const [autoSaveNotice, setAutoSaveNotice] = useState<{
    folder: string | null;
    count: number;
  } | null>(null);
  const [removingModel, setRemovingModel] = useState(false);
  const [running, setRunning] = useState(false);
  const [applying, setApplying] = useState(false);

  if (!photos.length) {
    return (
      <ShootFolderPrompt
        testId="cull-empty"
        title="Open a shoot folder to start culling"
        hint="No catalog import needed — choose any folder of RAW, DNG, or JPEG photos."
      />
    );
  }

  const visible = filterPhotos(photos, cullFilter, options);
  const visibleIds = visible.map((p) => p.id);
  const active = visible.find((p) => p.id === activePhotoId) ?? visible[0] ?? null;
  const counts = cullCounts(photos, options);
  const starMode = options.markMode === "star";
  const alreadyCulled =
    Boolean(history?.lastCullAt) || summary !== null || photos.some((p) => p.cull);
  const vision = options.engineMode === "localVisionModel";
  const preset = matchSelectionPreset(options);
  const installed = Boolean(vlm?.installed);
  const downloading = vlmDownloading || Boolean(vlm?.downloading);
  const editCandidates = photos.filter(isEditCandidate).length;

  const sameContext = (f: string | null, c: string | null) =>
    readSession().folder === f && (readSession().activeCollection?.id ?? null) === c;

  async function run() {
    const f = readSession().folder;
    const c = readSession().activeCollection?.id ?? null;
    setRunning(true);
    try {
      const reply = await bridge.runAiCull(appStore.getState().cullOptions, null, dngXmpMode);
      if (!sameContext(f, c)) return;
      replacePhotos(reply.photos);
      setAutoSaveNotice(reply.savedMetadata > 0 ? { folder: f, count: reply.savedMetadata } : null);
      writeSession(() => ({
        lastCullSummary: reply.summary,
        ...(reply.folderRunHistory ? { folderRunHistory: reply.folderRunHistory } : {}),
      }));
      clearJob("cull");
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
      const reply = await bridge.applyCullFlags(
        options.allowRomanticClosedEyes,
        options.markMode,
        options.selectionStars,
        dngXmpMode,
      );
      if (!sameContext(f, c)) return;
      replacePhotos(reply);
      const t = reply.filter((p) => p.flag !== 0 || p.rating > 0).length;
      setAutoSaveNotice({ folder: f, count: t });
      showToast(`Applied and saved AI selections to ${t} file${pluralSuffix(t)}.`, "success");
    } catch (error) {
      showToast(errorText(error), "error");
    } finally {
      setApplying(false);
    }
  }

  const flagOne = (id: string, flag: number) => markPhotos("flag", [id], flag);
  const rateOne = (id: string, rating: number) => markPhotos("rating", [id], rating);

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

  const eyesP = eyesPercent(options.eyesClosedThreshold);
  const qualityP = qualityPercent(options.qualityThreshold);
  const showLowQualityResult =
    summary !== null && (counts.lowQuality > 0 || summary.localVlmActive);
  const showDuplicateResult = counts.duplicate > 0;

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
    <div className="flex h-full" data-testid="cull-page">
      <aside className="flex w-[320px] shrink-0 flex-col overflow-y-auto border-r border-[#262c38] bg-[#12151c]">
        <div className="border-b border-[#262c38] px-4 py-3.5">
          <div className="flex items-center gap-1.5 text-[14px] font-semibold">
            <Sparkles size={16} className="text-blue-400" /> AI Culling Assistant
          </div>
          <p className="mt-1 text-[11px] text-slate-400">
            Never deletes files. It only marks your best shots with a flag or star rating so you can
            refine your picks here or back in Lightroom.
          </p>
        </div>

        <Section
          title="AI Culling Engine"
          icon={<Cpu size={14} className="text-slate-400" />}
          tip="Fast Built-in checks sharpness, closed eyes, romantic couples, and duplicate bursts with zero extra download. Full Vision AI adds a local Qwen3-VL 4B visual review of finalists to catch awkward expressions, bad lighting, and weak framing."
        >
          <Segmented
            className="w-full"
            value={options.engineMode}
            onChange={(v) => setCullOptions({ engineMode: v })}
            options={[
              {
                value: "basic",
                label: "Fast Built-in",
                title:
                  "Instant blur, closed eyes, romantic couple & duplicate burst culling (0 MB download).",
              },
              {
                value: "localVisionModel",
                label: "Full Vision AI",
                title:
                  "Adds local Qwen3-VL 4B visual review of finalists for awkward expressions, lighting & framing.",
                activeClass: "bg-indigo-600 text-white",
              },
            ]}
          />
          <p className="mt-2 text-[11px] text-slate-400">
            {vision
              ? "Reviews finalists with Qwen3-VL 4B for blur, expressions, light & framing, and double-checks closed eyes to rescue joyful laughs."
              : "Fast sharpness, closed-eye, romantic couple & duplicate burst culling."}
          </p>
          {vision && (
            <div className="mt-2 rounded-md border border-indigo-600/40 bg-indigo-500/10 p-2.5 text-[11px]">
              {installed ? (
                <div className="flex items-center gap-2">
                  <span
                    title={vlm?.modelName || "Qwen3-VL 4B Ready"}
                    className="flex min-w-0 flex-1 items-center gap-1 truncate text-emerald-300"
                  >
                    <Check size={13} /> {vlm?.modelName || "Qwen3-VL 4B Ready"}
                  </span>
                  <button
                    type="button"
                    title="Delete downloaded model files to free ~2.8 GB of disk space"
                    disabled={removingModel || job !== null}
                    onClick={async () => {
                      setRemovingModel(true);
                      try {
                        await removeVisionModel();
                      } finally {
                        setRemovingModel(false);
                      }
                    }}
                    className="inline-flex items-center gap-1 rounded px-1.5 py-0.5 text-rose-300 hover:bg-rose-500/10 disabled:opacity-40"
                  >
                    <Trash2 size={12} /> Remove
                  </button>
                </div>
              ) : downloading ? (
                <div>
                  <div className="flex justify-between text-indigo-100">
                    <span className="truncate">
                      {vlmProgress?.stage ?? "Downloading Qwen3-VL 4B…"}
                    </span>
                    <span className="font-mono">{Math.round(vlmProgress?.percent ?? 0)}%</span>
                  </div>
                  <div className="mt-1.5 h-1.5 overflow-hidden rounded-full bg-slate-800">
                    <div
                      className="h-full bg-indigo-500"
                      style={{ width: `${vlmProgress ? Math.min(100, vlmProgress.percent) : 2}%` }}
                    />
                  </div>
                  <div className="mt-1 flex items-center justify-between text-slate-400">
                    <span className="font-mono">
                      {Math.round((vlmProgress?.downloadedBytes ?? 0) / 1048576)} /{" "}
                      {Math.round((vlmProgress?.totalBytes ?? VLM_EXPECTED_BYTES) / 1048576)} MB
                    </span>
                    <button
                      type="button"
                      onClick={() => void cancelVisionModelDownload()}
                      className="inline-flex items-center gap-0.5 text-slate-300 hover:text-white"
                    >
                      <X size={12} /> Cancel
                    </button>
                  </div>
                </div>
              ) : (
                <div>
                  <p className="text-slate-300">
                    Free one-time ~2.8 GB download (<strong>Qwen3-VL 4B</strong>). Runs 100% locally
                    on your GPU with no cloud upload.
                  </p>
                  <button
                    type="button"
                    disabled={caps.data ? !caps.data.vlm.supportedOnPlatform : false}
                    onClick={() => void downloadVisionModel()}
                    className="mt-2 inline-flex w-full items-center justify-center gap-1 rounded-md bg-indigo-600 px-2 py-1.5 font-medium text-white hover:bg-indigo-500 disabled:opacity-40"
                  >
                    <Download size={13} /> Download Full AI Model (~2.8 GB)
                  </button>
                </div>
              )}
            </div>
          )}
        </Section>

        <Section
          title="Shooting Style"
          tip="Pick the preset closest to how you shoot, then fine-tune any slider below if you want."
          right={
            !preset ? <span className="text-[11px] font-normal text-amber-300">Custom</span> : null
          }
        >
          <div className="grid grid-cols-3 gap-1.5">
            {selectionPresets.map((p) => (
              <button
                key={p.id}
                type="button"
                title={p.summary}
                aria-pressed={preset?.id === p.id}
                onClick={() => applySelectionPreset(p.id)}
                className={`rounded-md border px-2 py-1.5 text-[12px] ${preset?.id === p.id ? "border-blue-500 bg-blue-600/20 text-blue-200" : "border-slate-700 text-slate-300 hover:bg-slate-800"}`}
              >
                {p.label}
              </button>
            ))}
          </div>
          <p className="mt-2 text-[11px] text-slate-400">
            {preset
              ? preset.summary
              : "Custom sensitivity sliders. Click any preset above to reset."}
          </p>
        </Section>

        <div className="space-y-2 border-b border-[#262c38] px-4 py-3.5">
          <Toggle
            checked={options.allowRomanticClosedEyes}
            onChange={(v) => setCullOptions({ allowRomanticClosedEyes: v })}
            className="border-rose-600/30 bg-rose-500/5"
          >
            <Heart size={13} className="text-rose-400" /> Keep romantic closed-eye couple shots{" "}
            <InfoTip
              text="When two faces are close together, closed eyes stay in your keepers instead of being rejected as blinks."
              align="left"
            />
          </Toggle>
          <Toggle
            checked={options.groupDuplicates}
            onChange={(v) => setCullOptions({ groupDuplicates: v })}
            className="border-slate-700"
          >
            <Layers size={13} className="text-slate-400" /> Group burst duplicates{" "}
            <InfoTip
              text="Keeps the sharpest open-eyed frame from each rapid burst."
              align="left"
            />
          </Toggle>
        </div>

        <Section
          title="Mark Selections With"
          tip="Pick Flags (P/X) work fast inside Pelquora AI Editor and auto-save to metadata. Star Ratings also transfer straight into Lightroom Classic via Read Metadata from Files."
          right={
            <button
              type="button"
              onClick={() => setGuideOpen(true)}
              className="inline-flex items-center gap-1 text-[11px] font-normal text-blue-400 hover:underline"
            >
              <BookOpen size={12} /> LrC Guide
            </button>
          }
        >
          <Segmented
            className="w-full"
            value={options.markMode}
            onChange={(v) => setMarkMode(v)}
            options={[
              {
                value: "flag",
                label: (
                  <>
                    <Flag size={13} /> Pick Flag
                  </>
                ),
              },
              {
                value: "star",
                label: (
                  <>
                    <Star size={13} /> Star Rating
                  </>
                ),
                activeClass: "bg-amber-500 text-neutral-900",
              },
            ]}
          />
          {starMode && (
            <div className="mt-2 flex gap-1">
              {[1, 2, 3, 4, 5].map((n) => (
                <button
                  key={n}
                  type="button"
                  aria-pressed={options.selectionStars === n}
                  onClick={() => setMarkMode("star", n)}
                  className={`inline-flex flex-1 items-center justify-center gap-0.5 rounded border py-1 text-[12px] ${options.selectionStars === n ? "border-amber-500 bg-amber-500/20 text-amber-200" : "border-slate-700 text-slate-400"}`}
                >
                  {n}
                  <Star size={11} />
                </button>
              ))}
            </div>
          )}
          <label className="mt-2 flex items-center gap-2 text-[12px] text-slate-300">
            <input
              type="checkbox"
              className="accent-blue-500"
              checked={options.autoApplyFlags}
              onChange={(e) => setAutoApplyFlags(e.target.checked)}
            />
            {starMode
              ? `Auto-rate Keepers (${options.selectionStars}★)`
              : "Auto-flag Picks & Rejects"}
            <InfoTip
              align="left"
              text={
                starMode
                  ? `Sets ${options.selectionStars}★ on sharp keepers and leaves blurry, blink, and duplicate frames unrated.`
                  : "Sets Pick flags on keepers and Reject flags on blurry, blink, and duplicate frames."
              }
            />
          </label>
        </Section>

        <div className="border-b border-[#262c38] px-4 py-1.5">
          <div className="divide-y divide-[#262c38]">
            <SliderRow
              label="Blur Sensitivity"
              icon={<Focus size={13} />}
              value={`${Math.round(100 * options.blurThreshold)}%`}
              aria="Blur sensitivity"
              min={0.12}
              max={0.42}
              step={0.02}
              controlValue={options.blurThreshold}
              fillEnd={((options.blurThreshold - 0.12) / 0.3) * 100}
              ends={["Forgiving", "Strict focus"]}
              onChange={(v) => setCullOptions({ blurThreshold: v })}
            />
            <SliderRow
              label="Eyes Closed"
              icon={<EyeOff size={13} />}
              value={eyesP === 0 ? "Off" : `${eyesP}%`}
              aria="Eyes closed sensitivity"
              min={0}
              max={100}
              step={5}
              controlValue={eyesP}
              fillEnd={eyesP}
              ends={["Off", "Strict blinks"]}
              tip="Higher catches subtle blinks. Lower (or Off) avoids false flags on smiles or wide shots."
              onChange={(v) => setCullOptions({ eyesClosedThreshold: eyesThreshold(v) })}
            />
            <SliderRow
              label="Duplicates"
              icon={<Layers size={13} />}
              value={`${Math.round(100 * options.duplicateSensitivity)}%`}
              aria="Duplicate detection sensitivity"
              min={0}
              max={1}
              step={0.05}
              controlValue={options.duplicateSensitivity}
              fillEnd={100 * options.duplicateSensitivity}
              ends={["Tight bursts", "Broader groups"]}
              tip="Lower groups only near-identical rapid bursts. Higher groups wider pose sequences."
              disabled={!options.groupDuplicates}
              onChange={(v) => setCullOptions({ duplicateSensitivity: v })}
            />
            {vision && (
              <SliderRow
                label="Visual Quality"
                icon={<Eye size={13} />}
                value={qualityP === 0 ? "Off" : `${qualityP}%`}
                aria="Visual quality filter sensitivity"
                min={0}
                max={100}
                step={5}
                controlValue={qualityP}
                fillEnd={qualityP}
                ends={["Off", "Strict quality"]}
                tip="Flags weak framing, bad lighting, and awkward facial expressions during Full Vision AI review. Set to Off to skip visual filtering."
                onChange={(v) => setCullOptions({ qualityThreshold: qualityThreshold(v) })}
              />
            )}
          </div>
        </div>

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
              ? "Analyzing Shoot…"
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
                <AlertTriangle size={13} className="shrink-0" /> Face & eye detection was
                unavailable (blur and duplicates only). Reinstall Pelquora AI Editor to restore the
                ONNX face runtime.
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

        <div className="mt-auto border-t border-[#262c38] px-4 py-3">
          <div className="mb-2 flex flex-wrap gap-x-3 gap-y-1 text-[11px] text-slate-500">
            <span>
              <kbd className="font-mono text-slate-300">P</kbd> Pick
            </span>
            <span>
              <kbd className="font-mono text-slate-300">X</kbd> Reject
            </span>
            <span>
              <kbd className="font-mono text-slate-300">U</kbd> Clear
            </span>
            <span>
              <kbd className="font-mono text-slate-300">1–5</kbd> Stars
            </span>
          </div>
          <button
            type="button"
            onClick={() => {
              if (editCandidates > 0) setEditOnlyPicked(true);
              navigate("/edit");
            }}
            className="inline-flex w-full items-center justify-center gap-1.5 rounded-md bg-emerald-600 px-3 py-2 text-[13px] font-semibold text-white hover:bg-emerald-500"
          >
            Continue to Edit (
            {editCandidates > 0 ? `${editCandidates} Selected` : `${photos.length} All`}){" "}
            <ArrowRight size={14} />
          </button>
        </div>
      </aside>

      <div className="flex min-w-0 flex-1 flex-col">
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
        <div className="min-h-0 flex-1">
          {cullViewMode === "grid" ? (
            <CullGrid
              photos={visible}
              activePhotoId={active?.id ?? null}
              selectedIds={selectedIds}
              markMode={options.markMode}
              selectionStars={options.selectionStars}
              onSelect={(id, e) =>
                selectPhoto(id, { multi: e.ctrlKey || e.metaKey, range: e.shiftKey, visibleIds })
              }
              onDoubleClick={(id) => {
                selectPhoto(id);
                setState({ cullViewMode: "loupe" });
              }}
              onToggleFlag={(id, flag) => void flagOne(id, flag)}
              onToggleStar={(id, rating) => void rateOne(id, rating)}
            />
          ) : (
            <div className="flex h-full flex-col">
              <div className="min-h-0 flex-1">
                <PhotoViewer
                  photo={active}
                  showBefore={showBefore}
                  canPrev={active ? visibleIds.indexOf(active.id) > 0 : false}
                  canNext={
                    active
                      ? visibleIds.indexOf(active.id) >= 0 &&
                        visibleIds.indexOf(active.id) < visibleIds.length - 1
                      : false
                  }
                  onToggleBefore={() => setState({ showBefore: !appStore.getState().showBefore })}
                  onPrev={() =>
                    active && selectPhoto(visibleIds[visibleIds.indexOf(active.id) - 1])
                  }
                  onNext={() =>
                    active && selectPhoto(visibleIds[visibleIds.indexOf(active.id) + 1])
                  }
                  onFlag={(flag) => active && void flagOne(active.id, flag)}
                  onRating={(rating) => active && void rateOne(active.id, rating)}
                  ahead={neighbours(visible, active?.id)}
                />
              </div>
              <Filmstrip
                photos={visible}
                activePhotoId={active?.id ?? null}
                selectedIds={selectedIds}
                onSelect={(id, m) => selectPhoto(id, { ...m, visibleIds })}
              />
            </div>
          )}
        </div>
      </div>
      <LightroomGuideDialog open={guideOpen} onClose={() => setGuideOpen(false)} />
    </div>
  );
}
