// The help, Lightroom guide, training guide, about and vision setup dialogs.
import { useEffect, useState, type ReactNode } from "react";
import {
  BookOpen,
  Download,
  ExternalLink,
  Eye,
  Heart,
  Keyboard,
  Layers,
  Lock,
  Sparkles,
  X,
} from "lucide-react";
import { openExternalUrl, shortcutPrefix } from "../lib/bridge";
import { PRODUCT_NAME, PRODUCT_VERSION } from "../lib/product";
import { useVisionCapabilities } from "../lib/queries";
import {
  cancelVisionModelDownload,
  dismissVisionSetup,
  downloadVisionModel,
  removeVisionModel,
  useAppStore,
  VLM_EXPECTED_BYTES,
} from "../store/appStore";
import {
  AppLogo,
  btn,
  DialogFooter,
  DialogHeader,
  DialogPanel,
  ModalDialog,
} from "../components/widgets";

export const ENGINE_SOURCE_URL = "https://github.com/pelquora/trevanoke";
export const PRODUCT_URL = "https://pelquora.com";
export const FEEDBACK_URL = "https://pelquora.com/beta-feedback";

const Code = ({ children }: { children: ReactNode }) => (
  <code className="rounded bg-slate-800 px-1 font-mono text-[11px] text-slate-200">{children}</code>
);
const B = ({ children }: { children: ReactNode }) => (
  <strong className="font-semibold text-slate-100">{children}</strong>
);
const Kbd = ({ children }: { children: ReactNode }) => (
  <kbd className="rounded border border-slate-600 bg-slate-800 px-1.5 py-0.5 font-mono text-[11px] text-slate-100">
    {children}
  </kbd>
);

function Card({ title, children }: { title: ReactNode; children: ReactNode }) {
  return (
    <div className="rounded-lg border border-slate-700/50 bg-slate-500/5 p-3">
      <div className="mb-1 font-semibold text-slate-100">{title}</div>
      <div className="text-slate-400">{children}</div>
    </div>
  );
}

export function HelpDialog({
  open,
  initialTab = "quickstart",
  onClose,
  onOpenLightroomGuide,
  onOpenTrainingGuide,
  onOpenVisionSetup,
}: {
  open: boolean;
  initialTab?: "quickstart" | "shortcuts";
  onClose: () => void;
  onOpenLightroomGuide?: () => void;
  onOpenTrainingGuide?: () => void;
  onOpenVisionSetup?: () => void;
}) {
  const [tab, setTab] = useState(initialTab);
  const [prefix] = useState(shortcutPrefix);
  // Each opening starts on the tab asked for.
  const [openedWith, setOpenedWith] = useState<string | null>(open ? initialTab : null);
  const opening = open ? initialTab : null;
  if (openedWith !== opening) {
    setOpenedWith(opening);
    if (open) setTab(initialTab);
  }
  const rows: [string, string, string][] = [
    ["P", "Flag as Pick", "Cull & Edit"],
    ["X", "Flag as Reject", "Cull & Edit"],
    ["U", "Clear Flag", "Cull & Edit"],
    ["1 – 5", "Set 1 to 5 Star Rating", "Cull & Edit"],
    ["0", "Clear Star Rating", "Cull & Edit"],
    ["← / →", "Previous / Next Photo", "Cull & Edit"],
    ["\\", "Toggle Before / After Preview", "Edit"],
    [`${prefix}Z`, "Undo Last Edit", "Edit"],
    [`${prefix}Shift+Z`, "Redo Edit", "Edit"],
    [`${prefix}E`, "Open Selected Photo in External Editor", "Edit"],
  ];
  const then = (fn?: () => void) => () => {
    onClose();
    fn?.();
  };
  return (
    <ModalDialog open={open} onClose={onClose} labelledBy="help-dialog-title" maxWidth={680}>
      <DialogPanel>
        <DialogHeader
          icon={<BookOpen size={18} className="text-blue-400" />}
          title="Pelquora AI Editor Help"
          titleId="help-dialog-title"
          closeLabel="Close Help"
          onClose={onClose}
          extra={
            <div className="inline-flex rounded-md border border-slate-700 p-0.5">
              <button
                type="button"
                aria-pressed={tab === "quickstart"}
                onClick={() => setTab("quickstart")}
                className={`inline-flex items-center gap-1 rounded px-2 py-1 ${tab === "quickstart" ? "bg-blue-600 text-white" : "text-slate-400"}`}
              >
                <BookOpen size={13} /> Quick Start
              </button>
              <button
                type="button"
                aria-pressed={tab === "shortcuts"}
                onClick={() => setTab("shortcuts")}
                className={`inline-flex items-center gap-1 rounded px-2 py-1 ${tab === "shortcuts" ? "bg-blue-600 text-white" : "text-slate-400"}`}
              >
                <Keyboard size={13} /> Shortcuts
              </button>
            </div>
          }
        />
        <div className="flex-1 overflow-y-auto px-5 py-4">
          {tab === "quickstart" ? (
            <div className="space-y-3">
              <div className="grid gap-3 sm:grid-cols-2">
                <Card title="Collections Library">
                  Name shoots, track Cull/Edit/Delivered progress, and resume right where you left
                  off. Links directly to your existing folders without copying files.
                </Card>
                <Card title="Quick Edit Folder (Lightroom)">
                  Edit any folder directly without creating a Collection. Ideal when Lightroom
                  Classic already organizes your catalog and you just want fast AI culling &
                  editing.
                </Card>
              </div>
              <div className="grid gap-3 sm:grid-cols-3">
                <Card
                  title={
                    <>
                      <span className="mr-1 text-blue-400">1</span>Smart AI Cull
                    </>
                  }
                >
                  Flags blurry frames, closed eyes, duplicates, and optional Vision AI low-quality
                  shots while keeping romantic closed-eye couple moments.
                </Card>
                <Card
                  title={
                    <>
                      <span className="mr-1 text-blue-400">2</span>1-Click AI Edit
                    </>
                  }
                >
                  Start immediately with the built-in <B>Natural & Clean</B> starter profile or
                  train your own look, plus AI straighten and Rule of Thirds cropping.
                </Card>
                <Card
                  title={
                    <>
                      <span className="mr-1 text-blue-400">3</span>Lightroom or Deliver
                    </>
                  }
                >
                  Every pick, star, and edit auto-saves to embedded <Code>.dng</Code> or{" "}
                  <Code>.xmp</Code> metadata, or export JPEGs and publish directly to Pelquora
                  Galleries.
                </Card>
              </div>
              <div className="flex flex-wrap gap-2">
                {onOpenLightroomGuide && (
                  <button
                    type="button"
                    className={btn.primary}
                    onClick={then(onOpenLightroomGuide)}
                  >
                    Lightroom Classic Guide
                  </button>
                )}
                {onOpenTrainingGuide && (
                  <button type="button" className={btn.green} onClick={then(onOpenTrainingGuide)}>
                    AI Profile Training Guide
                  </button>
                )}
                {onOpenVisionSetup && (
                  <button
                    type="button"
                    className={`${btn.primary} bg-indigo-600 hover:bg-indigo-500`}
                    onClick={then(onOpenVisionSetup)}
                  >
                    Local Vision AI Model
                  </button>
                )}
              </div>
              <p className="flex items-center gap-1.5 text-slate-400">
                <Heart size={13} className="text-rose-400" /> 100% local on your computer with zero
                photo uploads and zero per-photo AI fees.
              </p>
            </div>
          ) : (
            <table className="w-full text-left">
              <thead className="text-slate-500">
                <tr>
                  <th className="py-1.5 font-medium">Shortcut</th>
                  <th className="py-1.5 font-medium">Action</th>
                  <th className="py-1.5 text-right font-medium">Where</th>
                </tr>
              </thead>
              <tbody>
                {rows.map(([key, action, where]) => (
                  <tr key={action} className="border-t border-slate-800">
                    <td className="py-1.5">
                      <Kbd>{key}</Kbd>
                    </td>
                    <td className="py-1.5 text-slate-200">{action}</td>
                    <td className="py-1.5 text-right text-slate-400">{where}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
        <DialogFooter>
          <button type="button" className={btn.primary} onClick={onClose}>
            Done
          </button>
        </DialogFooter>
      </DialogPanel>
    </ModalDialog>
  );
}

export function LightroomGuideDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <ModalDialog
      open={open}
      onClose={onClose}
      labelledBy="lightroom-guide-title"
      maxWidth="min(48rem, calc(100vw - 2rem))"
    >
      <DialogPanel>
        <DialogHeader
          icon={<BookOpen size={18} className="text-blue-400" />}
          title="How to Use Pelquora AI Editor with Lightroom Classic"
          titleId="lightroom-guide-title"
          subtitle="Import & organize in Lightroom as usual, AI cull & edit locally here, then read metadata right back into Lightroom."
          closeLabel="Close Lightroom workflow guide"
          onClose={onClose}
        />
        <div className="flex-1 space-y-4 overflow-y-auto px-5 py-4 text-slate-300">
          <section className="rounded-lg border border-blue-700/40 bg-blue-500/5 p-3">
            <div className="mb-2 flex items-center justify-between">
              <h3 className="font-semibold text-blue-200">4-Step Lightroom Classic Round-Trip</h3>
              <span className="rounded bg-blue-500/20 px-2 py-0.5 text-[10px] text-blue-200">
                100% Local · Auto-Saved Metadata
              </span>
            </div>
            <ol className="list-decimal space-y-1.5 pl-5">
              <li>
                <B>Import & organize in Lightroom Classic.</B> Import your cards into your usual
                shoot folder. If you rated or edited photos in Lightroom first, save that metadata
                to the files with <Kbd>⌘S</Kbd> / <Kbd>Ctrl+S</Kbd>.
              </li>
              <li>
                <B>Open your shoot folder here & Cull.</B> Click <B>Open Shoot Folder</B> (or drag
                the folder onto this window). In <B>1. Cull</B> choose to mark keepers with a{" "}
                <B>Star Rating (1★–5★)</B> or a <B>Pick Flag</B>, run <B>AI Cull</B>, and refine
                with <Kbd>P</Kbd> / <Kbd>X</Kbd> or <Kbd>1–5</Kbd>. Every mark saves to the file
                metadata.
              </li>
              <li>
                <B>Apply AI edits to your keepers.</B> In <B>2. Edit</B> select your AI profile (the
                built-in <B>Natural & Clean</B> starter or one you trained) and click{" "}
                <B>Auto-Adjust</B>. Adjustments save non-destructively inside <Code>.dng</Code>{" "}
                files, or <Code>.xmp</Code> sidecars for native raw files, keeping keywords, rights
                metadata, GPS and crops.
              </li>
              <li>
                <B>Read Metadata back into Lightroom Classic.</B> In Lightroom's <B>Library</B>{" "}
                module, Grid view (<Kbd>G</Kbd>), select the photos (<Kbd>⌘A</Kbd> on Mac /{" "}
                <Kbd>Ctrl+A</Kbd> on Windows), choose <B>Metadata → Read Metadata from Files</B> and
                click <B>Read</B>.
              </li>
            </ol>
          </section>
          <section>
            <h3 className="mb-2 font-semibold text-slate-100">
              Choosing Between Star Ratings & Pick Flags
            </h3>
            <div className="grid gap-3 sm:grid-cols-2">
              <Card
                title={
                  <>
                    Star Rating (1★–5★){" "}
                    <span className="ml-1 rounded bg-amber-500/20 px-1.5 text-[10px] text-amber-200">
                      Best for Lightroom
                    </span>
                  </>
                }
              >
                Lightroom Classic reads XMP star ratings with Read Metadata from Files. Use any star
                level (for example 1★ or 5★), then filter by stars in Lightroom.
              </Card>
              <Card
                title={
                  <>
                    Pick Flag (P / X){" "}
                    <span className="ml-1 rounded bg-slate-500/20 px-1.5 text-[10px] text-slate-300">
                      Classic Flagging
                    </span>
                  </>
                }
              >
                Pick (P) and reject (X) flags save and reload with the folder, but Lightroom keeps
                its own pick flags only in its catalog, not in XMP. Use Star Rating mode to bring
                cull selections into Lightroom Classic.
              </Card>
            </div>
            <div className="mt-2 rounded-md border border-blue-700/40 bg-blue-500/5 p-2.5">
              <B>Prefer working with white Pick flags in Lightroom?</B> After Read Metadata from
              Files, filter by the star rating, select all (<Kbd>⌘A</Kbd> or <Kbd>Ctrl+A</Kbd>),
              press <Kbd>P</Kbd> to flag them all, then <Kbd>0</Kbd> to clear the stars again.
            </div>
          </section>
          <section className="rounded-lg border border-amber-700/40 bg-amber-500/5 p-3">
            <h3 className="mb-2 font-semibold text-amber-200">Good to Know Before Syncing</h3>
            <ul className="list-disc space-y-1 pl-5">
              <li>
                <B>Works with both Embedded .DNG & Native RAW:</B> for .DNG files the default is
                Embed in .DNG (the embedded XMP is updated atomically, so Lightroom reads the DNGs
                directly), with an optional .XMP Sidecar choice in step 3 that leaves DNGs
                untouched. Native camera raw files (.ARW, .CR3, .CR2, .NEF, .RAF, .ORF, .RW2) always
                use .xmp sidecars.
              </li>
              <li>
                <B>Automatic live sync:</B> flags, stars, AI edits and slider changes are written as
                you make them.
              </li>
              <li>
                <B>Safe & non-destructive:</B> raw sensor pixels are never altered; DNG updates go
                through a verified temporary copy that then replaces the file; Lightroom keywords,
                rights metadata, GPS and crops are preserved.
              </li>
            </ul>
          </section>
          <p className="flex flex-wrap gap-4 text-slate-400">
            <span>✓ Full Light, Color, WB & HSL sliders transfer</span>
            <span>✓ Standard Adobe Camera Raw XMP</span>
          </p>
        </div>
        <DialogFooter>
          <button type="button" className={btn.primary} onClick={onClose} autoFocus>
            Got It
          </button>
        </DialogFooter>
      </DialogPanel>
    </ModalDialog>
  );
}

export function TrainingGuideDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onClose();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, onClose]);
  if (!open) return null;
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-labelledby="training-guide-title"
      className="fixed inset-0 z-[60] flex items-center justify-center bg-black/70 p-4 backdrop-blur-sm sm:p-6"
      onClick={(e) => e.target === e.currentTarget && onClose()}
    >
      <div className="flex max-h-[86vh] w-full max-w-[48rem] flex-col overflow-hidden rounded-xl border border-[#2c3445] bg-[#131720] text-[12px] leading-relaxed text-slate-300 shadow-2xl">
        <DialogHeader
          icon={<BookOpen size={18} className="text-emerald-400" />}
          title="How to Train Your Own AI Editing Profile"
          titleId="training-guide-title"
          subtitle="Choose whichever method fits your workflow — all training runs 100% locally on your computer."
          closeLabel="Close training guide"
          onClose={onClose}
        />
        <div className="flex-1 space-y-4 overflow-y-auto px-5 py-4">
          <section className="rounded-lg border border-blue-700/40 bg-blue-500/5 p-3">
            <h3 className="mb-1 font-semibold text-blue-200">
              Option 1: Export a Catalog from Lightroom Classic (Recommended){" "}
              <span className="ml-1 rounded bg-blue-500/20 px-1.5 text-[10px]">
                Easiest for Lightroom
              </span>
            </h3>
            <p>
              An exported catalog of your best finished edits is the fastest way to train from
              Lightroom Classic — no need to save metadata to files or copy raw files.
            </p>
            <ol className="mt-1 list-decimal space-y-1 pl-5">
              <li>
                Select your best finished color edits (500 or more across varied light is ideal).
              </li>
              <li>
                Choose <B>File → Export as Catalog…</B>
              </li>
              <li>
                Pick a place and a folder name such as <B>My-AI-Training-Catalog</B>.
              </li>
              <li>
                Check <B>Export selected photos only</B>.
              </li>
              <li>
                Leave <B>Export negative files</B> unchecked while the raw files stay on a connected
                drive; check <B>Build / Include Smart Previews</B> for large DNG catalogs or to
                train with the drive unplugged (training then reads Lightroom's smart-preview DNGs).
              </li>
              <li>
                Leave <B>Include available previews</B> unchecked.
              </li>
              <li>
                Click <B>Export Catalog</B>, then on the <B>AI Profiles</B> page click{" "}
                <B>Lightroom Catalog (.lrcat)…</B> and choose the <Code>.lrcat</Code> file.
              </li>
            </ol>
            <p className="mt-2 rounded border border-amber-600/40 bg-amber-500/10 p-2 text-amber-200">
              <B>Do not select your main full Lightroom catalog.</B> A full catalog holds rejects,
              tests and old styles that dilute your profile, and it is locked while Lightroom runs.
              Catalogs are opened read-only, and black-and-white edits are skipped.
            </p>
          </section>
          <section className="rounded-lg border border-emerald-700/40 bg-emerald-500/5 p-3">
            <h3 className="mb-1 font-semibold text-emerald-200">
              Option 2: Edit & Train Directly Inside Pelquora AI Editor{" "}
              <span className="ml-1 rounded bg-emerald-500/20 px-1.5 text-[10px]">
                No Other Software Needed
              </span>
            </h3>
            <ol className="list-decimal space-y-1 pl-5">
              <li>
                In <B>AI Profiles</B> create a personal profile (for example <B>My Wedding Style</B>
                ).
              </li>
              <li>
                Open a shoot and go to the <B>2. Edit</B> tab.
              </li>
              <li>
                Edit with the Light, Color, Detail and HSL sliders (optionally starting from{" "}
                <B>Natural & Clean</B>).
              </li>
              <li>
                Click <B>Teach Profile (N edited)</B> in the Edit sidebar (with your personal
                profile selected) or <B>From Current Shoot</B> in <B>AI Profiles</B>.
              </li>
              <li>
                Repeat after each shoot: every past shoot is remembered in a local sample bank
                without copying raw files.
              </li>
            </ol>
          </section>
          <section className="rounded-lg border border-slate-700 p-3">
            <h3 className="mb-1 font-semibold text-slate-100">
              Option 3: Use Any RAW Software (Save Metadata to Files){" "}
              <span className="ml-1 rounded bg-slate-500/20 px-1.5 text-[10px]">
                XMP & DNG Compatible
              </span>
            </h3>
            <p>
              Any raw editor that writes Camera Raw <Code>.xmp</Code> sidecars or DNG develop
              metadata can train a profile.
            </p>
            <ol className="mt-1 list-decimal space-y-1 pl-5">
              <li>Select your best finished color edits.</li>
              <li>
                Save the develop settings to the image files — <B>Lightroom Classic:</B>{" "}
                <Kbd>⌘S</Kbd> (Mac) or <Kbd>Ctrl+S</Kbd> (Windows), or{" "}
                <B>Metadata → Save Metadata to File</B>; <B>Adobe Camera Raw / Bridge:</B> saved on{" "}
                <B>Done</B>; <B>Other RAW editors:</B> their <B>Write / Sync XMP Metadata</B>{" "}
                option.
              </li>
              <li>
                On the <B>AI Profiles</B> page use <B>Select Files…</B> for single photos or{" "}
                <B>Select Folder…</B> to scan a folder and its subfolders.
              </li>
            </ol>
            <p className="mt-1 text-slate-400">
              Exported JPEGs carry no slider metadata: point training at raw files with{" "}
              <Code>.xmp</Code> sidecars or edited <Code>.dng</Code> files.
            </p>
          </section>
          <section>
            <h3 className="mb-1 font-semibold text-slate-100">
              Tips for the Most Accurate AI Profile
            </h3>
            <ul className="list-disc space-y-1 pl-5">
              <li>
                <B>Fast & resumable on huge catalogs:</B> smart sampling takes up to 3,000 evenly
                spaced photos and saves progress every 200 photos, so cancelling keeps what was
                done.
              </li>
              <li>
                <B>Start small, grow anytime:</B> one shoot of 20 to 50 photos is enough to try; 500
                or more across varied light is best.
              </li>
              <li>
                <B>Keep it consistent:</B> only finished color edits in the style you want.
              </li>
              <li>
                <B>100% local & private:</B> nothing is uploaded or copied; only numeric style
                measurements are stored in the profile.
              </li>
            </ul>
          </section>
        </div>
        <DialogFooter>
          <button type="button" className={btn.green} onClick={onClose}>
            Got It
          </button>
        </DialogFooter>
      </div>
    </div>
  );
}

export function AboutDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <ModalDialog open={open} onClose={onClose} labelledBy="about-dialog-title" maxWidth={480}>
      <DialogPanel>
        <DialogHeader
          icon={<AppLogo size={44} idPrefix="about" />}
          title={
            <>
              {PRODUCT_NAME}{" "}
              <span className="ml-1 rounded bg-blue-500/20 px-1.5 py-0.5 align-middle text-[10px] text-blue-200">
                Beta · v{PRODUCT_VERSION}
              </span>
            </>
          }
          titleId="about-dialog-title"
          subtitle="Free local AI culling, editing, and Pelquora Galleries publishing"
          closeLabel={`Close About ${PRODUCT_NAME}`}
          onClose={onClose}
        />
        <div className="flex-1 space-y-3 overflow-y-auto px-5 py-4 text-slate-300">
          <section className="rounded-lg border border-blue-700/40 bg-blue-500/5 p-3">
            <h3 className="mb-1 font-semibold text-blue-200">RAW Engine: Trevanoke</h3>
            <p>
              Non-destructive RAW decoding, GPU-accelerated color rendering, Lightroom-compatible
              XMP metadata, and 16-bit TIFF / JPEG export are powered by the open-source{" "}
              <B>Trevanoke</B> RAW engine.
            </p>
            <button
              type="button"
              className={`${btn.link} mt-1`}
              onClick={() => void openExternalUrl(ENGINE_SOURCE_URL)}
            >
              {ENGINE_SOURCE_URL.replace(/^https:\/\//, "")} <ExternalLink size={12} />
            </button>
          </section>
          <section>
            <h3 className="mb-1 font-semibold text-slate-100">100% Local Processing</h3>
            <p>
              AI culling, face and eye analysis, optional Qwen3-VL 4B Vision AI, profile training,
              and auto-adjustments run entirely on your computer. Your RAW files never leave your
              computer unless you choose to publish a gallery in Step 3 Deliver.
            </p>
          </section>
          <div className="flex items-center justify-between text-slate-400">
            <span>Part of Pelquora</span>
            <button
              type="button"
              className={btn.link}
              onClick={() => void openExternalUrl(PRODUCT_URL)}
            >
              {PRODUCT_URL.replace(/^https:\/\//, "")}
            </button>
          </div>
        </div>
        <DialogFooter>
          <button type="button" className={btn.primary} onClick={onClose} autoFocus>
            Done
          </button>
        </DialogFooter>
      </DialogPanel>
    </ModalDialog>
  );
}

export const mebibytes = (bytes: number) => Math.round(bytes / 1048576);

/**
 * Why the local vision model cannot be downloaded here, and what sets it up: the reason the
 * native side gives (the model's name field carries it), then the settings file that names the
 * runtime and model files.
 */
export function visionUnavailableText(reason: string | null | undefined): string {
  const why = reason?.trim() || "The local vision model is not set up";
  return (
    `${why}. It is set up by "local-vision.json" in the data folder, which names the files of a ` +
    "runtime (the CPU build serves on any computer; the Vulkan build needs the Vulkan loader) and " +
    'of the model (see "The local vision model" in the README). Fast built-in culling and ' +
    "editing work normally on this computer."
  );
}

export function VisionSetupDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const caps = useVisionCapabilities();
  const vlm = caps.data?.vlm;
  const vlmDownloading = useAppStore((s) => s.vlmDownloading);
  const progress = useAppStore((s) => s.vlmProgress);
  const jobRunning = useAppStore((s) => s.job !== null);
  const [removing, setRemoving] = useState(false);
  const downloading = vlmDownloading || Boolean(vlm?.downloading);
  const installed = Boolean(vlm?.installed);
  const supported = !vlm || vlm.supportedOnPlatform;
  const close = () => {
    dismissVisionSetup();
    onClose();
  };
  const percent = progress ? Math.round(progress.percent) : 0;
  const bar = Math.min(100, Math.max(2, progress ? progress.percent : 2));
  const diskGb = ((vlm?.diskUsageBytes || VLM_EXPECTED_BYTES) / 1073741824).toFixed(2);
  return (
    <ModalDialog open={open} onClose={close} labelledBy="vision-setup-title" maxWidth={540}>
      <DialogPanel>
        <DialogHeader
          icon={
            <span className="flex h-8 w-8 items-center justify-center rounded-lg bg-indigo-600/30 text-indigo-300">
              <Sparkles size={16} />
            </span>
          }
          title={
            installed
              ? "Full Local Vision AI Ready"
              : supported
                ? "Recommended: Download Full Local AI Model"
                : "The Local Vision AI Model Is Not Set Up"
          }
          titleId="vision-setup-title"
          subtitle="Free open-source Vision AI (Qwen3-VL 4B · ~2.8 GB one-time download)"
          closeLabel="Close AI model setup dialog"
          onClose={close}
        />
        <div className="flex-1 space-y-3 overflow-y-auto px-5 py-4 text-slate-300">
          <p>
            Install our free open-source Vision AI model for much stronger results picking your best
            photos during AI culling, improving lighting and white balance with your AI editing
            profile, and more.
          </p>
          <div className="space-y-2">
            {[
              [
                Eye,
                "Smarter AI Culling",
                "Visually reviews your sharpest finalists to spot awkward facial expressions, harsh lighting, and weak framing, and promotes the next-best burst shot automatically.",
              ],
              [
                Layers,
                "Better AI Editing Assist",
                "Works alongside Natural & Clean and your personal trained profiles to refine tricky backlit scenes, skin tones, and white balance.",
              ],
              [
                Lock,
                "100% Local & Private",
                "Runs directly on your computer, on its GPU through the Vulkan build or on its CPU, with no subscriptions and no cloud uploads. You can remove the model anytime to reclaim disk space.",
              ],
            ].map(([Icon, title, text]) => {
              const I = Icon as typeof Eye;
              return (
                <div key={title as string} className="flex gap-2.5">
                  <I size={16} className="mt-0.5 shrink-0 text-indigo-300" />
                  <div>
                    <div className="font-semibold text-slate-100">{title as string}</div>
                    <div className="text-slate-400">{text as string}</div>
                  </div>
                </div>
              );
            })}
          </div>
          {downloading && (
            <div
              className="rounded-lg border border-indigo-600/40 bg-indigo-500/10 p-3"
              data-testid="vision-progress"
            >
              <div className="flex justify-between text-indigo-100">
                <span>{progress?.stage ?? "Downloading Qwen3-VL 4B…"}</span>
                <span className="font-mono">{percent}%</span>
              </div>
              <div className="mt-2 h-2 overflow-hidden rounded-full bg-slate-800">
                <div className="h-full rounded-full bg-indigo-500" style={{ width: `${bar}%` }} />
              </div>
              <div className="mt-1.5 flex justify-between text-[11px] text-slate-400">
                <span className="font-mono">
                  {mebibytes(progress?.downloadedBytes ?? 0)} /{" "}
                  {mebibytes(progress?.totalBytes ?? VLM_EXPECTED_BYTES)} MB
                </span>
                <span>You can close this window and keep working while it downloads.</span>
              </div>
            </div>
          )}
          {installed && !downloading && (
            <div className="flex items-center justify-between rounded-lg border border-emerald-600/40 bg-emerald-500/10 p-3">
              <div>
                <div className="font-semibold text-emerald-200">
                  {vlm?.modelName || "Qwen3-VL 4B Vision"}
                </div>
                <div className="text-emerald-300/80">Installed ({diskGb} GB on disk)</div>
              </div>
              <button
                type="button"
                className={btn.danger}
                disabled={removing || jobRunning}
                onClick={async () => {
                  setRemoving(true);
                  try {
                    await removeVisionModel();
                  } finally {
                    setRemoving(false);
                  }
                }}
              >
                Remove
              </button>
            </div>
          )}
          {supported && !installed && !downloading && (
            <p className="text-slate-400">
              Want to use our simplified fast built-in culling and editing, or adjust photos
              manually? You can skip this for now and click <B>Download Full AI Model</B> in the top
              bar whenever you're ready.
            </p>
          )}
          {!supported && !installed && (
            <p
              className="rounded-md border border-amber-600/40 bg-amber-500/10 p-2.5 text-amber-200"
              data-testid="vision-not-set-up"
            >
              {visionUnavailableText(vlm?.modelName)}
            </p>
          )}
        </div>
        <DialogFooter>
          {installed && !downloading ? (
            <button type="button" className={btn.primary} onClick={close} autoFocus>
              Done
            </button>
          ) : downloading ? (
            <>
              <button
                type="button"
                className={btn.secondary}
                onClick={() => void cancelVisionModelDownload()}
              >
                <X size={14} /> Cancel Download
              </button>
              <button type="button" className={btn.primary} onClick={close} autoFocus>
                Continue in Background
              </button>
            </>
          ) : !supported ? (
            // Nothing can be downloaded until the model is set up: the text above says how.
            <button type="button" className={btn.primary} onClick={close} autoFocus>
              Close
            </button>
          ) : (
            <>
              <button type="button" className={btn.secondary} onClick={close}>
                Skip for now
              </button>
              <button
                type="button"
                className={`${btn.primary} bg-indigo-600 hover:bg-indigo-500`}
                onClick={() => void downloadVisionModel()}
                autoFocus
              >
                <Download size={14} /> Download Full AI Model (~2.8 GB)
              </button>
            </>
          )}
        </DialogFooter>
      </DialogPanel>
    </ModalDialog>
  );
}
