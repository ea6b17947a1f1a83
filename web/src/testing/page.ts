// Mounting components into the test page (jsdom) and letting pending answers and renders through.
import { render, type ComponentChild } from "preact";
import { act } from "preact/test-utils";

// Enough turns of the microtask queue for a command's answer to come back and be drawn, with the
// effects of what was drawn run (they wait for a frame otherwise, which fake timers never give).
export async function settle(turns = 60) {
  await act(async () => {
    for (let i = 0; i < turns; i++) await Promise.resolve();
  });
}

export function mount(el: ComponentChild) {
  const root = document.createElement("div");
  document.body.appendChild(root);
  act(() => render(el, root));
  return {
    root,
    text: () => root.textContent ?? "",
    all: (sel: string) => Array.from(root.querySelectorAll<HTMLElement>(sel)),
    // The button whose text is exactly `label` (inside `within` when given).
    button: (label: string, within: ParentNode = root) => {
      const b = Array.from(within.querySelectorAll("button")).find((x) => x.textContent?.trim() === label);
      if (!b) throw new Error(`no button "${label}" in: ${root.textContent}`);
      return b as HTMLButtonElement;
    },
    unmount: () => {
      act(() => render(null, root));
      root.remove();
    },
  };
}
