// The profiles page "/profiles": starter and personal AI editing profiles, creation, import,
// deletion, the active profile and training from four sources.
import { useState } from "react";
import { useForm } from "react-hook-form";
import {
  BookOpen,
  Check,
  Database,
  FileImage,
  FolderUp,
  Plus,
  Shield,
  Sliders,
  Sparkles,
  Trash2,
  Upload,
  User,
  X,
  Zap,
} from "lucide-react";
import * as bridge from "../lib/bridge";
import { queryClient, useProfiles } from "../lib/queries";
import type { ProfileSummary } from "../lib/types";
import {
  errorText,
  folderLeafName,
  grouped,
  pluralSuffix,
  setTrainSampleMode,
  showToast,
  startProfileTraining,
  useAppStore,
  useSession,
} from "../store/appStore";
import { InfoTip } from "../components/widgets";
import { TrainingGuideDialog } from "../dialogs/HelpDialogs";

const reload = () => queryClient.refetchQueries({ queryKey: ["profiles"] });

export function fromCurrentShootTitle(n: number, folder: string | null): string {
  if (n === 0) return "Open a shoot and edit at least one photo in the Edit tab first";
  return `Learn from ${n} edited photo${pluralSuffix(n)} in ${folder ? folderLeafName(folder) : "current shoot"}`;
}

export const maxSamplesFor = (mode: "smart" | "all") => (mode === "smart" ? 3000 : null);

export default function ProfilesPage() {
  const profilesQuery = useProfiles();
  const profiles = profilesQuery.data ?? [];
  const folder = useSession((s) => s.folder);
  const photos = useSession((s) => s.photos);
  const trainSampleMode = useAppStore((s) => s.trainSampleMode);
  const trainingJob = useAppStore((s) => s.trainingJob);
  const trainingProfileId = useAppStore((s) => s.trainingProfileId);
  const [guideOpen, setGuideOpen] = useState(false);
  const [created, setCreated] = useState<{ id: string; name: string } | null>(null);
  const [creating, setCreating] = useState(false);
  const form = useForm<{ name: string }>({ defaultValues: { name: "" } });

  const starters = profiles.filter((p) => p.isStarter);
  const personal = profiles.filter((p) => !p.isStarter);
  const editedCount = photos.filter((p) => p.edited).length;
  const training = trainingJob !== null;

  async function makeActive(p: ProfileSummary) {
    try {
      await bridge.setActiveProfile(p.id);
      await reload();
      showToast("Active AI editing profile updated.", "success");
    } catch (e) {
      showToast(errorText(e), "error");
    }
  }

  async function remove(p: ProfileSummary) {
    try {
      await bridge.deleteProfile(p.id);
      if (created?.id === p.id) setCreated(null);
      await reload();
      showToast("Personal profile deleted.", "info");
    } catch (e) {
      showToast(errorText(e), "error");
    }
  }

  async function importFile() {
    const path = await bridge.chooseProfileFile();
    if (!path) return;
    try {
      await bridge.importProfile(path);
      await reload();
      showToast("Imported .pqprofile successfully.", "success");
    } catch (e) {
      showToast(errorText(e), "error");
    }
  }

  const onCreate = form.handleSubmit(async ({ name }) => {
    const trimmed = name.trim();
    if (!trimmed) {
      showToast("Enter a name for your personal AI profile.", "error");
      return;
    }
    setCreating(true);
    try {
      const reply = await bridge.createProfile(trimmed);
      form.reset({ name: "" });
      await reload();
      const mine = reply.filter((p) => !p.isStarter);
      const target = mine.find((p) => p.isActive) ?? mine.find((p) => p.name === trimmed) ?? null;
      setCreated(target ? { id: target.id, name: target.name } : null);
    } catch (e) {
      showToast(errorText(e), "error");
    } finally {
      setCreating(false);
    }
  });

  async function train(p: ProfileSummary, kind: "lightroom" | "files" | "folder" | "currentShoot") {
    const maxSamples = maxSamplesFor(trainSampleMode);
    if (kind === "lightroom") {
      const catalogPath = await bridge.chooseLightroomCatalog(
        `Choose an Exported Lightroom Catalog (.lrcat) to Train "${p.name}"`,
      );
      if (!catalogPath) return;
      setCreated(null);
      await startProfileTraining({
        kind,
        profileId: p.id,
        profileName: p.name,
        catalogPath,
        maxSamples,
      });
    } else if (kind === "files") {
      const files = await bridge.choosePhotoFiles(
        `Select Edited RAW/DNG Photos to Train "${p.name}"`,
      );
      if (!files?.length) return;
      setCreated(null);
      await startProfileTraining({ kind, profileId: p.id, profileName: p.name, files, maxSamples });
    } else if (kind === "folder") {
      const chosen = await bridge.chooseFolder(
        `Choose a Folder of Edited RAW/DNG Photos to Train "${p.name}"`,
      );
      if (!chosen) return;
      setCreated(null);
      await startProfileTraining({
        kind,
        profileId: p.id,
        profileName: p.name,
        folder: chosen,
        maxSamples,
      });
    } else {
      setCreated(null);
      await startProfileTraining({ kind, profileId: p.id, profileName: p.name });
    }
  }

  const mae = (p: ProfileSummary) =>
    p.exposureMae !== null && p.exposureMae !== undefined ? (
      <span className="font-mono">±{p.exposureMae.toFixed(2)} EV MAE</span>
    ) : null;

  return (
    <div className="h-full overflow-y-auto" data-testid="profiles-page">
      <div className="mx-auto max-w-[56rem] space-y-5 px-6 pb-20 pt-6">
        <div className="flex items-start gap-4">
          <div className="min-w-0 flex-1">
            <h1 className="flex items-center gap-2 text-[20px] font-semibold">
              <Sparkles size={18} className="text-blue-400" /> AI Editing Profiles
            </h1>
            <p className="mt-1 text-[13px] text-slate-400">
              Start immediately with the built-in Natural & Clean starter profile, or train your own
              personal profile locally on your computer.
            </p>
          </div>
          <button
            type="button"
            onClick={() => void importFile()}
            className="inline-flex items-center gap-1.5 rounded-md border border-slate-700 bg-slate-800 px-3 py-1.5 text-[12px] hover:bg-slate-700"
          >
            <Upload size={14} /> Import .pqprofile
          </button>
        </div>

        <section>
          <h2 className="mb-2 flex items-center gap-1.5 text-[13px] font-semibold text-slate-300">
            <Shield size={14} /> Starter Profiles
          </h2>
          <div className="space-y-2">
            {starters.map((p) => (
              <div
                key={p.id}
                className={`flex items-center gap-3 rounded-lg border p-3 ${p.isActive ? "border-blue-500/70 bg-blue-500/5" : "border-[#262c38] bg-[#151820]"}`}
                data-testid="starter-profile"
              >
                <div className="min-w-0 flex-1">
                  <div className="flex items-center gap-2 text-[14px] font-semibold">
                    {p.name}
                    <span className="rounded bg-slate-700 px-1.5 text-[10px] font-normal text-slate-300">
                      Built-In Starter
                    </span>
                    {p.isActive && (
                      <span className="inline-flex items-center gap-0.5 rounded bg-blue-600/30 px-1.5 text-[10px] font-normal text-blue-200">
                        <Check size={10} /> Active
                      </span>
                    )}
                  </div>
                  <p className="mt-0.5 text-[12px] text-slate-400">
                    {p.notes ||
                      "Built-in starter photographer look ready for 1-click AI Auto-Adjust."}
                  </p>
                  <div className="mt-1 flex flex-wrap gap-3 text-[11px] text-slate-500">
                    <span>{grouped(p.sampleCount)} trained photos</span>
                    <span>{p.stageLabel}</span>
                    {mae(p)}
                  </div>
                </div>
                {!p.isActive && (
                  <button
                    type="button"
                    onClick={() => void makeActive(p)}
                    className="rounded-md bg-blue-600 px-3 py-1.5 text-[12px] text-white hover:bg-blue-500"
                  >
                    Use Starter Profile
                  </button>
                )}
              </div>
            ))}
          </div>
        </section>

        <section>
          <div className="mb-2 flex items-center justify-between">
            <h2 className="flex items-center gap-1.5 text-[13px] font-semibold text-slate-300">
              <User size={14} /> Train Your Own Personal Profile
            </h2>
            <button
              type="button"
              onClick={() => setGuideOpen(true)}
              className="inline-flex items-center gap-1 text-[12px] text-blue-400 hover:underline"
            >
              <BookOpen size={13} /> Read detailed training instructions →
            </button>
          </div>
          <div className="grid gap-3 text-[12px] text-slate-400 md:grid-cols-3">
            <div className="rounded-lg border border-blue-700/50 bg-[#151820] p-3">
              <div className="mb-1 flex items-center gap-1.5 font-semibold text-slate-200">
                <Database size={14} className="text-blue-400" /> 1. Exported Lightroom Catalog
              </div>
              In Lightroom Classic, select your best finished color edits (500+ recommended), then
              choose <strong className="text-slate-200">File → Export as Catalog…</strong> and check{" "}
              <strong className="text-slate-200">Export selected photos only</strong>. Checking{" "}
              <strong className="text-slate-200">Build / Include Smart Previews</strong> makes large
              DNG catalogs train even faster.
              <p className="mt-1 text-amber-300">
                Export a catalog of just your best edits rather than selecting your main full
                catalog (read-only, never modified).
              </p>
            </div>
            <div className="rounded-lg border border-[#262c38] bg-[#151820] p-3">
              <div className="mb-1 flex items-center gap-1.5 font-semibold text-slate-200">
                <FileImage size={14} /> 2. Edited Files or Folder
              </div>
              Want to pick specific photos or a folder instead? In Lightroom, select finished photos
              and press <strong className="text-slate-200">⌘S</strong> (Mac) or{" "}
              <strong className="text-slate-200">Ctrl+S</strong> (Windows) to write edits to{" "}
              <code>.xmp</code> or DNG files, then select those files or folder below.
            </div>
            <div className="rounded-lg border border-emerald-700/50 bg-[#151820] p-3">
              <div className="mb-1 flex items-center gap-1.5 font-semibold text-slate-200">
                <Sliders size={14} className="text-emerald-400" /> 3. Inside Pelquora AI Editor
              </div>
              No other editing software needed. Open a shoot, adjust photos in the{" "}
              <strong className="text-slate-200">2. Edit</strong> tab (you can start from the
              Starter Profile and tweak to taste), then click{" "}
              <strong className="text-slate-200">From Current Shoot</strong>. Keep adding shoots as
              you go.
            </div>
          </div>
        </section>

        <form onSubmit={onCreate} className="flex gap-2">
          <input
            aria-label="New profile name"
            placeholder="New profile name (e.g. My Wedding Look)"
            className="min-w-0 flex-1 rounded-md border border-slate-700 bg-[#0f1217] px-3 py-2 text-[13px] placeholder:text-slate-600 focus:border-blue-500 focus:outline-none"
            {...form.register("name")}
          />
          <button
            type="submit"
            disabled={creating}
            className="inline-flex items-center gap-1.5 rounded-md bg-emerald-600 px-3 py-2 text-[13px] font-medium text-white hover:bg-emerald-500 disabled:opacity-50"
          >
            <Plus size={14} /> {creating ? "Creating…" : "Create Personal Profile"}
          </button>
        </form>

        {personal.length > 0 && (
          <div className="flex items-center gap-3 text-[12px]">
            <span className="flex items-center gap-1.5 text-slate-300">
              <Zap size={13} className="text-amber-400" /> Large catalog training
              <InfoTip
                align="left"
                text="Smart Sample picks up to 3,000 evenly spaced photos across your dates and shoots for nearly identical accuracy 3× faster. Training runs in the background so you can cull and edit while it finishes, and auto-saves every 200 photos so you can pause and resume anytime."
              />
            </span>
            <div className="inline-flex rounded-md border border-slate-700 p-0.5">
              {(["smart", "all"] as const).map((m) => (
                <button
                  key={m}
                  type="button"
                  aria-pressed={trainSampleMode === m}
                  onClick={() => setTrainSampleMode(m)}
                  className={`rounded px-2.5 py-1 ${trainSampleMode === m ? "bg-slate-700 text-white" : "text-slate-400"}`}
                >
                  {m === "smart" ? "Smart Sample (up to 3,000)" : "All Photos"}
                </button>
              ))}
            </div>
          </div>
        )}

        {personal.length === 0 ? (
          <div className="rounded-lg border border-dashed border-slate-700 p-5 text-center text-[12px] text-slate-400">
            No personal profiles yet. Name and create one above, then train it using any of the 3
            options — you can start with a single edited shoot and keep adding more over time (500+
            edited photos recommended for best accuracy).
          </div>
        ) : (
          <div className="space-y-3">
            {personal.map((p) => {
              const inTraining = trainingProfileId === p.id;
              return (
                <div key={p.id}>
                  <div
                    className={`rounded-lg border p-3 ${p.isActive ? "border-emerald-500/60 bg-emerald-500/5" : "border-[#262c38] bg-[#151820]"}`}
                    data-testid="personal-profile"
                  >
                    <div className="flex items-start gap-3">
                      <div className="min-w-0 flex-1">
                        <div className="flex flex-wrap items-center gap-2 text-[14px] font-semibold">
                          {p.name}
                          {p.isActive && (
                            <span className="rounded bg-emerald-600/30 px-1.5 text-[10px] font-normal text-emerald-200">
                              Active
                            </span>
                          )}
                          {inTraining && (
                            <span className="inline-flex items-center gap-1 rounded bg-blue-600/30 px-1.5 text-[10px] font-normal text-blue-200">
                              <span className="pq-pulse h-1.5 w-1.5 rounded-full bg-emerald-400" />{" "}
                              Training in background
                            </span>
                          )}
                        </div>
                        <div className="mt-1 flex flex-wrap gap-3 text-[11px] text-slate-500">
                          <span>
                            {grouped(p.sampleCount)} trained photo{pluralSuffix(p.sampleCount)}
                          </span>
                          <span>
                            {p.isTrained
                              ? p.stageLabel
                              : "Not trained yet — pick a training source below"}
                          </span>
                          {mae(p)}
                        </div>
                      </div>
                      {!p.isActive && (
                        <button
                          type="button"
                          onClick={() => void makeActive(p)}
                          className="rounded-md border border-slate-700 px-2.5 py-1 text-[12px] hover:bg-slate-800"
                        >
                          Set Active
                        </button>
                      )}
                      <button
                        type="button"
                        disabled={inTraining}
                        title={
                          inTraining
                            ? "Pause background training before deleting this profile"
                            : "Delete personal profile"
                        }
                        onClick={() => void remove(p)}
                        className="rounded-md p-1.5 text-rose-400 hover:bg-rose-500/10 disabled:opacity-40"
                      >
                        <Trash2 size={14} />
                      </button>
                    </div>
                    <div className="mt-3 flex flex-wrap gap-1.5 border-t border-[#262c38] pt-3 text-[12px]">
                      <button
                        type="button"
                        disabled={training}
                        title="Import edits read-only from an exported Lightroom Classic .lrcat catalog"
                        onClick={() => void train(p, "lightroom")}
                        className="inline-flex items-center gap-1 rounded-md border border-blue-600/50 px-2.5 py-1 text-blue-200 hover:bg-blue-600/10 disabled:opacity-40"
                      >
                        <Database size={13} /> Lightroom Catalog (.lrcat)…
                      </button>
                      <button
                        type="button"
                        disabled={training || editedCount === 0}
                        title={fromCurrentShootTitle(editedCount, folder)}
                        onClick={() => void train(p, "currentShoot")}
                        className="inline-flex items-center gap-1 rounded-md border border-emerald-600/50 px-2.5 py-1 text-emerald-200 hover:bg-emerald-600/10 disabled:opacity-40"
                      >
                        <Sliders size={13} /> From Current Shoot
                        {editedCount > 0 ? ` (${editedCount} edited)` : ""}
                      </button>
                      <button
                        type="button"
                        disabled={training}
                        title="Select individual edited RAW/DNG files (with .xmp sidecars or embedded DNG edits)"
                        onClick={() => void train(p, "files")}
                        className="inline-flex items-center gap-1 rounded-md border border-slate-700 px-2.5 py-1 text-slate-200 hover:bg-slate-800 disabled:opacity-40"
                      >
                        <FileImage size={13} /> Select Files…
                      </button>
                      <button
                        type="button"
                        disabled={training}
                        title="Scan a folder of edited RAW/DNG files (with .xmp sidecars or embedded DNG edits)"
                        onClick={() => void train(p, "folder")}
                        className="inline-flex items-center gap-1 rounded-md border border-slate-700 px-2.5 py-1 text-slate-200 hover:bg-slate-800 disabled:opacity-40"
                      >
                        <FolderUp size={13} /> Select Folder…
                      </button>
                    </div>
                  </div>
                  {created?.id === p.id && (
                    <div
                      role="status"
                      aria-live="polite"
                      className="mt-1.5 flex items-center gap-1.5 rounded-md border border-emerald-600/40 bg-emerald-500/10 px-3 py-2 text-[12px] text-emerald-200"
                    >
                      <Check size={13} /> Created “{created.name}”. Next, train it from an exported
                      Lightroom catalog, selected files, or edits in Pelquora AI Editor.
                      <button
                        type="button"
                        aria-label="Dismiss confirmation"
                        onClick={() => setCreated(null)}
                        className="ml-auto text-emerald-300 hover:text-white"
                      >
                        <X size={13} />
                      </button>
                    </div>
                  )}
                </div>
              );
            })}
          </div>
        )}
      </div>
      <TrainingGuideDialog open={guideOpen} onClose={() => setGuideOpen(false)} />
    </div>
  );
}
