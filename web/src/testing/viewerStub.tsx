// Stands in for the viewer in tests of the views around it: it shows what it was given and closes
// on its one button.
import type { ViewerProps } from "../viewer/Viewer";

export function ViewerStub({ target, initialMon, popout, onClose }: ViewerProps) {
  return (
    <div class="viewer-stub">
      <span class="props">{JSON.stringify({ target, initialMon: initialMon ?? "none", popout: popout ?? "none" })}</span>
      <button onClick={onClose}>stub-close</button>
    </div>
  );
}
