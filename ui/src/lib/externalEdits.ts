/**
 * Photos whose files an external editor saved: the revision each was refreshed at, so that a
 * render of the file as it was before does not stay on screen, and the wait for the new pictures
 * before the page says the edit was reloaded.
 */
const changedAt = new Map<string, number>();

/** The photo's file changed; its pictures from `rev` on show the new file. */
export function noteFileChanged(photoId: string, rev: number): void {
  changedAt.set(photoId, rev);
}

/** The revision the photo's file last changed at, or -1. */
export function fileChangedAt(photoId: string): number {
  return changedAt.get(photoId) ?? -1;
}

/**
 * Resolves once every picture has loaded (or failed to), or after `limitMs`, whichever comes
 * first: what waits on it is never lost to a picture that does not come.
 */
export function picturesLoaded(urls: string[], limitMs: number): Promise<void> {
  if (urls.length === 0 || typeof Image === "undefined") return Promise.resolve();
  return new Promise((resolve) => {
    let left = urls.length;
    const images: HTMLImageElement[] = [];
    const finish = () => {
      clearTimeout(timer);
      for (const img of images) {
        img.onload = null;
        img.onerror = null;
      }
      resolve();
    };
    const timer = setTimeout(finish, limitMs);
    for (const url of urls) {
      const img = new Image();
      img.onload = img.onerror = () => {
        left -= 1;
        if (left === 0) finish();
      };
      images.push(img);
      img.src = url;
    }
  });
}
