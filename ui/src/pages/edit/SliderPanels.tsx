// The edit page's slider panels (crop and straighten, light, colour and white balance), each
// drawn from the generated slider table: the panel's sliders, their ranges and their resets.
import type { ReactNode } from "react";
import { Crop, Palette, Sun, type LucideIcon } from "lucide-react";
import {
  SLIDERS,
  type SliderDeclaration,
  type SliderPanel,
  type SliderScale,
} from "../../lib/generated/sliders";
import type { EditSliders } from "../../lib/types";
import type { EditSession } from "../editLogic";
import { EditSlider } from "./EditSlider";

/** The scale a slider moves in on this photo: a rendered photo may have its own. */
export function sliderScale(slider: SliderDeclaration, raw: boolean): SliderScale {
  if (!raw && slider.rendered) return slider.rendered;
  return { min: slider.min, max: slider.max, step: slider.step, text: slider.text };
}

/** The value a reset of the slider goes back to on a photo with these edits. */
export function sliderDefault(slider: SliderDeclaration, edits: EditSliders): number {
  return slider.defaultFrom ? Number(edits[slider.defaultFrom] ?? 0) : slider.default;
}

/** The sliders of one panel, in the table's order. */
export const panelSliders = (panel: SliderPanel) => SLIDERS.filter((s) => s.panel === panel);

const PANEL_HEADS: Record<SliderPanel, { title: string; icon: LucideIcon; testId?: string }> = {
  crop: { title: "Crop & Straighten", icon: Crop },
  light: { title: "Light", icon: Sun, testId: "light-section" },
  color: { title: "Color & White Balance", icon: Palette },
};

/** What a panel's sliders show and drive: the current photo, its shown edits and the session. */
export interface SliderTarget {
  photoId: string;
  edits: EditSliders;
  raw: boolean;
  session: Pick<
    EditSession,
    "change" | "reset" | "gestureStart" | "gestureEnd" | "liveNumber" | "latestLiveNumber"
  >;
}

interface PanelProps {
  panel: SliderPanel;
  target: SliderTarget;
  /** Beside the panel's title (the crop panel's "Reset Crop"). */
  action?: ReactNode;
  /** Below the sliders. */
  children?: ReactNode;
}

export function SliderPanelSection({ panel, target, action, children }: PanelProps) {
  const head = PANEL_HEADS[panel];
  const Icon = head.icon;
  const { photoId, edits, raw, session } = target;
  const drawn = session.liveNumber(edits);
  return (
    <section className="border-b border-[#262c38] px-4 py-3" data-testid={head.testId}>
      <div className="flex items-center justify-between text-[12px] font-semibold">
        <span className="flex items-center gap-1.5">
          <Icon size={14} className="text-slate-400" /> {head.title}
        </span>
        {action}
      </div>
      {panelSliders(panel).map((slider) => (
        <EditSlider
          key={`${photoId}-${slider.controlId}`}
          id={slider.controlId}
          label={slider.label}
          value={Number(edits[slider.key] ?? 0)}
          drawn={drawn}
          scale={sliderScale(slider, raw)}
          def={sliderDefault(slider, edits)}
          track={slider.track}
          onChange={(v) => {
            session.change(slider.key, v);
            return session.latestLiveNumber();
          }}
          onReset={(d) => session.reset(slider.key, d)}
          onGestureStart={() => session.gestureStart()}
          onGestureEnd={() => session.gestureEnd()}
        />
      ))}
      {children}
    </section>
  );
}
