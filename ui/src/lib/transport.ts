// The one module that talks to the native side: command invocation, event subscription and the
// image URLs. Both transports (the desktop window and the loopback server of `pelquora --serve`)
// install the same global object, `window.__PELQUORA__`, before the page's scripts run. Without
// it the page is not inside the application and the native bridge answers from its demo library.

export type TransportKind = "webkit" | "http" | "none";

type Unlisten = () => void;

/** The object that both transports install (docs/bridge.md). */
export interface PelquoraBridge {
  readonly transport: "webkit" | "http";
  readonly version: number;
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  imageUrl(route: string, id: string, query?: string): string;
  readonly imageBase: string;
}

declare global {
  interface Window {
    __PELQUORA__?: PelquoraBridge;
  }
}

function nativeBridge(): PelquoraBridge | null {
  if (typeof window === "undefined") return null;
  const bridge = window.__PELQUORA__;
  return bridge && typeof bridge.invoke === "function" ? bridge : null;
}

/** Which transport the page runs on; asked afresh at every call. */
export function transportKind(): TransportKind {
  const bridge = nativeBridge();
  if (!bridge) return "none";
  return bridge.transport === "http" ? "http" : "webkit";
}

/** Invokes a native command with one JSON argument object; rejects with the native error text. */
export function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge)
    return Promise.reject(new Error(`Cannot call ${command} outside Pelquora AI Editor`));
  return bridge.invoke(command, args) as Promise<T>;
}

/** Subscribes to a native event; resolves with the function that ends the subscription. */
export async function listen(
  event: string,
  handler: (payload: unknown) => void,
): Promise<Unlisten> {
  const bridge = nativeBridge();
  if (!bridge) return () => {};
  const unlisten = bridge.listen(event, handler);
  return typeof unlisten === "function" ? unlisten : () => {};
}

/** Builds an image URL of the pelquora-img protocol: route, URL-encoded id, query parameters. */
export function imageUrl(
  route: string,
  id: string,
  query: Record<string, string | number>,
): string {
  const text = Object.entries(query)
    .map(([key, value]) => `${key}=${encodeURIComponent(String(value))}`)
    .join("&");
  const bridge = nativeBridge();
  if (bridge && typeof bridge.imageUrl === "function") return bridge.imageUrl(route, id, text);
  const base = bridge?.imageBase ?? "pelquora-img://localhost";
  return `${base}/${route}/${encodeURIComponent(id)}${text ? `?${text}` : ""}`;
}
