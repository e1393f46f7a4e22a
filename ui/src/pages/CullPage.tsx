// The cull page "/cull": the sidebar with the engine and its model, the settings, the run and its
// results; the filter bar over the grid or the loupe. Its parts live in ./cull.
import { useState } from "react";
import { useNavigate } from "react-router";
import { ArrowRight, Sparkles } from "lucide-react";
import {
  appStore,
  filterPhotos,
  isEditCandidate,
  markPhotos,
  selectPhoto,
  setEditOnlyPicked,
  setState,
  useAppStore,
  useSession,
} from "../store/appStore";
import { CullGrid } from "../components/CullGrid";
import { Filmstrip, neighbours, PhotoViewer } from "../components/PhotoViewer";
import { ShootFolderPrompt } from "../components/ShootFolderPrompt";
import { LightroomGuideDialog } from "../dialogs/HelpDialogs";
import { CullModelPanel } from "./cull/CullModelPanel";
import { CullRunPanel } from "./cull/CullRunPanel";
import { CullSettings } from "./cull/CullSettings";
import { CullToolbar } from "./cull/CullToolbar";
import { cullCounts } from "./cull/cullText";

export default function CullPage() {
  const navigate = useNavigate();
  const photos = useSession((st) => st.photos);
  const activePhotoId = useAppStore((st) => st.activePhotoId);
  const selectedIds = useAppStore((st) => st.selectedIds);
  const cullFilter = useAppStore((st) => st.cullFilter);
  const cullViewMode = useAppStore((st) => st.cullViewMode);
  const options = useAppStore((st) => st.cullOptions);
  const showBefore = useAppStore((st) => st.showBefore);
  const [guideOpen, setGuideOpen] = useState(false);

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
  const editCandidates = photos.filter(isEditCandidate).length;
  const flagOne = (id: string, flag: number) => markPhotos("flag", [id], flag);
  const rateOne = (id: string, rating: number) => markPhotos("rating", [id], rating);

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

        <CullModelPanel />

        <CullSettings onOpenGuide={() => setGuideOpen(true)} />

        <CullRunPanel counts={counts} />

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
        <CullToolbar counts={counts} />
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
