// The route tree: one root layout (start-up effects and the frame) with the five pages, each
// loaded on first use and preloaded when the user points at a link to it.
import { createBrowserRouter, Outlet, ScrollRestoration } from "react-router";
import { AppEffects } from "./AppEffects";
import { AppFrame } from "./AppFrame";
import { pageLoaders } from "./pageLoaders";

function RootLayout() {
  return (
    <>
      <AppEffects />
      <AppFrame>
        <Outlet />
      </AppFrame>
      <ScrollRestoration />
    </>
  );
}

const lazyPage = (path: string) => async () => ({ Component: (await pageLoaders[path]()).default });

export const router = createBrowserRouter([
  {
    path: "/",
    Component: RootLayout,
    children: [
      { index: true, lazy: lazyPage("/") },
      { path: "cull", lazy: lazyPage("/cull") },
      { path: "edit", lazy: lazyPage("/edit") },
      { path: "deliver", lazy: lazyPage("/deliver") },
      { path: "profiles", lazy: lazyPage("/profiles") },
      { path: "*", lazy: lazyPage("/") },
    ],
  },
]);
