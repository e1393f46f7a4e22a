// The shared query cache and the cached queries that several parts of the page read.
import { QueryClient, useQuery } from "@tanstack/react-query";
import * as bridge from "./bridge";

export const queryClient = new QueryClient({
  defaultOptions: {
    // A failed query is tried once more.
    queries: {
      staleTime: 15_000,
      retry: (failures) => failures < 1,
      refetchOnWindowFocus: false,
    },
  },
});

export const useCollections = () =>
  useQuery({ queryKey: ["collections"], queryFn: bridge.listCollections });
/** The vision capabilities, shared by the start-up check and the pages (one request for both). */
export const visionCapabilitiesQuery = {
  queryKey: ["vision-capabilities"],
  queryFn: bridge.getVisionCapabilities,
};
export const useVisionCapabilities = () => useQuery(visionCapabilitiesQuery);
export const useProfiles = (enabled = true) =>
  useQuery({ queryKey: ["profiles"], queryFn: bridge.listProfiles, enabled });
export const useExternalEditors = (enabled = true) =>
  useQuery({ queryKey: ["external-editors"], queryFn: bridge.getExternalEditorConfig, enabled });
export const usePelquoraStatus = () =>
  useQuery({ queryKey: ["pelquora-status"], queryFn: bridge.pelquoraStatus });

export const invalidate = (key: string) => queryClient.invalidateQueries({ queryKey: [key] });
