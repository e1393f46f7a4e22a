// The in-memory demo library that answers every command when the page runs outside the
// application, so that each page can be shown and used without native code.
import type {
  AiCropReply,
  AutoAdjustReply,
  CollectionEntry,
  CreateCollectionInput,
  CullOptions,
  CullResult,
  CullRunReply,
  CullStatus,
  EditInReply,
  EditSliders,
  ExportReply,
  ExternalEditorConfig,
  ExternalEditorConfigReply,
  FolderRunHistory,
  LocalVlmStatus,
  PelquoraStatus,
  PhotoEntry,
  ProfileSummary,
  PublishGalleryRequest,
  PublishReply,
  SessionReply,
  SyncGroup,
  TrainingResult,
  UpdateCollectionInput,
  VisionCapabilities,
} from "./types";
import { ALL_SYNC_GROUPS, syncedEdits } from "./syncGroups";

export const DEMO_FOLDER = "/home/demo/Pictures/2026-10-04 Beach Engagement";
export const DEMO_EDITOR_PATH = "/usr/bin/gimp";
export const DEMO_CATALOG_PATH = "/home/demo/Pictures/Lightroom/My-AI-Training-Catalog.lrcat";
export const DEMO_DNG_PATH = "/home/demo/Pictures/Edited/IMG_0001.dng";

export const PALETTE: { colors: [string, string, string]; caption: string }[] = [
  { colors: ["#f6b26b", "#c06c84", "#355c7d"], caption: "Golden hour" },
  { colors: ["#a8e6cf", "#3d84a8", "#1b262c"], caption: "Shoreline" },
  { colors: ["#ffd3b6", "#ffaaa5", "#6c5b7b"], caption: "Sunset" },
  { colors: ["#e0c3fc", "#8ec5fc", "#2d3a4a"], caption: "Dunes" },
  { colors: ["#fddb92", "#d1fdff", "#4b6584"], caption: "Boardwalk" },
  { colors: ["#c2e9fb", "#a1c4fd", "#34495e"], caption: "Surf" },
  { colors: ["#fbc2eb", "#a6c1ee", "#3b3b58"], caption: "Portrait" },
  { colors: ["#d4fc79", "#96e6a1", "#2f4f4f"], caption: "Meadow" },
  { colors: ["#ffecd2", "#fcb69f", "#5d4157"], caption: "First look" },
  { colors: ["#84fab0", "#8fd3f4", "#22313f"], caption: "Lagoon" },
];

export function neutralEdits(asShotTemperature = 5500, asShotTint = 0): EditSliders {
  return {
    exposure: 0,
    contrast: 0,
    highlights: 0,
    shadows: 0,
    whites: 0,
    blacks: 0,
    temperature: asShotTemperature,
    asShotTemperature,
    tint: asShotTint,
    asShotTint,
    vibrance: 0,
    saturation: 0,
    texture: 0,
    clarity: 0,
    dehaze: 0,
    hsl: new Array(24).fill(0),
    hasCrop: false,
    cropLeft: 0,
    cropTop: 0,
    cropRight: 1,
    cropBottom: 1,
    straighten: 0,
    cropTouched: false,
  };
}

const nowSeconds = () => Math.floor(Date.now() / 1000);
const clone = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

function trimFolder(path: string): string {
  return path.trim().replace(/[\\/]+$/, "");
}

function leaf(path: string): string {
  const trimmed = trimFolder(path);
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] || trimmed;
}

function hexId(n: number): string {
  return (0xa1b2c3d4e5n * 1000n + BigInt(n)).toString(16).padStart(20, "0").slice(-20);
}

let photoSerial = 0;

function makePhotos(): PhotoEntry[] {
  const photos: PhotoEntry[] = [];
  for (let i = 0; i < 10; i += 1) {
    photoSerial += 1;
    const temp = 5200 + i * 60;
    photos.push({
      id: hexId(photoSerial),
      filename: `PQ_${String(4100 + i).padStart(4, "0")}.dng`,
      path: `${DEMO_FOLDER}/PQ_${String(4100 + i).padStart(4, "0")}.dng`,
      isRaw: true,
      width: 6000,
      height: 4000,
      capturedUnix: 1791100000 + i * 37,
      camera: "Demo Camera R6",
      lens: "RF 50mm F1.2",
      iso: 200,
      aperture: 1.8,
      shutter: "1/500",
      flag: 0,
      rating: i < 3 ? 5 : 0,
      label: "",
      edits: neutralEdits(temp, 4),
      edited: false,
      xmpSynced: false,
      xmpError: null,
      saveError: null,
      startNote: null,
      cull: null,
      rev: 1,
    });
  }
  return photos;
}

function paletteIndexForPhoto(photo: PhotoEntry): number {
  const n = parseInt(photo.id.slice(-4), 16);
  return Number.isFinite(n) ? n % PALETTE.length : 0;
}

export function coverPaletteIndex(id: string): number {
  let hash = 7;
  for (let i = 0; i < id.length; i += 1) hash = (hash * 31 + id.charCodeAt(i)) | 0;
  return Math.abs(hash) % 10;
}

function svgPicture(
  width: number,
  height: number,
  index: number,
  options: { brightness?: number; wash?: "warm" | "cool" | null; blur?: boolean },
): string {
  const entry = PALETTE[index % PALETTE.length];
  const [a, b, c] = entry.colors;
  const brightness = options.brightness ?? 1;
  const washColor =
    options.wash === "warm" ? "#ff9a3c" : options.wash === "cool" ? "#3c8dff" : null;
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="${a}"/><stop offset="0.55" stop-color="${b}"/><stop offset="1" stop-color="${c}"/></linearGradient>` +
    (options.blur
      ? `<filter id="b"><feGaussianBlur stdDeviation="${Math.round(width / 90)}"/></filter>`
      : "") +
    `</defs><g style="filter:brightness(${brightness.toFixed(2)})"${options.blur ? ' filter="url(#b)"' : ""}>` +
    `<rect width="${width}" height="${height}" fill="url(#g)"/>` +
    `<circle cx="${width * 0.7}" cy="${height * 0.35}" r="${height * 0.16}" fill="#fff" fill-opacity="0.35"/>` +
    `<path d="M0 ${height * 0.78} Q ${width * 0.3} ${height * 0.62} ${width * 0.55} ${height * 0.74} T ${width} ${height * 0.7} V ${height} H 0 Z" fill="#000" fill-opacity="0.25"/>` +
    `</g>` +
    (washColor
      ? `<rect width="${width}" height="${height}" fill="${washColor}" fill-opacity="0.18"/>`
      : "") +
    `<text x="${width / 2}" y="${height * 0.93}" text-anchor="middle" font-family="sans-serif" font-size="${Math.round(height / 14)}" fill="#fff" fill-opacity="0.8">${entry.caption}</text>` +
    `</svg>`;
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

export function demoPhotoPicture(
  photo: PhotoEntry,
  width: number,
  height: number,
  before: boolean,
): string {
  const edits = photo.edits;
  let brightness = 1;
  let wash: "warm" | "cool" | null = null;
  if (!before) {
    brightness = Math.min(1.45, Math.max(0.55, 1 + 0.22 * (edits.exposure || 0)));
    const shift = ((edits.temperature || 0) - (edits.asShotTemperature || 0)) / 2500;
    if (shift > 0.05) wash = "warm";
    else if (shift < -0.05) wash = "cool";
  }
  return svgPicture(width, height, paletteIndexForPhoto(photo), {
    brightness,
    wash,
    blur: photo.cull?.status === "blurry",
  });
}

export function demoCoverPicture(collection: CollectionEntry): string {
  return svgPicture(520, 320, coverPaletteIndex(collection.id), {});
}

function demoCollection(
  partial: Partial<CollectionEntry> & Pick<CollectionEntry, "id" | "name" | "folderPath">,
): CollectionEntry {
  const t = nowSeconds();
  return {
    shootDate: "",
    notes: "",
    tags: [],
    profileId: null,
    status: "new",
    lastTab: "cull",
    archived: false,
    photoCount: 0,
    pickedCount: 0,
    editedCount: 0,
    hasCover: true,
    coverRev: 1,
    galleryUrl: null,
    galleryTitle: null,
    createdAt: t - 86400 * 20,
    updatedAt: t - 86400 * 2,
    lastOpenedAt: t - 3600 * 5,
    folderOnline: true,
    ...partial,
  };
}

function demoProfiles(): ProfileSummary[] {
  return [
    {
      id: "natural-clean",
      name: "Natural & Clean",
      author: "Pelquora",
      notes: "Bright, true-to-life colour with gentle contrast and clean skin tones.",
      isStarter: true,
      isActive: true,
      isTrained: true,
      sampleCount: 8175,
      stageLabel: "Stage 2 · Gradient-boosted",
      exposureMae: 0.25,
      updatedUnix: nowSeconds() - 86400 * 30,
    },
  ];
}

const EMPTY_HISTORY: FolderRunHistory = {
  lastCullAt: null,
  lastCullEngine: null,
  lastCullAnalyzed: null,
  lastCullKeepers: null,
  lastEditAt: null,
  lastEditProfile: null,
  lastEditCount: null,
};

export const DEMO_VLM_TOTAL = 2968982988;

/** Creates a fresh demo library (the page holds one for its whole life). */
export function createDemoLibrary(platform: string) {
  let folder: string | null = null;
  let collectionId: string | null = null;
  let recentFolders = [
    "/home/demo/Pictures/2026-09-12 Harbor Wedding",
    "/home/demo/Pictures/2026-08-30 Family Portraits",
    "/home/demo/Pictures/2026-08-02 Studio Headshots",
  ];
  let photos: PhotoEntry[] = [];
  const histories = new Map<string, FolderRunHistory>();
  let profiles = demoProfiles();
  let vlm: LocalVlmStatus = {
    supportedOnPlatform: true,
    installed: false,
    downloading: false,
    serverRunning: false,
    modelName: "Qwen3-VL 4B Vision",
    totalBytes: DEMO_VLM_TOTAL,
    downloadedBytes: 0,
    diskUsageBytes: 0,
    installDir: "",
  };
  let editorConfig: ExternalEditorConfig = { editors: [], colorSpace: "prophoto" };
  let collections: CollectionEntry[] = [
    demoCollection({
      id: "col-harbor",
      name: "Harbor Wedding",
      folderPath: "/home/demo/Pictures/2026-09-12 Harbor Wedding",
      shootDate: "2026-09-12",
      tags: ["Wedding", "Harbor"],
      status: "edited",
      lastTab: "edit",
      photoCount: 1840,
      pickedCount: 412,
      editedCount: 380,
    }),
    demoCollection({
      id: "col-family",
      name: "Family Portraits",
      folderPath: "/home/demo/Pictures/2026-08-30 Family Portraits",
      shootDate: "2026-08-30",
      tags: ["Family", "Portrait"],
      notes: "Deliver by Friday",
      status: "delivered",
      lastTab: "deliver",
      photoCount: 264,
      pickedCount: 60,
      editedCount: 60,
      galleryUrl: "https://galleries.example.invalid/g/family-portraits",
      galleryTitle: "Family Portraits",
      lastOpenedAt: nowSeconds() - 86400 * 3,
    }),
    demoCollection({
      id: "col-studio",
      name: "Studio Headshots",
      folderPath: "/media/demo/External/2026-08-02 Studio Headshots",
      shootDate: "2026-08-02",
      tags: ["Commercial"],
      status: "culled",
      lastTab: "cull",
      photoCount: 96,
      folderOnline: false,
      hasCover: false,
      lastOpenedAt: nowSeconds() - 86400 * 16,
    }),
  ];

  const currentCollection = () => collections.find((c) => c.id === collectionId) ?? null;

  function session(): SessionReply {
    return {
      folder,
      photos: clone(photos),
      recentFolders: [...recentFolders],
      collection: clone(currentCollection()),
      lastCullSummary: null,
      folderRunHistory: folder ? clone(histories.get(folder) ?? null) : null,
      skippedFiles: [],
    };
  }

  function openPath(path: string, withCollection: string | null) {
    folder = path;
    collectionId = withCollection;
    recentFolders = [path, ...recentFolders.filter((p) => p !== path)].slice(0, 20);
    photos = makePhotos().map((p) => ({ ...p, path: `${path}/${p.filename}` }));
    const collection = currentCollection();
    if (collection) collection.photoCount = photos.length;
  }

  function findPhoto(id: string): PhotoEntry {
    const photo = photos.find((p) => p.id === id);
    if (!photo) throw new Error("photo not found");
    return photo;
  }

  function listed(ids: string[]): PhotoEntry[] {
    return photos.filter((p) => ids.includes(p.id));
  }

  function createCollection(input: CreateCollectionInput): SessionReply {
    const id = `col-${nowSeconds()}`;
    const t = nowSeconds();
    const key = trimFolder(input.folderPath);
    const existing = collections.find((c) => trimFolder(c.folderPath) === key);
    const entry = demoCollection({
      id,
      name: input.name.trim() || "Untitled Collection",
      folderPath: input.folderPath,
      shootDate: input.shootDate ?? "",
      notes: input.notes ?? "",
      tags: [...(input.tags ?? [])],
      profileId: input.profileId ?? null,
      status: "new",
      lastTab: input.lastTab ?? "cull",
      createdAt: t,
      updatedAt: t,
      lastOpenedAt: t,
      hasCover: true,
    });
    collections = [entry, ...collections.filter((c) => c !== existing)];
    openPath(input.folderPath, id);
    return session();
  }

  function updateCollection(input: UpdateCollectionInput): CollectionEntry {
    const c = collections.find((x) => x.id === input.id);
    if (!c) throw new Error("Collection not found.");
    // As natively: null is the same as absent, except for profileId, where null clears it.
    if (input.name != null && input.name.trim()) c.name = input.name.trim();
    if (input.shootDate != null) c.shootDate = input.shootDate.trim();
    if (input.notes != null) c.notes = input.notes.trim();
    if (input.tags != null) c.tags = [...input.tags];
    if (input.profileId !== undefined) c.profileId = input.profileId;
    if (input.archived != null) c.archived = input.archived;
    c.updatedAt = nowSeconds();
    return clone(c);
  }

  const VERDICTS: Record<number, CullStatus> = { 2: "closedEyes", 4: "duplicate", 6: "blurry" };

  function runCull(options: CullOptions): CullRunReply {
    let keep = 0;
    let romanticKept = 0;
    let blurry = 0;
    let closedEyes = 0;
    let lowQuality = 0;
    let duplicates = 0;
    const useQuality = options.engineMode === "localVisionModel" && options.qualityThreshold > 0.05;
    photos.forEach((photo, index) => {
      let status: CullStatus = VERDICTS[index] ?? "keep";
      if (index === 3 && options.allowRomanticClosedEyes) status = "romanticClosedEyes";
      else if (index === 3) status = "closedEyes";
      if (index === 8 && useQuality) status = "lowQuality";
      const result: CullResult = {
        status,
        sharpnessScore: status === "blurry" ? 0.08 : 0.62,
        faceCount: index === 3 ? 2 : 1,
        faces: [],
        romanticCoupleExempt: status === "romanticClosedEyes",
        burstGroupId: index === 4 || index === 5 ? 1 : null,
        burstBest: index === 5,
        reason:
          status === "keep"
            ? "Sharp focus with open eyes."
            : status === "closedEyes"
              ? "Eyes closed on the main subject."
              : status === "romanticClosedEyes"
                ? "Closed eyes in a close romantic moment, kept."
                : status === "duplicate"
                  ? "Near-identical burst frame; a sharper frame was kept."
                  : status === "blurry"
                    ? "Motion blur on the main subject."
                    : "Weak framing and flat light.",
        vlmQualityScore: options.engineMode === "localVisionModel" ? 0.72 : null,
        qualityTags: status === "lowQuality" ? ["Flat light"] : [],
      };
      photo.cull = result;
      if (status === "keep") keep += 1;
      if (status === "romanticClosedEyes") romanticKept += 1;
      if (status === "blurry") blurry += 1;
      if (status === "closedEyes") closedEyes += 1;
      if (status === "lowQuality") lowQuality += 1;
      if (status === "duplicate") duplicates += 1;
    });
    if (options.autoApplyFlags)
      markFromVerdicts(options.allowRomanticClosedEyes, options.markMode, options.selectionStars);
    const history: FolderRunHistory = {
      ...(folder ? (histories.get(folder) ?? EMPTY_HISTORY) : EMPTY_HISTORY),
      lastCullAt: nowSeconds(),
      lastCullEngine:
        options.engineMode === "localVisionModel"
          ? "Full Vision AI (Qwen3-VL 4B)"
          : "Fast Built-in",
      lastCullAnalyzed: photos.length,
      lastCullKeepers: keep + romanticKept,
    };
    if (folder) histories.set(folder, history);
    return {
      photos: clone(photos),
      summary: {
        analyzed: photos.length,
        keep,
        romanticKept,
        blurry,
        closedEyes,
        lowQuality,
        duplicates,
        review: 0,
        faceDetectorActive: true,
        localVlmActive: options.engineMode === "localVisionModel",
        engineUsed: history.lastCullEngine ?? "Fast Built-in",
        vlmReviewed: options.engineMode === "localVisionModel" ? keep : 0,
        vlmRescuedEyes: 0,
        vlmAvgScore: options.engineMode === "localVisionModel" ? 7.4 : null,
        vlmError: null,
        faceDetectorNote: null,
      },
      savedMetadata: options.autoApplyFlags ? photos.length : 0,
      saveFailed: 0,
      folderRunHistory: clone(history),
      notes: [],
    };
  }

  function markFromVerdicts(includeRomantic: boolean, markMode: string, selectionStars: number) {
    const stars = Math.min(5, Math.max(1, Math.round(selectionStars || 5)));
    for (const photo of photos) {
      if (!photo.cull) continue;
      const keeper =
        photo.cull.status === "keep" ||
        (includeRomantic && photo.cull.status === "romanticClosedEyes");
      if (markMode === "star") photo.rating = keeper ? stars : 0;
      else photo.flag = keeper ? 1 : -1;
      photo.xmpSynced = true;
    }
  }

  function adjustTargets(ids: string[]): PhotoEntry[] {
    if (ids.length) return listed(ids);
    const picked = photos.filter((p) => p.flag === 1);
    return picked.length ? picked : photos;
  }

  function training(profileId: string, count: number): TrainingResult {
    const profile = profiles.find((p) => p.id === profileId);
    if (!profile) throw new Error(`Profile \`${profileId}\` was not found.`);
    profile.isTrained = true;
    profile.sampleCount += count;
    profile.stageLabel = "Stage 2 · Personal";
    return {
      profileId,
      profileName: profile.name,
      added: count,
      updated: 0,
      totalSamples: profile.sampleCount,
      skipped: 0,
      stageLabel: profile.stageLabel,
      canceledEarly: false,
      reusedSaved: 0,
      smartPreviewsUsed: 0,
    };
  }

  let dngMetadataMode = "embed";
  // Each handler reads its command's arguments by name, unchecked, as sent by the page.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const handlers: Record<string, (args: Record<string, any>) => unknown> = {
    get_session: () => session(),
    remove_recent_folder: ({ path }) => {
      recentFolders = recentFolders.filter((p) => p !== path);
      return [...recentFolders];
    },
    get_startup_notices: () => [],
    open_folder: ({ path }) => {
      openPath(path, null);
      return session();
    },
    list_collections: () => clone(collections),
    find_collection_by_folder: ({ path }) =>
      clone(collections.find((c) => trimFolder(c.folderPath) === trimFolder(path)) ?? null),
    create_collection: ({ input }) => createCollection(input),
    open_collection: ({ id }) => {
      const c = collections.find((x) => x.id === id);
      if (!c) throw new Error("Collection not found.");
      if (!c.folderOnline) throw new Error(`Folder is offline: ${c.folderPath}`);
      c.lastOpenedAt = nowSeconds();
      openPath(c.folderPath, c.id);
      return session();
    },
    update_collection: ({ input }) => updateCollection(input),
    relocate_collection: ({ id, newFolderPath }) => {
      const c = collections.find((x) => x.id === id);
      if (!c) throw new Error("Collection not found.");
      c.folderPath = newFolderPath;
      c.folderOnline = true;
      return clone(c);
    },
    delete_collection: ({ id }) => {
      collections = collections.filter((c) => c.id !== id);
      if (collectionId === id) collectionId = null;
      return null;
    },
    set_collection_last_tab: ({ id, tab }) => {
      const c = collections.find((x) => x.id === id);
      if (c) c.lastTab = tab;
      return null;
    },
    save_current_folder_as_collection: ({ input }) => {
      const reply = createCollection(input);
      if (!reply.collection) throw new Error("Could not save collection.");
      return reply.collection;
    },
    reveal_folder: () => null,
    set_photo_flag: ({ ids, flag }) => {
      for (const p of listed(ids)) {
        p.flag = flag;
        p.xmpSynced = true;
      }
      return clone(listed(ids));
    },
    set_photo_rating: ({ ids, rating }) => {
      for (const p of listed(ids)) {
        p.rating = rating;
        p.xmpSynced = true;
      }
      return clone(listed(ids));
    },
    update_photo_edits: ({ id, edits, persist }) => {
      const p = findPhoto(id);
      p.edits = clone(edits);
      p.edited = true;
      p.xmpSynced = persist !== false;
      p.rev += 1;
      return clone(p);
    },
    apply_edits_batch: ({ ids, edits, includeWb, groups }) => {
      const chosen = new Set<SyncGroup>(groups ?? ALL_SYNC_GROUPS);
      if (!includeWb) chosen.delete("whiteBalance");
      for (const p of listed(ids)) {
        p.edits = syncedEdits(edits as EditSliders, p.edits, chosen);
        p.edited = true;
        p.xmpSynced = true;
        p.rev += 1;
      }
      return clone(listed(ids));
    },
    reset_photo_edits: ({ ids }) => {
      for (const p of listed(ids)) {
        p.edits = neutralEdits(p.edits.asShotTemperature, p.edits.asShotTint);
        p.edited = false;
        p.xmpSynced = true;
        p.rev += 1;
      }
      return clone(listed(ids));
    },
    reset_photo_crop: ({ photoId }) => {
      const p = findPhoto(photoId);
      p.edits = {
        ...p.edits,
        cropLeft: 0,
        cropTop: 0,
        cropRight: 1,
        cropBottom: 1,
        straighten: 0,
        hasCrop: false,
        cropTouched: true,
      };
      p.xmpSynced = true;
      p.rev += 1;
      return clone(p);
    },
    get_dng_metadata_mode: () => ({ mode: dngMetadataMode }),
    set_dng_metadata_mode: ({ mode }) => {
      dngMetadataMode = mode === "sidecar" ? "sidecar" : "embed";
      return { mode: dngMetadataMode };
    },
    save_xmp_sidecars: ({ photoIds }) => {
      const chosen = photoIds.length ? listed(photoIds) : photos;
      for (const p of chosen) p.xmpSynced = true;
      return {
        saved: chosen.length,
        embeddedDng: 0,
        sidecars: chosen.length,
        failed: 0,
        photos: clone(photos),
      };
    },
    cancel_active_job: () => null,
    cancel_training_job: () => null,
    run_ai_cull: ({ options }) => runCull(options),
    apply_cull_flags: ({ includeRomantic, markMode, selectionStars }) => {
      markFromVerdicts(includeRomantic, markMode ?? "flag", selectionStars ?? 5);
      return clone(photos);
    },
    get_vision_capabilities: (): VisionCapabilities => ({ platform, vlm: clone(vlm) }),
    download_local_vlm: () => {
      vlm = {
        ...vlm,
        installed: true,
        downloading: false,
        serverRunning: true,
        downloadedBytes: DEMO_VLM_TOTAL,
        diskUsageBytes: DEMO_VLM_TOTAL,
        installDir: "/home/demo/.local/share/pelquora-editor/vlm",
      };
      return clone(vlm);
    },
    cancel_local_vlm_download: () => {
      vlm = { ...vlm, downloading: false };
      return clone(vlm);
    },
    delete_local_vlm: () => {
      vlm = {
        ...vlm,
        installed: false,
        serverRunning: false,
        downloadedBytes: 0,
        diskUsageBytes: 0,
      };
      return clone(vlm);
    },
    run_ai_auto_adjust: ({ photoIds, options, dngMode, recordFolderRun }): AutoAdjustReply => {
      const targets = adjustTargets(photoIds ?? []);
      const assist = options?.visionAssist ?? false;
      const cropMode = options?.cropMode ?? "off";
      let embeddedDng = 0;
      let sidecars = 0;
      for (const p of targets) {
        p.edits = {
          ...p.edits,
          exposure: assist ? 0.35 : 0.3,
          contrast: 12,
          highlights: -28,
          shadows: 22,
          whites: 8,
          blacks: -6,
          temperature: p.edits.asShotTemperature + (assist ? 150 : 200),
          vibrance: 14,
          saturation: 4,
        };
        if (cropMode !== "off") {
          p.edits = {
            ...p.edits,
            hasCrop: true,
            cropLeft: 0.03,
            cropTop: 0.02,
            cropRight: 0.97,
            cropBottom: 0.98,
            straighten: -1.4,
            cropTouched: true,
          };
        }
        p.edited = true;
        p.xmpSynced = true;
        p.rev += 1;
        if (dngMode === "embed" && p.filename.toLowerCase().endsWith(".dng")) embeddedDng += 1;
        else sidecars += 1;
      }
      const active = profiles.find((p) => p.isActive) ?? profiles[0];
      const record = recordFolderRun ?? (targets.length >= 2 || targets.length === photos.length);
      if (record && folder) {
        histories.set(folder, {
          ...(histories.get(folder) ?? EMPTY_HISTORY),
          lastEditAt: nowSeconds(),
          lastEditProfile: active?.name ?? null,
          lastEditCount: targets.length,
        });
      }
      return {
        photos: clone(photos),
        summary: {
          profileName: active?.name ?? "AI Profile",
          adjusted: targets.length,
          skipped: 0,
          skippedPhotos: [],
          savedMetadata: targets.length,
          embeddedDng,
          sidecars,
          saveFailed: 0,
          visionAssistUsed: assist,
          vlmAssistUsed: assist && vlm.installed,
          croppedCount: cropMode === "ruleOfThirds" ? targets.length : 0,
          straightenedCount: cropMode !== "off" ? targets.length : 0,
        },
        folderRunHistory: folder ? clone(histories.get(folder) ?? null) : null,
      };
    },
    run_ai_crop: ({ photoIds, cropMode }): AiCropReply => {
      const targets = photoIds?.length ? listed(photoIds) : photos;
      for (const p of targets) {
        p.edits = {
          ...p.edits,
          hasCrop: true,
          cropLeft: 0.03,
          cropTop: 0.02,
          cropRight: 0.97,
          cropBottom: 0.98,
          straighten: -1.4,
          cropTouched: true,
        };
        p.edited = true;
        p.xmpSynced = true;
        p.rev += 1;
      }
      return {
        photos: clone(photos),
        straightened: targets.length,
        cropped: cropMode === "ruleOfThirds" ? targets.length : 0,
        savedMetadata: targets.length,
        saveFailed: 0,
      };
    },
    list_profiles: () => clone(profiles),
    set_active_profile: ({ id }) => {
      profiles = profiles.map((p) => ({ ...p, isActive: p.id === id }));
      return clone(profiles);
    },
    create_profile: ({ name }) => {
      const id = String(name)
        .toLowerCase()
        .replace(/[^a-z0-9]+/g, "-");
      profiles = [
        {
          id,
          name,
          author: "",
          notes: "",
          isStarter: false,
          isActive: true,
          isTrained: false,
          sampleCount: 0,
          stageLabel: "Untrained",
          exposureMae: null,
          updatedUnix: nowSeconds(),
        },
        ...profiles.map((p) => ({ ...p, isActive: false })),
      ];
      return clone(profiles);
    },
    delete_profile: ({ id }) => {
      profiles = profiles.filter((p) => p.id !== id);
      if (!profiles.some((p) => p.isActive) && profiles.length) profiles[0].isActive = true;
      return clone(profiles);
    },
    import_profile: () => clone(profiles),
    train_profile: ({ profileId, maxSamples }) =>
      training(profileId, Math.min(maxSamples ?? 240, 240)),
    train_profile_from_files: ({ profileId, files }) => training(profileId, (files ?? []).length),
    train_profile_from_lightroom: ({ profileId, maxSamples }) =>
      training(profileId, Math.min(maxSamples ?? 520, 520)),
    train_profile_from_current_shoot: ({ profileId }) =>
      training(profileId, photos.filter((p) => p.edited).length),
    export_jpegs: ({ photoIds, destDir }): ExportReply => ({
      exported: (photoIds?.length ? photoIds : photos).length,
      failed: 0,
      destDir,
      errors: [],
    }),
    get_external_editor_config: (): ExternalEditorConfigReply => ({
      config: clone(editorConfig),
      detected: [
        { path: "/usr/bin/gimp", name: "GIMP" },
        { path: "/usr/bin/krita", name: "Krita" },
        { path: "/usr/bin/darktable", name: "darktable" },
      ],
    }),
    save_external_editor_config: ({ config }) => {
      editorConfig = clone(config);
      return clone(editorConfig);
    },
    edit_in_external_editor: ({ photoIds, editorPath }): EditInReply => {
      const path = String(editorPath || editorConfig.editors[0]?.path || "Editor");
      const name = leaf(path).replace(/\.(app|exe)$/i, "");
      return {
        openedPaths: listed(photoIds).map((p) => p.path.replace(/\.[^.]+$/, "-Edit.tif")),
        newPhotoIds: [],
        editorName: name,
        photos: clone(photos),
      };
    },
    pelquora_status: (): PelquoraStatus => ({
      signedIn: true,
      origin: "https://galleries.example.invalid",
      studio: "Demo Studio",
      email: "demo@example.invalid",
      plan: "Free",
      storage: "2.1 GB of 10 GB used",
    }),
    // The device sign-in needs the application's gallery service (the bridge never asks the demo).
    pelquora_start_sign_in: () => {
      throw new Error("Signing in to Pelquora Galleries needs the application.");
    },
    pelquora_poll_sign_in: () => ({
      state: "none",
      studio: "",
      message: "No sign-in request in progress.",
    }),
    pelquora_sign_out: () => null,
    pelquora_publish_gallery: ({ request }: { request?: PublishGalleryRequest }): PublishReply => ({
      galleryId: nowSeconds(),
      title: request?.title ?? "",
      url: `https://galleries.example.invalid/g/${encodeURIComponent((request?.title ?? "").toLowerCase().replace(/\s+/g, "-"))}`,
      uploaded: request?.photoIds.length ?? 0,
      failed: 0,
    }),
  };

  return {
    has(command: string) {
      return command in handlers;
    },
    handle(command: string, args: Record<string, unknown>): unknown {
      const handler = handlers[command];
      if (!handler) throw new Error(`Unknown demo command ${command}`);
      return handler(args);
    },
    findPhoto(id: string): PhotoEntry | undefined {
      return photos.find((p) => p.id === id);
    },
    findCollection(id: string): CollectionEntry | undefined {
      return collections.find((c) => c.id === id);
    },
  };
}

export type DemoLibrary = ReturnType<typeof createDemoLibrary>;
