// Records that travel between the page and the native side, with the field names the native
// side uses. The records the native side declares come from its command table through the
// generated module (./generated/commands); the others are written here: the payloads of events
// and the records the page reads in its own form.
import type {
  ExternalEditorConfig,
  ExternalEditorEntry,
  FolderRunHistory,
  LocalVlmStatus,
  PhotoEntry,
  SessionSnapshot,
  SkippedFile,
} from "./generated/commands";

export type {
  CollectionEntry,
  CreateCollectionInput,
  CullResult,
  CullRunReply,
  CullStatus,
  CullSummary,
  EditSliders,
  ExternalEditorConfig,
  ExternalEditorEntry,
  FaceReport,
  FolderRunHistory,
  LocalVlmStatus,
  PhotoEntry,
  ProfileSummary,
  SessionSnapshot,
  SyncGroup,
  UpdateCollectionInput,
} from "./generated/commands";

/** The reply of the session commands (open_folder, get_session, ...). */
export type SessionReply = SessionSnapshot;

export type Flag = -1 | 0 | 1;
export type DngMode = "embed" | "sidecar";
export type CropMode = "off" | "basicStraighten" | "ruleOfThirds";
export type TabName = "cull" | "edit" | "deliver";
export type CollectionStatus = "new" | "culled" | "edited" | "delivered";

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

export interface AutoAdjustSummary {
  profileName: string;
  adjusted: number;
  skipped: number;
  /** The photos counted in `skipped`, each with why it could not be analysed. */
  skippedPhotos: SkippedFile[];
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
  /** Why each failed photo failed, in the photos' order. */
  errors: string[];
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
  galleryId: number;
  title: string;
  url: string;
  uploaded: number;
  failed: number;
}
