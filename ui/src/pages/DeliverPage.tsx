// The deliver page "/deliver": JPEG export of the chosen photos and publication as an online
// gallery after a device sign-in with the gallery service.
import { useEffect, useRef, useState } from "react";
import { useForm } from "react-hook-form";
import { BookOpen, Cloud, Download, ExternalLink, Key, LogOut } from "lucide-react";
import * as bridge from "../lib/bridge";
import { queryClient, usePelquoraStatus } from "../lib/queries";
import type { CullOptions, ExportReply, PhotoEntry, PublishReply, SignInStart } from "../lib/types";
import {
  clearJob,
  errorText,
  folderLeafName,
  isSelectedPhoto,
  listedItems,
  pluralSuffix,
  readSession,
  selectionLabel,
  setDngXmpMode,
  showToast,
  syncCollectionsNow,
  type Toast,
  updateActiveCollection,
  useAppStore,
  useSession,
} from "../store/appStore";
import { ShootFolderPrompt } from "../components/ShootFolderPrompt";
import { LightroomGuideDialog } from "../dialogs/HelpDialogs";

export type DeliverChoice = "picked" | "edited" | "all";

/**
 * The notice after an export: the count written and where, and with failures their count and
 * the reasons, as the export gave them.
 */
export function exportedNotice(reply: ExportReply): [string, Toast["tone"]] {
  const failed = reply.failed > 0 ? ` (${reply.failed} failed)` : "";
  const text = `Exported ${reply.exported} JPEG${pluralSuffix(reply.exported)} to ${folderLeafName(reply.destDir)}${failed}`;
  if (reply.failed === 0) return [`${text}.`, "success"];
  const reasons = reply.errors ?? [];
  return [reasons.length ? `${text}: ${listedItems(reasons, "; ")}.` : `${text}.`, "error"];
}

export function effectiveChoice(
  choice: DeliverChoice,
  photos: PhotoEntry[],
  cullOptions?: CullOptions,
): DeliverChoice {
  const picked = photos.some((p) => isSelectedPhoto(p, cullOptions));
  const edited = photos.some((p) => p.edited);
  if (choice === "picked" && !picked) return edited ? "edited" : "all";
  if (choice === "edited" && !edited) return picked ? "picked" : "all";
  return choice;
}

/** The photos delivered: "picked" is the cull page's "Picked" set, the same photos it counts. */
export function deliverSet(
  choice: DeliverChoice,
  photos: PhotoEntry[],
  cullOptions?: CullOptions,
): PhotoEntry[] {
  if (choice === "picked") return photos.filter((p) => isSelectedPhoto(p, cullOptions));
  if (choice === "edited") return photos.filter((p) => p.edited);
  return photos;
}

export const longEdgeFor = (preset: string): number | null =>
  preset === "web2048" ? 2048 : preset === "print3600" ? 3600 : null;
export const pollSeconds = (interval: number) => Math.max(3, interval || 0);

// An address the gallery service gave (approval page, gallery) opens only when it is https and
// on the configured service's own origin.
export function isServicePage(url: string, serviceOrigin: string): boolean {
  try {
    const page = new URL(url);
    const service = new URL(serviceOrigin);
    return (
      page.protocol === "https:" && service.protocol === "https:" && page.origin === service.origin
    );
  } catch {
    return false;
  }
}

// The moment a device code's lifetime ends, from when it was started.
export const signInDeadline = (startedAt: number, expiresIn: number) =>
  startedAt + Math.max(0, expiresIn || 0) * 1000;

export const SIGN_IN_EXPIRED =
  "Sign-in code expired — click Sign in to Pelquora to start a fresh one.";

interface ExportForm {
  sizePreset: "full" | "print3600" | "web2048";
  quality: number;
}
interface GalleryForm {
  title: string;
  purpose: "client" | "website";
}

export default function DeliverPage() {
  const photos = useSession((s) => s.photos);
  const folder = useSession((s) => s.folder);
  const collectionName = useSession((s) => s.activeCollection?.name ?? null);
  const cullOptions = useAppStore((s) => s.cullOptions);
  const dngXmpMode = useAppStore((s) => s.dngXmpMode);
  const statusQuery = usePelquoraStatus();
  const status = statusQuery.data;

  const [deliverChoice, setDeliverChoice] = useState<DeliverChoice>("picked");
  const [pendingSignIn, setPendingSignIn] = useState<SignInStart | null>(null);
  const [lastPublish, setLastPublish] = useState<PublishReply | null>(null);
  const [lastExportDir, setLastExportDir] = useState<string | null>(null);
  const [guideOpen, setGuideOpen] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [publishing, setPublishing] = useState(false);

  const exportForm = useForm<ExportForm>({ defaultValues: { sizePreset: "full", quality: 92 } });
  const galleryForm = useForm<GalleryForm>({
    defaultValues: { title: "New Client Gallery", purpose: "client" },
  });

  useEffect(() => {
    setDeliverChoice("picked");
    setLastPublish(null);
    setLastExportDir(null);
    galleryForm.reset({
      title: collectionName || folderLeafName(folder) || "New Client Gallery",
      purpose: "client",
    });
    // the form object is stable
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [folder, collectionName]);

  // Device sign-in polling: one poll at a time, every max(3, pollInterval) seconds, and none
  // once the code's lifetime (expiresIn) has run out.
  const signInRef = useRef<SignInStart | null>(null);
  signInRef.current = pendingSignIn;
  useEffect(() => {
    if (!pendingSignIn) return;
    const mine = pendingSignIn;
    const deadline = signInDeadline(Date.now(), mine.expiresIn);
    let busy = false;
    let alive = true;
    const expire = () => {
      alive = false;
      clearInterval(timer);
      clearTimeout(expiry);
      if (signInRef.current !== mine) return;
      setPendingSignIn(null);
      showToast(SIGN_IN_EXPIRED, "error");
    };
    const expiry = setTimeout(expire, Math.max(0, deadline - Date.now()));
    const timer = setInterval(
      async () => {
        if (busy || !alive) return;
        if (Date.now() >= deadline) {
          expire();
          return;
        }
        busy = true;
        try {
          const reply = await bridge.pelquoraPollSignIn();
          if (!alive || signInRef.current !== mine) return;
          if (reply.state === "approved") {
            setPendingSignIn(null);
            await queryClient.refetchQueries({ queryKey: ["pelquora-status"] });
            showToast(`Connected to Pelquora Galleries (${reply.studio})!`, "success");
          } else if (
            reply.state === "denied" ||
            reply.state === "expired" ||
            reply.state === "error"
          ) {
            setPendingSignIn(null);
            showToast(reply.message, "error");
          }
        } catch {
          // a failed poll is retried at the next tick
        } finally {
          busy = false;
        }
      },
      pollSeconds(pendingSignIn.pollInterval) * 1000,
    );
    return () => {
      alive = false;
      clearInterval(timer);
      clearTimeout(expiry);
    };
  }, [pendingSignIn]);

  if (!photos.length) {
    return <ShootFolderPrompt testId="deliver-empty" title="Open a shoot folder first" />;
  }

  const effective = effectiveChoice(deliverChoice, photos, cullOptions);
  const chosen = deliverSet(effective, photos, cullOptions);
  const ids = chosen.map((p) => p.id);
  // The same photos, and the same count, as the cull page's "Picked" filter and chip.
  const pickedCount = photos.filter((p) => isSelectedPhoto(p, cullOptions)).length;
  const editedCount = photos.filter((p) => p.edited).length;
  const hasDng = photos.some((p) => p.filename.toLowerCase().endsWith(".dng"));
  // The form's watch re-reads at each render: the compiler leaves this component as written.
  // eslint-disable-next-line react-hooks/incompatible-library
  const quality = exportForm.watch("quality");
  const n = chosen.length;

  const onExport = exportForm.handleSubmit(async (values) => {
    setExporting(true);
    try {
      const dest = await bridge.chooseFolder("Choose Export Folder for JPEGs");
      if (!dest) return;
      const reply = await bridge.exportJpegs(
        ids,
        dest,
        longEdgeFor(values.sizePreset),
        Number(values.quality),
      );
      clearJob();
      setLastExportDir(reply.destDir);
      showToast(...exportedNotice(reply));
    } catch (error) {
      clearJob();
      showToast(errorText(error), "error");
    } finally {
      setExporting(false);
    }
  });

  const onPublish = galleryForm.handleSubmit(async (values) => {
    const title = values.title.trim();
    if (!title) {
      showToast("Enter a gallery title first.", "error");
      return;
    }
    setPublishing(true);
    try {
      const reply = await bridge.pelquoraPublishGallery({
        title,
        purpose: values.purpose,
        longEdge: 3600,
        quality: 90,
        photoIds: ids,
      });
      clearJob();
      setLastPublish(reply);
      if (reply.failed === 0 && reply.url) {
        const active = readSession().activeCollection;
        if (active)
          updateActiveCollection({
            ...active,
            status: "delivered",
            galleryUrl: reply.url,
            galleryTitle: reply.title,
          });
        syncCollectionsNow();
      }
      if (reply.failed > 0)
        showToast(
          `Uploaded ${reply.uploaded} photo${pluralSuffix(reply.uploaded)} to "${reply.title}" draft (${reply.failed} failed; gallery left unpublished for review).`,
          "error",
        );
      else
        showToast(
          `Published "${reply.title}" (${reply.uploaded} photo${pluralSuffix(reply.uploaded)}) to Pelquora Galleries!`,
          "success",
        );
    } catch (error) {
      clearJob();
      showToast(errorText(error), "error");
    } finally {
      setPublishing(false);
    }
  });

  async function signIn() {
    try {
      const reply = await bridge.pelquoraStartSignIn();
      setPendingSignIn(reply);
      openServicePage(reply.approvalUrl);
    } catch (error) {
      showToast(errorText(error), "error");
    }
  }

  function openServicePage(url: string) {
    if (!isServicePage(url, serviceOrigin)) {
      showToast(
        "The gallery service gave an address outside its own site; it was not opened.",
        "error",
      );
      return;
    }
    void bridge.openExternalUrl(url).catch(() => {});
  }

  async function signOut() {
    try {
      await bridge.pelquoraSignOut();
    } catch {
      return;
    }
    setPendingSignIn(null);
    await queryClient.refetchQueries({ queryKey: ["pelquora-status"] });
    showToast("Signed out of Pelquora Galleries.", "info");
  }

  const choiceButtons: { value: DeliverChoice; label: string; disabled: boolean }[] = [
    {
      value: "picked",
      label: `${selectionLabel(cullOptions)} (${pickedCount})`,
      disabled: pickedCount === 0,
    },
    { value: "edited", label: `Edited (${editedCount})`, disabled: editedCount === 0 },
    { value: "all", label: `All Photos (${photos.length})`, disabled: false },
  ];
  const field =
    "w-full rounded-md border border-slate-700 bg-[#0f1217] px-2.5 py-1.5 text-[13px] text-slate-100 focus:border-blue-500 focus:outline-none";
  const signedIn = Boolean(status?.signedIn);
  const serviceOrigin = status?.origin ?? "";
  // Without a configured service address there is nothing to sign in to.
  const notSetUp = Boolean(status) && !serviceOrigin;

  return (
    <div className="h-full overflow-y-auto" data-testid="deliver-page">
      <div className="mx-auto max-w-[64rem] space-y-4 px-6 py-6">
        <div className="flex flex-wrap items-center gap-4 rounded-xl border border-[#262c38] bg-[#151820] p-4">
          <div className="min-w-0 flex-1">
            <h1 className="text-[17px] font-semibold">Step 3: Export & Deliver</h1>
            <p className="text-[12px] text-slate-400">
              Export ready-to-share JPEGs or publish straight to Pelquora Galleries.
            </p>
          </div>
          <div className="inline-flex rounded-md border border-slate-700 p-0.5">
            {choiceButtons.map((b) => (
              <button
                key={b.value}
                type="button"
                disabled={b.disabled}
                aria-pressed={effective === b.value}
                onClick={() => setDeliverChoice(b.value)}
                className={`rounded px-2.5 py-1 text-[12px] disabled:cursor-not-allowed disabled:opacity-40 ${effective === b.value ? "bg-blue-600 text-white" : "text-slate-300 hover:text-white"}`}
              >
                {b.label}
              </button>
            ))}
          </div>
        </div>

        <div className="rounded-lg border border-[#262c38] bg-[#12151c] p-3 text-[12px] text-slate-400">
          <strong className="text-slate-200">
            Metadata saves automatically as you cull and edit.
          </strong>{" "}
          Using Lightroom Classic? Switch back to this folder in Lightroom, press{" "}
          <strong className="text-slate-200">⌘A</strong> /{" "}
          <strong className="text-slate-200">Ctrl+A</strong>, and choose{" "}
          <strong className="text-slate-200">Metadata → Read Metadata from Files</strong>.{" "}
          <button
            type="button"
            onClick={() => setGuideOpen(true)}
            className="inline-flex items-center gap-1 text-blue-400 hover:underline"
          >
            <BookOpen size={12} /> Lightroom Guide
          </button>
          {hasDng && (
            <div className="mt-2 flex items-center gap-2">
              <span>.DNG format:</span>
              {(["embed", "sidecar"] as const).map((m) => (
                <button
                  key={m}
                  type="button"
                  aria-pressed={dngXmpMode === m}
                  onClick={() => setDngXmpMode(m)}
                  className={`rounded border px-2 py-0.5 ${dngXmpMode === m ? "border-blue-500 bg-blue-600/20 text-blue-200" : "border-slate-700 text-slate-400"}`}
                >
                  {m === "embed" ? "Embed in .DNG" : ".XMP Sidecar"}
                </button>
              ))}
            </div>
          )}
        </div>

        <div className="grid gap-4 lg:grid-cols-2">
          <form
            onSubmit={onExport}
            className="space-y-3 rounded-xl border border-[#262c38] bg-[#151820] p-4"
            data-testid="export-card"
          >
            <div>
              <h2 className="flex items-center gap-1.5 text-[14px] font-semibold">
                <Download size={15} className="text-blue-400" /> Export Ready-to-Share JPEGs
              </h2>
              <p className="mt-0.5 text-[12px] text-slate-400">
                Skip Lightroom entirely — develop your RAWs and DNGs into crisp sRGB JPEGs ready for
                clients or social media.
              </p>
            </div>
            <div>
              <label htmlFor="export-resolution" className="mb-1 block text-[12px] text-slate-300">
                Resolution
              </label>
              <select
                id="export-resolution"
                className={field}
                {...exportForm.register("sizePreset")}
              >
                <option value="full">Full Sensor Resolution</option>
                <option value="print3600">High-Res Client Gallery (3600 px)</option>
                <option value="web2048">Web & Social Media (2048 px)</option>
              </select>
            </div>
            <div>
              <div className="flex justify-between text-[12px] text-slate-300">
                <label htmlFor="export-quality">JPEG Quality</label>
                <span className="font-mono">{quality}%</span>
              </div>
              <input
                id="export-quality"
                type="range"
                min={75}
                max={100}
                step={1}
                className="pq-slider"
                style={
                  {
                    "--fill-start": "0%",
                    "--fill-end": `${(((Number(quality) - 75) / 25) * 100).toFixed(1)}%`,
                  } as React.CSSProperties
                }
                {...exportForm.register("quality", { valueAsNumber: true })}
              />
            </div>
            {lastExportDir && (
              <p className="text-[11px] text-slate-400">Last exported to {lastExportDir}</p>
            )}
            <button
              type="submit"
              disabled={exporting || n === 0}
              className="w-full rounded-md bg-blue-600 px-3 py-2 text-[13px] font-semibold text-white hover:bg-blue-500 disabled:opacity-50"
            >
              {exporting ? "Exporting JPEGs…" : `Export ${n} JPEG${pluralSuffix(n)}…`}
            </button>
          </form>

          <div
            className="space-y-3 rounded-xl border border-[#262c38] bg-[#151820] p-4"
            data-testid="gallery-card"
          >
            <div className="flex items-center justify-between">
              <Cloud size={18} className="text-sky-400" />
              {signedIn && (
                <button
                  type="button"
                  onClick={() => void signOut()}
                  className="inline-flex items-center gap-1 text-[11px] text-slate-400 hover:text-white"
                >
                  <LogOut size={12} /> Sign out
                </button>
              )}
            </div>
            <div>
              <h2 className="text-[14px] font-semibold">Publish to Pelquora Galleries</h2>
              <p className="mt-0.5 text-[12px] text-slate-400">
                Create a Client or Website Gallery and upload developed photos straight to your
                Pelquora studio.
              </p>
            </div>
            {signedIn ? (
              <form onSubmit={onPublish} className="space-y-3">
                <p className="text-[12px] text-emerald-300">
                  Connected as <strong>{status?.studio || "Pelquora Studio"}</strong>
                  {status?.storage ? ` · ${status.storage}` : ""}
                </p>
                <div>
                  <label htmlFor="gallery-title" className="mb-1 block text-[12px] text-slate-300">
                    Gallery Title
                  </label>
                  <input
                    id="gallery-title"
                    className={field}
                    placeholder="e.g. Maya & Leo — Engagement Session"
                    {...galleryForm.register("title")}
                  />
                </div>
                <div>
                  <label
                    htmlFor="gallery-destination"
                    className="mb-1 block text-[12px] text-slate-300"
                  >
                    Destination
                  </label>
                  <select
                    id="gallery-destination"
                    className={field}
                    {...galleryForm.register("purpose")}
                  >
                    <option value="client">Client Gallery</option>
                    <option value="website">Website Portfolio Gallery</option>
                  </select>
                </div>
                {lastPublish && isServicePage(lastPublish.url, serviceOrigin) && (
                  <button
                    type="button"
                    onClick={() => openServicePage(lastPublish.url)}
                    className="inline-flex items-center gap-1 text-[12px] text-blue-400 hover:underline"
                  >
                    Open “{lastPublish.title}” <ExternalLink size={12} />
                  </button>
                )}
                <button
                  type="submit"
                  disabled={publishing || n === 0}
                  className="w-full rounded-md bg-sky-600 px-3 py-2 text-[13px] font-semibold text-white hover:bg-sky-500 disabled:opacity-50"
                >
                  {publishing ? "Uploading Gallery…" : `Publish ${n} Photo${pluralSuffix(n)}`}
                </button>
              </form>
            ) : (
              <div className="rounded-lg border border-slate-700 bg-[#12151c] p-3 text-[12px]">
                {notSetUp ? (
                  <p className="text-slate-400" data-testid="gallery-not-set-up">
                    Gallery publishing is not set up: no gallery service address is configured. See
                    the README on configuring the gallery service.
                  </p>
                ) : pendingSignIn ? (
                  <div className="space-y-2 text-center">
                    <p className="text-slate-300">Approve sign-in in your browser</p>
                    <div className="rounded-md border border-slate-600 bg-black/40 py-2 font-mono text-[20px] tracking-[0.3em] text-white">
                      {pendingSignIn.userCode}
                    </div>
                    <button
                      type="button"
                      onClick={() => openServicePage(pendingSignIn.approvalUrl)}
                      className="inline-flex items-center gap-1 text-blue-400 hover:underline"
                    >
                      Re-open approval page <ExternalLink size={12} />
                    </button>
                  </div>
                ) : (
                  <div className="space-y-2">
                    <p className="text-slate-400">
                      Sign in once using your Pelquora account. Your token stays securely in your
                      system keyring.
                    </p>
                    <button
                      type="button"
                      onClick={() => void signIn()}
                      className="inline-flex items-center gap-1.5 rounded-md bg-sky-600 px-3 py-1.5 font-medium text-white hover:bg-sky-500"
                    >
                      <Key size={13} /> Sign in to Pelquora
                    </button>
                  </div>
                )}
              </div>
            )}
          </div>
        </div>
      </div>
      <LightroomGuideDialog open={guideOpen} onClose={() => setGuideOpen(false)} />
    </div>
  );
}
