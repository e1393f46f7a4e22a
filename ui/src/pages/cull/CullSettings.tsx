// The cull's settings: the shooting-style presets, the romantic and burst switches, how selections
// are marked, and the sensitivity sliders.
import { BookOpen, Eye, EyeOff, Flag, Focus, Heart, Layers, Star } from "lucide-react";
import {
  applySelectionPreset,
  matchSelectionPreset,
  selectionPresets,
  setAutoApplyFlags,
  setCullOptions,
  setMarkMode,
  useAppStore,
} from "../../store/appStore";
import { InfoTip, Segmented } from "../../components/widgets";
import { eyesPercent, eyesThreshold, qualityPercent, qualityThreshold } from "./cullText";
import { Section, SliderRow, Toggle } from "./CullWidgets";

export function CullSettings({ onOpenGuide }: { onOpenGuide: () => void }) {
  const options = useAppStore((st) => st.cullOptions);
  const preset = matchSelectionPreset(options);
  const starMode = options.markMode === "star";
  const vision = options.engineMode === "localVisionModel";
  const eyesP = eyesPercent(options.eyesClosedThreshold);
  const qualityP = qualityPercent(options.qualityThreshold);
  return (
    <>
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
          {preset ? preset.summary : "Custom sensitivity sliders. Click any preset above to reset."}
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
          <InfoTip text="Keeps the sharpest open-eyed frame from each rapid burst." align="left" />
        </Toggle>
      </div>

      <Section
        title="Mark Selections With"
        tip="Pick Flags (P/X) work fast inside Pelquora AI Editor and auto-save to metadata. Star Ratings also transfer straight into Lightroom Classic via Read Metadata from Files."
        right={
          <button
            type="button"
            onClick={onOpenGuide}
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
    </>
  );
}
