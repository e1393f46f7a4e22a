// The cull's engine choice with the local vision model's state: ready (with Remove), downloading
// (with progress and Cancel), offered for download, or not set up (with what sets it up).
import { useState } from "react";
import { Check, Cpu, Download, Trash2, X } from "lucide-react";
import { useVisionCapabilities } from "../../lib/queries";
import {
  cancelVisionModelDownload,
  downloadVisionModel,
  removeVisionModel,
  setCullOptions,
  useAppStore,
  VLM_EXPECTED_BYTES,
} from "../../store/appStore";
import { Segmented } from "../../components/widgets";
import { visionUnavailableText } from "../../dialogs/HelpDialogs";
import { Section } from "./CullWidgets";

export function CullModelPanel() {
  const options = useAppStore((st) => st.cullOptions);
  const job = useAppStore((st) => st.job);
  const vlmDownloading = useAppStore((st) => st.vlmDownloading);
  const vlmProgress = useAppStore((st) => st.vlmProgress);
  const caps = useVisionCapabilities();
  const vlm = caps.data?.vlm;
  const [removingModel, setRemovingModel] = useState(false);
  const vision = options.engineMode === "localVisionModel";
  const installed = Boolean(vlm?.installed);
  const downloading = vlmDownloading || Boolean(vlm?.downloading);
  return (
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
                <span className="truncate">{vlmProgress?.stage ?? "Downloading Qwen3-VL 4B…"}</span>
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
          ) : vlm && !vlm.supportedOnPlatform ? (
            // No download is offered until the model is set up: what sets it up is said instead.
            <p className="text-amber-200" data-testid="vision-not-set-up">
              {visionUnavailableText(vlm.modelName)}
            </p>
          ) : (
            <div>
              <p className="text-slate-300">
                Free one-time ~2.8 GB download (<strong>Qwen3-VL 4B</strong>). Runs 100% locally
                with no cloud upload.
              </p>
              <button
                type="button"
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
  );
}
