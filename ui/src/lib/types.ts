// Records that travel between the page and the native side, with the field names the native
// side uses.

export type Flag = -1 | 0 | 1;
export type DngMode = "embed" | "sidecar";
export type CropMode = "off" | "basicStraighten" | "ruleOfThirds";
export type TabName = "cull" | "edit" | "deliver";
export type CollectionStatus = "new" | "culled" | "edited" | "delivered";

export interface EditSliders {
  exposure: number;
  contrast: number;
  highlights: number;
  shadows: number;
  whites: number;
  blacks: number;
  temperature: number;
  asShotTemperature: number;
  tint: number;
  asShotTint: number;
  vibrance: number;
  saturation: number;
  texture: number;
  clarity: number;
  dehaze: number;
  hsl: number[];
  hasCrop: boolean;
  cropLeft: number;
  cropTop: number;
  cropRight: number;
  cropBottom: number;
  straighten: number;
  cropTouched: boolean;
}

export interface FaceReport {
  bbox: number[];
  sharpness: number;
  eyesOpenScore: number;
  eyesClosed: boolean;
}

export type CullStatus =
  | "keep"
  | "closedEyes"
  | "review"
  | "blurry"
  | "romanticClosedEyes"
  | "lowQuality"
  | "duplicate";

export interface CullResult {
  status: CullStatus;
  sharpnessScore: number;
  faceCount: number;
  faces: FaceReport[];
  romanticCoupleExempt: boolean;
  burstGroupId: number | null;
  burstBest: boolean;
  reason: string;
  vlmQualityScore: number | null;
  qualityTags: string[];
}

export interface PhotoEntry {
  id: string;
  filename: string;
  path: string;
  isRaw: boolean;
  width: number;
  height: number;
  capturedUnix: number | null;
  camera: string;
  lens: string;
  iso: number;
  aperture: number;
  shutter: string;
  flag: Flag;
  rating: number;
  label: string;
  edits: EditSliders;
  edited: boolean;
  xmpSynced: boolean;
  cull: CullResult | null;
  rev: number;
}

export interface CollectionEntry {
  id: string;
  name: string;
  folderPath: string;
  shootDate: string;
  notes: string;
  tags: string[];
  profileId: string | null;
  status: CollectionStatus | string;
  lastTab: TabName | string;
  archived: boolean;
  photoCount: number;
  pickedCount: number;
  editedCount: number;
  hasCover: boolean;
  coverRev: number;
  galleryUrl: string | null;
  galleryTitle: string | null;
  createdAt: number;
  updatedAt: number;
  lastOpenedAt: number | null;
  folderOnline: boolean;
}

export interface CullSummary {
  analyzed: number;
  keep: number;
  romanticKept: number;
  blurry: number;
  closedEyes: number;
  lowQuality: number;
  duplicates: number;
  review: number;
  faceDetectorActive: boolean;
  localVlmActive: boolean;
  engineUsed: string;
  vlmReviewed: number;
  vlmRescuedEyes: number;
  vlmAvgScore: number | null;
}

export interface FolderRunHistory {
  lastCullAt: number | null;
  lastCullEngine: string | null;
  lastCullAnalyzed: number | null;
  lastCullKeepers: number | null;
  lastEditAt: number | null;
  lastEditProfile: string | null;
  lastEditCount: number | null;
}

export interface SessionReply {
  folder: string | null;
  photos: PhotoEntry[];
  recentFolders: string[];
  collection: CollectionEntry | null;
  lastCullSummary: CullSummary | null;
  folderRunHistory: FolderRunHistory | null;
}

export interface ProfileSummary {
  id: string;
  name: string;
  author: string;
  notes: string;
  isStarter: boolean;
  isActive: boolean;
  isTrained: boolean;
  sampleCount: number;
  stageLabel: string;
  exposureMae: number | null;
  updatedUnix: number;
}

export interface TrainingResult {
  profileId: string;
  profileName: string;
  added: number;
  updated: number;
  totalSamples: number;
  skipped: number;
  stageLabel: string;
  canceledEarly: boolean;
  reusedSaved?: number | null;
  smartPreviewsUsed?: number | null;
}

export interface LocalVlmStatus {
  supportedOnPlatform: boolean;
  installed: boolean;
  downloading: boolean;
  serverRunning: boolean;
  modelName: string;
  totalBytes: number;
  downloadedBytes: number;
  diskUsageBytes: number;
  installDir: string;
}

export interface VisionCapabilities {
  platform: string;
  vlm: LocalVlmStatus;
}

export interface JobProgress {
  job: string;
  done: number;
  total: number;
  label: string;
}

export interface VlmDownloadProgress {
  stage: string;
  downloadedBytes: number;
  totalBytes: number;
  percent: number;
}

export interface CullOptions {
  engineMode: "basic" | "localVisionModel";
  qualityThreshold: number;
  allowRomanticClosedEyes: boolean;
  blurThreshold: number;
  eyesClosedThreshold: number;
  groupDuplicates: boolean;
  duplicateSensitivity: number;
  autoApplyFlags: boolean;
  markMode: "flag" | "star";
  selectionStars: number;
}

export interface AutoAdjustOptions {
  visionAssist: boolean;
  cropMode: CropMode;
}

export interface CreateCollectionInput {
  name: string;
  folderPath: string;
  shootDate?: string;
  notes?: string;
  tags: string[];
  profileId: string | null;
  lastTab?: TabName;
}

export interface UpdateCollectionInput {
  id: string;
  name?: string;
  shootDate?: string;
  notes?: string;
  tags?: string[];
  profileId?: string | null;
  archived?: boolean;
}

export interface ExternalEditorEntry {
  path: string;
  name: string;
}

export interface ExternalEditorConfig {
  editors: ExternalEditorEntry[];
  colorSpace: "prophoto" | "adobeRgb" | "srgb" | string;
}

export interface ExternalEditorConfigReply {
  config: ExternalEditorConfig;
  detected: ExternalEditorEntry[];
}

export interface PublishGalleryRequest {
  title: string;
  purpose: "client" | "website";
  longEdge: number;
  quality: number;
  photoIds: string[];
}

export interface CullRunReply {
  photos: PhotoEntry[];
  summary: CullSummary;
  savedMetadata: number;
  saveFailed: number;
  folderRunHistory?: FolderRunHistory | null;
}

export interface AutoAdjustSummary {
  profileName: string;
  adjusted: number;
  skipped: number;
  savedMetadata: number;
  embeddedDng: number;
  sidecars: number;
  saveFailed: number;
  visionAssistUsed: boolean;
  vlmAssistUsed: boolean;
  croppedCount: number;
  straightenedCount: number;
}

export interface AutoAdjustReply {
  photos: PhotoEntry[];
  summary: AutoAdjustSummary;
  folderRunHistory?: FolderRunHistory | null;
}

export interface AiCropReply {
  photos: PhotoEntry[];
  straightened: number;
  cropped: number;
  savedMetadata: number;
  saveFailed: number;
}

export interface ExportReply {
  exported: number;
  failed: number;
  destDir: string;
}

export interface EditInReply {
  openedPaths: string[];
  newPhotoIds: string[];
  editorName: string;
  photos: PhotoEntry[];
}

export interface PelquoraStatus {
  signedIn: boolean;
  origin: string;
  studio: string;
  email: string;
  plan: string;
  storage: string;
}

export interface SignInStart {
  userCode: string;
  approvalUrl: string;
  pollInterval: number;
  expiresIn: number;
}

export interface SignInPoll {
  state: "none" | "pending" | "approved" | "denied" | "expired" | "error" | string;
  studio: string;
  message: string;
}

export interface PublishReply {
  galleryId: string;
  title: string;
  url: string;
  uploaded: number;
  failed: number;
}
