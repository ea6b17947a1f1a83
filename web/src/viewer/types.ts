// Records the viewer shares with the rest of the page.

// The device a viewer shows: a device record, or in a pop-out window `id`, `name` and `mon`.
export interface ViewTarget {
  id: string;
  name: string;
  mon?: number | null;
}
