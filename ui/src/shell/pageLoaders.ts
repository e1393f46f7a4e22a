// The pages' modules, each loaded on first use: the route tree lazy-loads them, and the frame's
// links preload them when the user points at one. Neither of the two imports the other.
import type { ComponentType } from "react";

export type PageModule = { default: ComponentType };

export const pageLoaders: Record<string, () => Promise<PageModule>> = {
  "/": () => import("../pages/LibraryPage"),
  "/cull": () => import("../pages/CullPage"),
  "/edit": () => import("../pages/EditPage"),
  "/deliver": () => import("../pages/DeliverPage"),
  "/profiles": () => import("../pages/ProfilesPage"),
};

/** Fetches a page's module ahead of navigation (pointer over or focus on a link). */
export function preloadRoute(path: string) {
  void pageLoaders[path]?.().catch(() => undefined);
}
