// One slider of the edit page: its label, its value text (a click or a double-click resets it) and
// its track, with the gesture it reports while the pointer or a key moves it.
import { startTransition, useRef, useState } from "react";
import type { SliderScale, SliderTrack } from "../../lib/generated/sliders";

/** The range, fill and changed look of one edit slider. */
export function sliderGeometry(value: number, min: number, max: number, step: number, def: number) {
  const v = Number.isFinite(value) ? value : def;
  const low = Math.min(min, v, def);
  const high = Math.max(max, v, def);
  const span = Math.max(0.0001, high - low);
  const pos = ((v - low) / span) * 100;
  const zero = low < 0 && 0 < high ? ((0 - low) / span) * 100 : 0;
  return {
    value: v,
    low,
    high,
    fillStart: `${Math.min(pos, zero).toFixed(2)}%`,
    fillEnd: `${Math.max(pos, zero).toFixed(2)}%`,
    changed: Math.abs(v - def) > step * 0.5,
  };
}

export function defaultValueText(value: number, step: number): string {
  const text = step < 1 ? value.toFixed(2) : String(Math.round(value));
  return value > 0 ? `+${text}` : text === "-0" || text === "-0.00" ? text.replace("-", "") : text;
}

/** The text of a slider's value beside its label. */
export function sliderValueText(value: number, scale: SliderScale): string {
  if (scale.text === "kelvin") return `${Math.round(value)} K`;
  if (scale.text === "degrees") return `${value > 0.04 ? "+" : ""}${value.toFixed(1)}°`;
  return defaultValueText(value, scale.step);
}

interface SliderProps {
  id: string;
  label: string;
  value: number;
  /** The number of the edits the page drew `value` from: later edits have higher numbers. */
  drawn: number;
  scale: SliderScale;
  def: number;
  track: SliderTrack;
  /** A change of the hand's: answers the number of the edits that hold it. */
  onChange: (v: number) => number;
  onReset: (d: number) => void;
  onGestureStart: () => void;
  onGestureEnd: (latest: number) => void;
}

export function EditSlider({
  id,
  label,
  value,
  drawn,
  scale,
  def,
  track,
  onChange,
  onReset,
  onGestureStart,
  onGestureEnd,
}: SliderProps) {
  const { step } = scale;
  // The value the hand set, shown at once: the change itself redraws the page in a transition
  // after the event, so that the browser hands the next pointer move over without waiting for
  // that redraw. It holds until the page has drawn edits at least as new as the ones holding
  // the change (its value then is the change's, a newer one's, or a refusal's put back), so a
  // busy page that draws late, or draws this slider alone in between, never puts an older value
  // under the next key press or pointer move.
  const [held, setHeld] = useState<{ value: number; upTo: number } | null>(null);
  if (held && held.upTo <= drawn) setHeld(null);
  const showing = held && held.upTo > drawn ? held.value : value;
  const g = sliderGeometry(showing, scale.min, scale.max, step, def);
  const latest = useRef(g.value);
  const gesture = useRef(false);
  const start = () => {
    if (!gesture.current) {
      gesture.current = true;
      onGestureStart();
    }
  };
  const end = () => {
    if (gesture.current) {
      gesture.current = false;
      onGestureEnd(latest.current);
    }
  };
  const text = sliderValueText(g.value, scale);
  const cls = `pq-slider${track === "temperature" ? " pq-slider-temp" : track === "tint" ? " pq-slider-tint" : ""}`;
  return (
    <div className="py-1.5">
      <div className="flex items-center justify-between text-[12px]">
        <label
          htmlFor={id}
          title="Double-click to reset"
          onDoubleClick={() => onReset(def)}
          className={g.changed ? "font-medium text-slate-100" : "text-slate-400"}
        >
          {label}
        </label>
        <button
          type="button"
          title="Click to reset"
          onClick={() => onReset(def)}
          className={`rounded px-1.5 font-mono text-[11px] ${g.changed ? "bg-blue-600/30 text-blue-100" : "text-slate-500"}`}
        >
          {text}
        </button>
      </div>
      <input
        id={id}
        type="range"
        className={cls}
        min={g.low}
        max={g.high}
        step={step}
        value={Math.min(g.high, Math.max(g.low, g.value))}
        style={{ "--fill-start": g.fillStart, "--fill-end": g.fillEnd } as React.CSSProperties}
        onPointerDown={(e) => {
          try {
            (e.target as HTMLElement).setPointerCapture(e.pointerId);
          } catch {
            // capture is optional
          }
          start();
        }}
        onPointerUp={end}
        onPointerCancel={end}
        onKeyDown={(e) => {
          if (["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"].includes(e.key))
            start();
        }}
        onKeyUp={end}
        onDoubleClick={() => onReset(def)}
        onChange={(e) => {
          const v = Number(e.target.value);
          latest.current = v;
          let upTo = drawn;
          startTransition(() => {
            upTo = onChange(v);
          });
          setHeld({ value: v, upTo });
        }}
      />
    </div>
  );
}
