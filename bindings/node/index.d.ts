// Type declarations of the package drevix (index.js).
export interface DrevixError extends Error {
  /** One of `codes`. */
  code: number;
  /** libdrevix's short name of the code: "no entry", "cancelled", ... */
  name: string;
}

export interface UpdateOptions {
  source: string;
  folder: string;
  key: string;
  state: string;
  dryRun?: boolean;
  adopt?: boolean;
  /** Seconds: the manifest's time limit and the base of every file's. */
  timeout?: number;
  /** Bytes a second a file's time limit allows for its size. */
  minRate?: number;
  cacert?: string;
  /** Cancels the run: it rejects with codes.CANCELLED. */
  signal?: AbortSignal;
}

export interface UpdateProgress {
  fetchedBytes: number;
  plannedBytes: number;
  donePaths: number;
  totalPaths: number;
}

export interface UpdateResult {
  outcome: 'updated' | 'installed' | 'up-to-date' | 'planned';
  warnings: string[];
}

/** Resolves to true when applied, false when already up to date. */
export function apply(oldPath: string, newPath: string, patchPath: string): Promise<boolean>;
export function update(options: UpdateOptions, onProgress?: (progress: UpdateProgress) => void): Promise<UpdateResult>;
export function errorName(code: number): string;
export const version: string;
export const codes: Readonly<Record<
  | 'OK' | 'NO_MEMORY' | 'NO_MEMORY_FOR_OLD' | 'OLD_UNREADABLE' | 'NEW_UNREADABLE' | 'PATCH_UNREADABLE'
  | 'PATCH_DAMAGED' | 'ENTRY_MISMATCH' | 'CANNOT_WRITE' | 'REFUSED' | 'CHANGED' | 'INVALID_ARGUMENT' | 'INTERNAL'
  | 'RELEASE_DAMAGED' | 'NOT_AUTHENTIC' | 'UNREACHABLE' | 'NOT_IN_SOURCE' | 'TOO_LARGE' | 'TRUNCATED'
  | 'FOLDER_REFUSED' | 'STATE_DAMAGED' | 'BUSY' | 'NO_SPACE' | 'EXPIRED' | 'ROLLED_BACK' | 'FOLDER_NOT_OURS'
  | 'OTHER_PRODUCT' | 'NO_ENTRY' | 'CANCELLED', number>>;
