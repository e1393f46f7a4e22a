// The empty state of the cull, edit and deliver pages: a heading, an optional hint and the button
// that opens a shoot folder without a collection. When the open folder holds no photos, it says so.
import { FolderOpen } from "lucide-react";
import * as bridge from "../lib/bridge";
import { folderLeafName, openQuickEditFolder, useSession } from "../store/appStore";

export function ShootFolderPrompt({
  testId,
  title,
  hint,
}: {
  testId: string;
  title: string;
  hint?: string;
}) {
  const folder = useSession((s) => s.folder);
  const emptyFolderOpen = folder !== null && folder !== "";
  return (
    <div
      className="flex h-full flex-col items-center justify-center gap-3 text-center"
      data-testid={testId}
    >
      <div className="flex h-14 w-14 items-center justify-center rounded-xl bg-blue-600/20 text-blue-400">
        <FolderOpen size={26} />
      </div>
      <h2 className="text-[17px] font-semibold">
        {emptyFolderOpen ? `${folderLeafName(folder)} holds no photos` : title}
      </h2>
      {emptyFolderOpen ? (
        <p className="text-[13px] text-slate-400">Choose a folder of RAW, DNG or JPEG photos.</p>
      ) : (
        hint && <p className="text-[13px] text-slate-400">{hint}</p>
      )}
      <button
        type="button"
        className="rounded-md bg-blue-600 px-4 py-2 text-[13px] font-medium text-white hover:bg-blue-500"
        onClick={async () => {
          const chosen = await bridge.chooseFolder("Choose a Shoot Folder");
          if (chosen) await openQuickEditFolder(chosen);
        }}
      >
        Open Shoot Folder
      </button>
    </div>
  );
}
