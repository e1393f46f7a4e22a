// Small shared widgets: the product logo, the info tip, the flag glyph, the modal dialog frame
// and the picture of a photo with its placeholder for a file that cannot be shown.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { imageFailureReason } from "../lib/bridge";
import { useLatest } from "../lib/useLatest";
import { ImageOff, Info } from "lucide-react";

export function AppLogo({ size = 24, idPrefix }: { size?: number; idPrefix?: string }) {
  const prefix = `pqlogo-${(idPrefix ?? String(size)).replace(/[^A-Za-z0-9_-]/g, "")}`;
  const blades = [0, 60, 120, 180, 240, 300];
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 512 512"
      aria-hidden="true"
      style={{ userSelect: "none", flexShrink: 0 }}
    >
      <defs>
        <linearGradient id={`${prefix}-bg`} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#0B355C" />
          <stop offset="0.5" stopColor="#04223D" />
          <stop offset="1" stopColor="#00162B" />
        </linearGradient>
        <clipPath id={`${prefix}-clip`}>
          <rect x="18" y="18" width="476" height="476" rx="94" />
        </clipPath>
        <radialGradient
          id={`${prefix}-sheen`}
          cx="160"
          cy="120"
          r="320"
          gradientUnits="userSpaceOnUse"
        >
          <stop offset="0" stopColor="#ffffff" stopOpacity="0.18" />
          <stop offset="1" stopColor="#ffffff" stopOpacity="0" />
        </radialGradient>
        <linearGradient id={`${prefix}-rim`} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#5AC8FF" />
          <stop offset="0.5" stopColor="#31A8FF" />
          <stop offset="1" stopColor="#1E88E5" />
        </linearGradient>
        <linearGradient id={`${prefix}-a`} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#A8E4FF" />
          <stop offset="0.5" stopColor="#4CC0FF" />
          <stop offset="1" stopColor="#2297F2" />
        </linearGradient>
        <linearGradient id={`${prefix}-b`} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#76D0FF" />
          <stop offset="0.5" stopColor="#31A8FF" />
          <stop offset="1" stopColor="#1A82DB" />
        </linearGradient>
        <filter id={`${prefix}-shadow`} x="-20%" y="-20%" width="140%" height="140%">
          <feDropShadow dx="0" dy="6" stdDeviation="10" floodColor="#000a14" floodOpacity="0.55" />
        </filter>
      </defs>
      <rect width="512" height="512" rx="112" fill={`url(#${prefix}-bg)`} />
      <g clipPath={`url(#${prefix}-clip)`} stroke="#31A8FF" strokeOpacity="0.16" strokeWidth="3.5">
        {[85.3, 170.7, 256, 341.3, 426.7].map((v) => (
          <g key={v}>
            <line x1={v} y1="0" x2={v} y2="512" />
            <line x1="0" y1={v} x2="512" y2={v} />
          </g>
        ))}
      </g>
      <rect width="512" height="512" rx="112" fill={`url(#${prefix}-sheen)`} />
      <rect
        x="18"
        y="18"
        width="476"
        height="476"
        rx="94"
        fill="none"
        stroke={`url(#${prefix}-rim)`}
        strokeWidth="11"
        strokeOpacity="0.82"
      />
      <g filter={`url(#${prefix}-shadow)`}>
        {blades.map((angle, i) => (
          <path
            key={angle}
            transform={`rotate(${angle} 256 256)`}
            d="M256 256 L256 118 C318 122 364 160 378 214 Z"
            fill={`url(#${prefix}-${i % 2 === 0 ? "a" : "b"})`}
          />
        ))}
      </g>
    </svg>
  );
}

export function InfoTip({
  text,
  align = "right",
}: {
  text: string;
  align?: "left" | "center" | "right";
}) {
  const [pinned, setPinned] = useState(false);
  const [hovered, setHovered] = useState(false);
  const id = useId();
  const open = pinned || hovered;
  const position =
    align === "left" ? "left-0" : align === "center" ? "left-1/2 -translate-x-1/2" : "right-0";
  return (
    <span className="relative inline-flex align-middle">
      <button
        type="button"
        aria-label={text}
        aria-expanded={open}
        aria-describedby={id}
        className="inline-flex h-[14px] w-[14px] items-center justify-center rounded-full text-slate-500 hover:text-slate-300 focus:text-blue-400 focus:outline-none"
        onMouseEnter={() => setHovered(true)}
        onMouseLeave={() => setHovered(false)}
        onBlur={() => setPinned(false)}
        onClick={(event) => {
          event.preventDefault();
          event.stopPropagation();
          setPinned((p) => !p);
        }}
      >
        <Info size={14} />
      </button>
      {open && (
        <span
          id={id}
          role="tooltip"
          className={`pointer-events-none absolute bottom-full z-50 mb-[6px] w-[224px] whitespace-normal rounded-md border border-slate-700 bg-[#0b0d12] px-2.5 py-2 text-[11px] leading-snug text-slate-200 shadow-xl ${position}`}
        >
          {text}
        </span>
      )}
    </span>
  );
}

export function FlagGlyph({
  flag,
  size = 14,
  className,
}: {
  flag: number;
  size?: number;
  className?: string;
}) {
  const pole = "M3.2 2v12";
  const pennant = "M3.6 2.4h8.6l-1.9 3.1 1.9 3.1H3.6V2.4z";
  if (flag === 1) {
    return (
      <svg
        width={size}
        height={size}
        viewBox="0 0 16 16"
        role="img"
        aria-label="Picked"
        className={className}
        strokeLinecap="round"
        strokeLinejoin="round"
      >
        <path d={pole} stroke="#fff" strokeWidth="1.6" fill="none" />
        <path d={pennant} stroke="#fff" strokeWidth="0.9" fill="#fff" />
      </svg>
    );
  }
  if (flag === -1) {
    return (
      <svg
        width={size}
        height={size}
        viewBox="0 0 16 16"
        role="img"
        aria-label="Rejected"
        className={className}
        strokeLinecap="round"
        strokeLinejoin="round"
      >
        <path d={pole} stroke="#94a3b8" strokeWidth="1.5" fill="none" />
        <path d={pennant} stroke="#94a3b8" strokeWidth="1.1" fill="#1e2430" />
        <path d="M6.2 4.3l3.1 2.4m0-2.4l-3.1 2.4" stroke="#f87171" strokeWidth="1.3" fill="none" />
      </svg>
    );
  }
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 16 16"
      role="img"
      aria-label="Unflagged"
      className={className}
      strokeLinecap="round"
      strokeLinejoin="round"
    >
      <path d={pole} stroke="currentColor" strokeWidth="1.4" fill="none" />
      <path d={pennant} stroke="currentColor" strokeWidth="1.1" fill="none" />
    </svg>
  );
}

/** Closes a dialog when a pointer press and its release both fall outside its rectangle. */
export function useLightDismiss(
  ref: React.RefObject<HTMLDialogElement | null>,
  onDismiss: () => void,
  enabled = true,
) {
  const dismiss = useLatest(onDismiss);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog || !enabled) return;
    let downOutside = false;
    const outside = (e: PointerEvent) => {
      const r = dialog.getBoundingClientRect();
      return e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
    };
    const onDown = (e: PointerEvent) => {
      downOutside = e.target === dialog && outside(e);
    };
    const onUp = (e: PointerEvent) => {
      if (downOutside && e.target === dialog && outside(e)) dismiss.current();
      downOutside = false;
    };
    dialog.addEventListener("pointerdown", onDown);
    dialog.addEventListener("pointerup", onUp);
    return () => {
      dialog.removeEventListener("pointerdown", onDown);
      dialog.removeEventListener("pointerup", onUp);
    };
  }, [ref, enabled, dismiss]);
}

/**
 * A modal dialog element: shown with showModal while open, closed otherwise; Escape, a press
 * outside and every close call `onClose` (unless `locked`, as while a form saves).
 */
export function ModalDialog({
  open,
  onClose,
  labelledBy,
  maxWidth,
  locked = false,
  children,
}: {
  open: boolean;
  onClose: () => void;
  labelledBy: string;
  maxWidth: number | string;
  locked?: boolean;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const closeRef = useLatest(onClose);
  const lockedRef = useLatest(locked);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      try {
        dialog.showModal();
      } catch {
        dialog.setAttribute("open", "");
      }
    } else if (!open && dialog.open) {
      dialog.close();
    }
  }, [open]);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const onCancel = (e: Event) => {
      e.preventDefault();
      if (!lockedRef.current) closeRef.current();
    };
    const onCloseEvent = () => {
      if (open) closeRef.current();
    };
    dialog.addEventListener("cancel", onCancel);
    dialog.addEventListener("close", onCloseEvent);
    return () => {
      dialog.removeEventListener("cancel", onCancel);
      dialog.removeEventListener("close", onCloseEvent);
    };
  }, [open, closeRef, lockedRef]);
  useLightDismiss(ref, () => {
    if (!lockedRef.current) closeRef.current();
  });
  return (
    <dialog
      ref={ref}
      className="pq-modal-dialog"
      aria-labelledby={labelledBy}
      style={{
        maxWidth:
          typeof maxWidth === "number" ? `min(${maxWidth}px, calc(100vw - 2rem))` : maxWidth,
      }}
    >
      {open && children}
    </dialog>
  );
}

export function DialogPanel({ children }: { children: ReactNode }) {
  return (
    <div className="flex max-h-[86vh] flex-col overflow-hidden rounded-xl border border-[#2c3445] bg-[#131720] text-[12px] leading-relaxed shadow-2xl">
      {children}
    </div>
  );
}

export function DialogHeader({
  icon,
  title,
  titleId,
  subtitle,
  closeLabel,
  onClose,
  extra,
}: {
  icon?: ReactNode;
  title: ReactNode;
  titleId: string;
  subtitle?: ReactNode;
  closeLabel: string;
  onClose: () => void;
  extra?: ReactNode;
}) {
  return (
    <div className="flex items-start gap-3 border-b border-[#242b38] bg-[#151a24] px-5 py-4">
      {icon && <div className="mt-0.5 shrink-0">{icon}</div>}
      <div className="min-w-0 flex-1">
        <h2 id={titleId} className="text-[15px] font-semibold text-slate-100">
          {title}
        </h2>
        {subtitle && <p className="mt-0.5 text-[12px] text-slate-400">{subtitle}</p>}
      </div>
      {extra}
      <button
        type="button"
        aria-label={closeLabel}
        onClick={onClose}
        className="rounded-md p-1 text-slate-400 hover:bg-slate-700/50 hover:text-white"
      >
        <svg
          width="16"
          height="16"
          viewBox="0 0 24 24"
          fill="none"
          stroke="currentColor"
          strokeWidth="2"
          strokeLinecap="round"
        >
          <path d="M18 6 6 18M6 6l12 12" />
        </svg>
      </button>
    </div>
  );
}

export function DialogFooter({ children }: { children: ReactNode }) {
  return (
    <div className="flex items-center justify-end gap-2 border-t border-[#242b38] bg-[#151a24] px-5 py-3">
      {children}
    </div>
  );
}

export const btn = {
  primary:
    "inline-flex items-center justify-center gap-1.5 rounded-md bg-blue-600 px-3 py-1.5 text-[12px] font-medium text-white hover:bg-blue-500 disabled:cursor-not-allowed disabled:opacity-50",
  secondary:
    "inline-flex items-center justify-center gap-1.5 rounded-md border border-slate-700 bg-slate-800 px-3 py-1.5 text-[12px] font-medium text-slate-200 hover:bg-slate-700 disabled:cursor-not-allowed disabled:opacity-50",
  green:
    "inline-flex items-center justify-center gap-1.5 rounded-md bg-emerald-600 px-3 py-1.5 text-[12px] font-medium text-white hover:bg-emerald-500 disabled:cursor-not-allowed disabled:opacity-50",
  danger:
    "inline-flex items-center justify-center gap-1.5 rounded-md bg-rose-600 px-3 py-1.5 text-[12px] font-medium text-white hover:bg-rose-500 disabled:cursor-not-allowed disabled:opacity-50",
  ghost:
    "inline-flex items-center gap-1 rounded-md px-2 py-1 text-[12px] text-slate-300 hover:bg-slate-800 hover:text-white disabled:opacity-50",
  link: "inline-flex items-center gap-1 text-[12px] text-blue-400 hover:text-blue-300 hover:underline",
};

export function Segmented<T extends string>({
  options,
  value,
  onChange,
  className = "",
}: {
  options: {
    value: T;
    label: ReactNode;
    title?: string;
    disabled?: boolean;
    activeClass?: string;
  }[];
  value: T;
  onChange: (v: T) => void;
  className?: string;
}) {
  return (
    <div
      className={`inline-flex rounded-md border border-slate-700 bg-slate-900 p-0.5 ${className}`}
    >
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          title={o.title}
          disabled={o.disabled}
          aria-pressed={o.value === value}
          onClick={() => onChange(o.value)}
          className={`inline-flex flex-1 items-center justify-center gap-1 rounded px-2.5 py-1 text-[12px] font-medium transition disabled:cursor-not-allowed disabled:opacity-40 ${o.value === value ? (o.activeClass ?? "bg-blue-600 text-white") : "text-slate-400 hover:text-slate-100"}`}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

/**
 * Why the image protocol refused the picture at `failed` (null while none failed), asked for
 * whatever URL failed: null until the reason is known, so that what says the picture failed says
 * why from the moment it shows.
 */
export function usePictureFailure(failed: string | null): { url: string; reason: string } | null {
  const [failure, setFailure] = useState<{ url: string; reason: string } | null>(null);
  useEffect(() => {
    if (failed === null) return;
    let current = true;
    void imageFailureReason(failed).then((reason) => {
      if (current) setFailure({ url: failed, reason });
    });
    return () => {
      current = false;
    };
  }, [failed]);
  return failed !== null && failure?.url === failed ? failure : null;
}

/**
 * A photo's picture from the image protocol; a picture the application refuses (a damaged file,
 * a kind of file the engine does not decode) becomes a placeholder that says why, once the reason
 * is known (an empty frame stands until then).
 */
export function PhotoPicture({
  src,
  alt,
  className,
  loading,
  compact = false,
}: {
  src: string;
  alt: string;
  className?: string;
  loading?: "lazy" | "eager";
  compact?: boolean;
}) {
  const [failed, setFailed] = useState<string | null>(null);
  const failure = usePictureFailure(failed === src ? src : null);
  const frame = `flex h-full w-full flex-col items-center justify-center gap-1 bg-[#12151c] px-2 text-center text-slate-500 ${className ?? ""}`;
  if (failure) {
    const reason = failure.reason || "The picture could not be made";
    return (
      <div
        role="img"
        aria-label={`${alt}: ${reason}`}
        title={reason}
        data-testid="photo-placeholder"
        className={frame}
      >
        <ImageOff size={compact ? 14 : 20} />
        {!compact && (
          <span className="line-clamp-3 break-all text-[10px] leading-tight">{reason}</span>
        )}
      </div>
    );
  }
  if (failed === src) return <div role="img" aria-label={alt} className={frame} />;
  return (
    <img
      src={src}
      alt={alt}
      loading={loading}
      decoding="async"
      draggable={false}
      className={className}
      onError={() => setFailed(src)}
    />
  );
}
