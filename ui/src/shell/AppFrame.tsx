// The frame around every page: top bar with the collection switcher, workflow tabs, vision-model
// button, profiles link and Help menu; the job bar; the collections sidebar; the training bar;
// the notice; and the dialogs the shell opens.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Link, useLocation, useNavigate } from "react-router";
import {
  AlertCircle,
  AlertTriangle,
  Check,
  CheckCircle2,
  ChevronDown,
  Download,
  ExternalLink,
  Folder,
  FolderOpen,
  HelpCircle,
  Image as ImageIcon,
  Info,
  Layers,
  PanelLeft,
  Plus,
  Send,
  Sliders,
  Sparkles,
  X,
} from "lucide-react";
import * as bridge from "../lib/bridge";
import { PRODUCT_NAME } from "../lib/product";
import { useCollections, useVisionCapabilities } from "../lib/queries";
import type { CollectionEntry, TabName } from "../lib/types";
import {
  dismissToast,
  folderLeafName,
  grouped,
  isSelectedPhoto,
  openCollection,
  openQuickEditFolder,
  routeForTab,
  setVisionSetupOpen,
  useAppStore,
  useSession,
} from "../store/appStore";
import { CollectionDialog, type CollectionDialogMode } from "../components/CollectionDialog";
import { AppLogo } from "../components/widgets";
import {
  AboutDialog,
  FEEDBACK_URL,
  HelpDialog,
  LightroomGuideDialog,
  TrainingGuideDialog,
  VisionSetupDialog,
} from "../dialogs/HelpDialogs";
import { preloadRoute } from "./pageLoaders";

export function statusDotColor(c: Pick<CollectionEntry, "folderOnline" | "status">): string {
  if (!c.folderOnline) return "oklch(82.8% 0.189 84.429)";
  switch (c.status) {
    case "delivered":
      return "oklch(76.5% 0.177 163.223)";
    case "edited":
      return "oklch(67.3% 0.182 276.935)";
    case "culled":
      return "oklch(74.6% 0.16 232.661)";
    default:
      return "oklch(55.4% 0.046 257.417)";
  }
}

const photoCountWord = (n: number, group = true) =>
  `${group ? grouped(n) : n} ${n === 1 ? "photo" : "photos"}`;

function useOutsideClose(
  open: boolean,
  ref: React.RefObject<HTMLElement | null>,
  close: () => void,
) {
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, ref, close]);
}

function MenuItem({
  children,
  onClick,
  className = "",
  right,
}: {
  children: ReactNode;
  onClick: () => void;
  className?: string;
  right?: ReactNode;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      onClick={onClick}
      className={`flex w-full items-center gap-2 rounded-md px-2.5 py-1.5 text-left text-[12px] hover:bg-[#242936] ${className}`}
    >
      <span className="flex min-w-0 flex-1 items-center gap-2">{children}</span>
      {right}
    </button>
  );
}

export function AppFrame({ children }: { children: ReactNode }) {
  const location = useLocation();
  const navigate = useNavigate();
  const path = location.pathname;

  const folder = useSession((s) => s.folder);
  const activeCollection = useSession((s) => s.activeCollection);
  const photos = useSession((s) => s.photos);
  const cullOptions = useAppStore((s) => s.cullOptions);
  const job = useAppStore((s) => s.job);
  const trainingJob = useAppStore((s) => s.trainingJob);
  const trainingProfileName = useAppStore((s) => s.trainingProfileName);
  const vlmDownloading = useAppStore((s) => s.vlmDownloading);
  const vlmProgress = useAppStore((s) => s.vlmProgress);
  const aiSetupModalOpen = useAppStore((s) => s.aiSetupModalOpen);
  const toast = useAppStore((s) => s.toast);
  const connectionLost = useAppStore((s) => s.connectionLost);

  const collectionsQuery = useCollections();
  const capsQuery = useVisionCapabilities();
  const collections = (collectionsQuery.data ?? []).filter((c) => !c.archived);
  const vlm = capsQuery.data?.vlm;

  const [switcherOpen, setSwitcherOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [sidebarShown, setSidebarShown] = useState(false);
  const [dialog, setDialog] = useState<{
    open: boolean;
    mode: CollectionDialogMode;
    folder: string | null;
  }>({ open: false, mode: "create", folder: null });
  const [helpDialog, setHelpDialog] = useState<{ open: boolean; tab: "quickstart" | "shortcuts" }>({
    open: false,
    tab: "quickstart",
  });
  const [lightroomOpen, setLightroomOpen] = useState(false);
  const [trainingGuideOpen, setTrainingGuideOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [macShell] = useState(bridge.isMacShell);

  const switcherRef = useRef<HTMLDivElement>(null);
  const helpRef = useRef<HTMLDivElement>(null);
  useOutsideClose(switcherOpen, switcherRef, () => setSwitcherOpen(false));
  useOutsideClose(helpOpen, helpRef, () => setHelpOpen(false));

  // Entering a step page folds the sidebar away.
  const [sidebarPath, setSidebarPath] = useState<string | null>(null);
  if (sidebarPath !== path) {
    setSidebarPath(path);
    if (path === "/cull" || path === "/edit" || path === "/deliver") setSidebarShown(false);
  }

  const keeperCount = photos.filter((p) => isSelectedPhoto(p, cullOptions)).length;
  const editedCount = photos.filter((p) => p.edited).length;
  const quickEdit = folder !== null && activeCollection === null;
  const switcherLabel =
    activeCollection?.name ?? (folder ? folderLeafName(folder) : "Collections…");
  const switcherTitle = activeCollection
    ? `${activeCollection.name} — ${activeCollection.folderPath}`
    : folder
      ? `Quick Edit Folder: ${folder}`
      : "Switch collections or quick-edit a folder";
  const currentTab: TabName = path === "/edit" ? "edit" : path === "/deliver" ? "deliver" : "cull";
  const showSidebar = sidebarShown && path !== "/";

  async function openFromShell(id: string) {
    setSwitcherOpen(false);
    setSidebarShown(false);
    const opened = await openCollection(id);
    if (opened) navigate(routeForTab(opened.lastTab));
  }

  async function quickEditFromShell() {
    setSwitcherOpen(false);
    setSidebarShown(false);
    const chosen = await bridge.chooseFolder("Quick Edit Folder (No Collection)");
    if (!chosen) return;
    const ok = await openQuickEditFolder(chosen);
    if (ok && (location.pathname === "/" || location.pathname === "/profiles")) navigate("/cull");
  }

  const openDialog = (mode: CollectionDialogMode, initialFolder: string | null) =>
    setDialog({ open: true, mode, folder: initialFolder });

  const tabs = [
    {
      n: "1",
      label: "Cull",
      to: "/cull",
      icon: Layers,
      badge: photos.length > 0 ? `${keeperCount}/${photos.length}` : null,
    },
    {
      n: "2",
      label: "Edit",
      to: "/edit",
      icon: Sliders,
      badge: editedCount > 0 ? String(editedCount) : null,
    },
    { n: "3", label: "Deliver", to: "/deliver", icon: Send, badge: null },
  ];

  const showVisionButton = vlmDownloading || Boolean(vlm?.supportedOnPlatform && !vlm.installed);
  const visionBusy = vlmDownloading || Boolean(vlm?.downloading);

  return (
    <div className="flex h-full flex-col bg-[#0e1014] text-[#f3f5f9]">
      <header
        className="flex h-[52px] shrink-0 items-center gap-2 border-b border-[#262c38] bg-[#13161d] pr-4"
        style={{ paddingLeft: macShell ? 88 : 16 }}
        data-drag-region="true"
      >
        <Link
          to="/"
          title="Collections Library"
          className="flex items-center gap-2 font-semibold"
          onMouseEnter={() => preloadRoute("/")}
        >
          <AppLogo size={26} idPrefix="topbar" />
          <span className="text-[14px]">
            Pelquora<span className="hidden xl:inline"> AI Editor</span>
          </span>
        </Link>
        <span className="px-1 text-slate-700">|</span>
        {path !== "/" && (
          <button
            type="button"
            aria-pressed={sidebarShown}
            title={sidebarShown ? "Hide Collections sidebar" : "Show Collections sidebar"}
            onClick={() => setSidebarShown((v) => !v)}
            className={`rounded-md p-1.5 ${sidebarShown ? "bg-blue-600/20 text-blue-400" : "text-slate-400 hover:bg-[#242936] hover:text-white"}`}
          >
            <PanelLeft size={16} />
          </button>
        )}
        <div className="relative" ref={switcherRef}>
          <button
            type="button"
            aria-haspopup="menu"
            aria-expanded={switcherOpen}
            title={switcherTitle}
            onClick={() => setSwitcherOpen((v) => !v)}
            className="flex max-w-[145px] items-center gap-1.5 rounded-md border border-[#262c38] bg-[#1c202a] px-2 py-1 text-[12px] hover:bg-[#242936] xl:max-w-[185px] 2xl:max-w-[235px]"
            data-testid="collection-switcher"
          >
            {activeCollection ? (
              <Folder size={14} className="shrink-0 text-blue-400" />
            ) : (
              <FolderOpen size={14} className="shrink-0 text-emerald-400" />
            )}
            {quickEdit && (
              <span className="rounded bg-emerald-500/20 px-1 text-[9px] font-semibold text-emerald-300">
                Quick
              </span>
            )}
            <span className="truncate">{switcherLabel}</span>
            <ChevronDown size={13} className="shrink-0 text-slate-500" />
          </button>
          {switcherOpen && (
            <div
              role="menu"
              className="absolute left-0 top-full z-50 mt-1 w-[19rem] rounded-lg border border-[#262c38] bg-[#161a22] p-1.5 shadow-2xl"
            >
              <MenuItem onClick={() => (setSwitcherOpen(false), openDialog("create", null))}>
                <Plus size={14} /> New Collection…
              </MenuItem>
              <MenuItem
                onClick={() => void quickEditFromShell()}
                right={<span className="text-[11px] text-slate-500">No collection</span>}
              >
                <FolderOpen size={14} /> Quick Edit Folder…
              </MenuItem>
              {quickEdit && (
                <MenuItem
                  className="text-emerald-300"
                  onClick={() => (setSwitcherOpen(false), openDialog("saveCurrent", folder))}
                >
                  <Plus size={14} /> Save Current Folder as Collection…
                </MenuItem>
              )}
              <MenuItem onClick={() => (setSwitcherOpen(false), navigate("/"))}>
                <ImageIcon size={14} /> All Collections (Library)
              </MenuItem>
              {collections.length > 0 && (
                <>
                  <div className="my-1 border-t border-[#262c38]" />
                  <div className="px-2.5 py-1 text-[10px] font-semibold uppercase tracking-wide text-slate-500">
                    Recent Collections
                  </div>
                  <div className="max-h-[16rem] overflow-y-auto">
                    {collections.slice(0, 12).map((c) => {
                      const active = activeCollection?.id === c.id;
                      return (
                        <MenuItem
                          key={c.id}
                          className={active ? "bg-blue-600/15" : ""}
                          onClick={() => void openFromShell(c.id)}
                          right={active ? <Check size={14} className="text-blue-400" /> : null}
                        >
                          <span
                            className="h-2 w-2 shrink-0 rounded-full"
                            style={{ background: statusDotColor(c) }}
                          />
                          <span className="min-w-0">
                            <span className="block truncate text-slate-100">{c.name}</span>
                            <span className="block text-[11px] text-slate-500">
                              {c.folderOnline
                                ? `${photoCountWord(c.photoCount)} · ${c.status}`
                                : "Drive offline"}
                            </span>
                          </span>
                        </MenuItem>
                      );
                    })}
                  </div>
                </>
              )}
              {path !== "/" && (
                <>
                  <div className="my-1 border-t border-[#262c38]" />
                  <MenuItem onClick={() => (setSwitcherOpen(false), setSidebarShown((v) => !v))}>
                    <PanelLeft size={14} />{" "}
                    {sidebarShown ? "Hide Collections Sidebar" : "Show Collections Sidebar"}
                  </MenuItem>
                </>
              )}
            </div>
          )}
        </div>
        <nav aria-label="Workflow steps" className="ml-2 flex items-center gap-1">
          {tabs.map((t) => {
            const active = path === t.to;
            const Icon = t.icon;
            return (
              <Link
                key={t.to}
                to={t.to}
                onMouseEnter={() => preloadRoute(t.to)}
                onFocus={() => preloadRoute(t.to)}
                aria-current={active ? "page" : undefined}
                className={`flex items-center gap-1.5 rounded-md px-2.5 py-1.5 text-[12px] font-medium ${active ? "bg-[oklch(54.6%_0.245_262.881)] text-white" : "text-slate-400 hover:bg-[#242936] hover:text-slate-100"}`}
              >
                <span
                  className={`flex h-4 w-4 items-center justify-center rounded-full text-[10px] ${active ? "bg-white/25" : "bg-slate-700"}`}
                >
                  {t.n}
                </span>
                <Icon size={14} />
                {t.label}
                {t.badge && (
                  <span className="rounded bg-black/25 px-1 font-mono text-[10px]">{t.badge}</span>
                )}
              </Link>
            );
          })}
        </nav>
        <div className="ml-auto flex items-center gap-2">
          {showVisionButton && (
            <button
              type="button"
              title="Download the free open-source Qwen3-VL 4B Vision AI model (~2.8 GB) for smarter AI culling & editing"
              onClick={() => setVisionSetupOpen(true)}
              className="flex items-center gap-1.5 rounded-md border border-indigo-500/40 bg-indigo-600/20 px-2.5 py-1 text-[12px] text-indigo-200 hover:bg-indigo-600/30"
            >
              <Download size={14} className={visionBusy ? "pq-pulse" : ""} />
              {visionBusy ? (
                `AI ${Math.round(vlmProgress?.percent ?? 0)}%`
              ) : (
                <>
                  <span className="hidden 2xl:inline">Download Full AI Model</span>
                  <span className="2xl:hidden">AI Model</span>
                </>
              )}
            </button>
          )}
          <Link
            to="/profiles"
            onMouseEnter={() => preloadRoute("/profiles")}
            className={`flex items-center gap-1.5 rounded-md px-2.5 py-1 text-[12px] font-medium ${path === "/profiles" ? "bg-blue-600 text-white" : trainingJob ? "text-emerald-300 hover:bg-[#242936]" : "text-slate-400 hover:bg-[#242936] hover:text-slate-100"}`}
          >
            <Sparkles size={14} />
            <span>
              <span className="hidden xl:inline">AI </span>Profiles
            </span>
            {trainingJob && (
              <span
                title="Training in background"
                className="pq-pulse h-2 w-2 rounded-full bg-emerald-400"
              />
            )}
          </Link>
          <div className="relative" ref={helpRef}>
            <button
              type="button"
              aria-haspopup="menu"
              aria-expanded={helpOpen}
              onClick={() => setHelpOpen((v) => !v)}
              className="flex items-center gap-1 rounded-md px-2.5 py-1 text-[12px] text-slate-400 hover:bg-[#242936] hover:text-slate-100"
            >
              <HelpCircle size={14} /> Help <ChevronDown size={13} />
            </button>
            {helpOpen && (
              <div
                role="menu"
                className="absolute right-0 top-full z-50 mt-1 w-[16rem] rounded-lg border border-[#262c38] bg-[#161a22] p-1.5 shadow-2xl"
              >
                <MenuItem
                  onClick={() => (
                    setHelpOpen(false),
                    setHelpDialog({ open: true, tab: "quickstart" })
                  )}
                >
                  Quick Start Guide
                </MenuItem>
                <MenuItem onClick={() => (setHelpOpen(false), setLightroomOpen(true))}>
                  Lightroom Classic Workflow
                </MenuItem>
                <MenuItem onClick={() => (setHelpOpen(false), setTrainingGuideOpen(true))}>
                  AI Profile Training Guide
                </MenuItem>
                <MenuItem
                  onClick={() => (setHelpOpen(false), setVisionSetupOpen(true))}
                  right={
                    vlm?.installed ? (
                      <span className="rounded bg-emerald-500/20 px-1.5 text-[10px] text-emerald-300">
                        Installed
                      </span>
                    ) : null
                  }
                >
                  Local Vision AI Model
                </MenuItem>
                <MenuItem
                  onClick={() => (
                    setHelpOpen(false),
                    setHelpDialog({ open: true, tab: "shortcuts" })
                  )}
                >
                  Keyboard Shortcuts
                </MenuItem>
                <div className="my-1 border-t border-[#262c38]" />
                <MenuItem onClick={() => (setHelpOpen(false), setAboutOpen(true))}>
                  About {PRODUCT_NAME}
                </MenuItem>
                <MenuItem
                  onClick={() => (setHelpOpen(false), void bridge.openExternalUrl(FEEDBACK_URL))}
                  right={<ExternalLink size={12} className="text-slate-500" />}
                >
                  Send Beta Feedback
                </MenuItem>
              </div>
            )}
          </div>
        </div>
      </header>

      {job && (
        <div
          className="flex shrink-0 items-center gap-3 border-b border-blue-500/50 bg-[#161b26] px-4 py-2"
          data-testid="job-bar"
        >
          <div className="min-w-0 flex-1">
            <div className="flex items-center justify-between gap-3 text-[12px]">
              <span className="truncate text-blue-300">{job.label}</span>
              <span className="font-mono text-slate-400">
                {job.done} / {job.total}
              </span>
            </div>
            <progress className="pq-progress mt-1" value={job.done} max={Math.max(1, job.total)} />
          </div>
          <button
            type="button"
            onClick={() => void bridge.cancelActiveJob().catch(() => {})}
            className="rounded-md border border-slate-700 px-2.5 py-1 text-[12px] text-slate-300 hover:bg-slate-800"
          >
            Cancel
          </button>
        </div>
      )}

      <div className="flex min-h-0 flex-1">
        {showSidebar && (
          <aside
            aria-label="Collections sidebar"
            className="w-[14rem] shrink-0 overflow-y-auto border-r border-[#232936] bg-[#11141b] p-2.5"
          >
            <div className="mb-2 flex items-center justify-between">
              <Link
                to="/"
                className="text-[10px] font-semibold uppercase tracking-wider text-slate-500 hover:text-slate-300"
              >
                Collections
              </Link>
              <div className="flex gap-0.5">
                <button
                  type="button"
                  title="New Collection"
                  onClick={() => openDialog("create", null)}
                  className="rounded p-1 text-slate-400 hover:bg-[#242936] hover:text-white"
                >
                  <Plus size={14} />
                </button>
                <button
                  type="button"
                  title="Hide Collections sidebar"
                  onClick={() => setSidebarShown(false)}
                  className="rounded p-1 text-slate-400 hover:bg-[#242936] hover:text-white"
                >
                  <X size={14} />
                </button>
              </div>
            </div>
            {quickEdit && (
              <div className="mb-2 rounded-md border border-emerald-600/40 bg-emerald-500/10 p-2 text-[12px]">
                <div className="truncate font-medium text-emerald-200">
                  {folderLeafName(folder)}
                </div>
                <div className="flex items-center justify-between text-[11px] text-emerald-300/80">
                  <span>Quick Edit ({photos.length})</span>
                  <button
                    type="button"
                    className="text-emerald-300 hover:underline"
                    onClick={() => openDialog("saveCurrent", folder)}
                  >
                    Save
                  </button>
                </div>
              </div>
            )}
            {collections.length === 0 && !quickEdit && (
              <div className="rounded-md border border-dashed border-slate-700 p-3 text-center text-[12px] text-slate-500">
                No collections yet.
                <button
                  type="button"
                  className="mt-1 block w-full text-blue-400 hover:underline"
                  onClick={() => openDialog("create", null)}
                >
                  + New Collection
                </button>
              </div>
            )}
            <div className="space-y-1">
              {collections.map((c) => {
                const active = activeCollection?.id === c.id;
                const line = !c.folderOnline
                  ? "Drive offline"
                  : active && photos.length > 0
                    ? photoCountWord(photos.length, false)
                    : `${photoCountWord(c.photoCount)} · ${c.status}`;
                return (
                  <button
                    key={c.id}
                    type="button"
                    title={c.folderPath}
                    onClick={() => void openFromShell(c.id)}
                    className={`flex w-full items-start gap-2 rounded-md border p-2 text-left text-[12px] hover:bg-[#1c202a] ${active ? "border-blue-500" : "border-transparent"}`}
                  >
                    <Folder
                      size={14}
                      className={`mt-0.5 shrink-0 ${active ? "text-blue-400" : c.folderOnline ? "text-slate-500" : "text-amber-400"}`}
                    />
                    <span className="min-w-0">
                      <span className="block truncate text-slate-200">{c.name}</span>
                      <span className="block text-[11px] text-slate-500">{line}</span>
                    </span>
                  </button>
                );
              })}
            </div>
          </aside>
        )}
        <main className="min-w-0 flex-1 overflow-hidden">{children}</main>
      </div>

      {trainingJob && (
        <div
          role="status"
          aria-live="polite"
          className="flex shrink-0 items-center gap-4 border-t border-emerald-500/50 bg-[#101c1a] px-4 py-2 text-[12px]"
          data-testid="training-bar"
        >
          <span className="flex items-center gap-1.5 font-semibold text-emerald-300">
            <span className="pq-pulse h-2 w-2 rounded-full bg-emerald-400" /> Background Training
          </span>
          <div className="min-w-0 flex-1">
            <div className="flex justify-between gap-3">
              <span className="truncate text-slate-300">
                {trainingProfileName
                  ? `${trainingProfileName} · ${trainingJob.label}`
                  : trainingJob.label}
              </span>
              <span className="font-mono text-slate-400">
                {trainingJob.done} / {trainingJob.total}
              </span>
            </div>
            <progress
              className="pq-progress pq-progress-emerald mt-1"
              value={trainingJob.done}
              max={Math.max(1, trainingJob.total)}
            />
          </div>
          <span className="hidden text-slate-500 lg:inline">Safe to cull & edit</span>
          <button
            type="button"
            title="Saves all progress processed so far and updates your profile so you can resume later"
            onClick={() => void bridge.cancelTrainingJob().catch(() => {})}
            className="rounded-md border border-emerald-600/50 px-2.5 py-1 text-emerald-200 hover:bg-emerald-600/20"
          >
            Pause & Save
          </button>
        </div>
      )}

      {connectionLost && (
        <div
          role="alert"
          data-testid="connection-lost"
          className="fixed inset-x-0 top-0 z-[110] flex items-center justify-center gap-2 border-b border-rose-600/60 bg-rose-950 px-4 py-2.5 text-[13px] text-rose-100 shadow-2xl"
        >
          <AlertTriangle size={15} className="shrink-0 text-rose-300" /> {connectionLost}
        </div>
      )}
      {toast && (
        <div
          role="status"
          aria-live="polite"
          data-testid="toast"
          data-tone={toast.tone}
          className={`fixed left-1/2 z-[100] flex w-max max-w-[32rem] -translate-x-1/2 items-start gap-2 rounded-lg border px-3.5 py-2.5 text-[12px] shadow-2xl ${toast.tone === "success" ? "border-emerald-600/60 bg-emerald-950" : toast.tone === "error" ? "border-rose-600/60 bg-rose-950" : "border-blue-600/60 bg-blue-950"}`}
          style={{ bottom: trainingJob ? "4rem" : "1.25rem" }}
        >
          {toast.tone === "success" ? (
            <CheckCircle2 size={16} className="shrink-0 text-emerald-400" />
          ) : toast.tone === "error" ? (
            <AlertCircle size={16} className="shrink-0 text-rose-400" />
          ) : (
            <Info size={16} className="shrink-0 text-blue-400" />
          )}
          <span className="min-w-0 flex-1 text-slate-100">{toast.text}</span>
          <button
            type="button"
            aria-label="Dismiss notification"
            onClick={dismissToast}
            className="shrink-0 text-slate-400 hover:text-white"
          >
            <X size={14} />
          </button>
        </div>
      )}

      <CollectionDialog
        open={dialog.open}
        mode={dialog.mode}
        initialFolderPath={dialog.folder}
        currentTab={currentTab}
        onClose={() => setDialog((d) => ({ ...d, open: false }))}
        onSaved={(c) => {
          if (dialog.mode === "create") navigate(routeForTab(c.lastTab));
        }}
      />
      <HelpDialog
        open={helpDialog.open}
        initialTab={helpDialog.tab}
        onClose={() => setHelpDialog((d) => ({ ...d, open: false }))}
        onOpenLightroomGuide={() => setLightroomOpen(true)}
        onOpenTrainingGuide={() => setTrainingGuideOpen(true)}
        onOpenVisionSetup={() => setVisionSetupOpen(true)}
      />
      <LightroomGuideDialog open={lightroomOpen} onClose={() => setLightroomOpen(false)} />
      <TrainingGuideDialog open={trainingGuideOpen} onClose={() => setTrainingGuideOpen(false)} />
      <AboutDialog open={aboutOpen} onClose={() => setAboutOpen(false)} />
      <VisionSetupDialog open={aiSetupModalOpen} onClose={() => setVisionSetupOpen(false)} />
    </div>
  );
}
