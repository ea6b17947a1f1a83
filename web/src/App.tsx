import { useState } from "preact/hooks";
import { closeWindow } from "./bridge";
import { HomeView } from "./home/HomeView";
import { Viewer } from "./viewer/Viewer";
import { readViewTarget } from "./viewTarget";

// A window whose address names a device is a pop-out viewer of it; the main window has none.
export function App() {
  const [target] = useState(() => readViewTarget(window.location.href));
  if (target)
    return <Viewer target={target} initialMon={target.mon} popout onClose={() => void closeWindow().catch(() => {})} />;
  return <HomeView />;
}
