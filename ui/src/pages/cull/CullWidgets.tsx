// The cull sidebar's building blocks: a titled section, a labelled slider row and a switch row.
import type { ReactNode } from "react";
import { InfoTip } from "../../components/widgets";

export function Section({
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

export function SliderRow({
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

export function Toggle({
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
