import { defineConfig } from "vitest/config";

// One module script, one style sheet, index.html and the files of public/: the shell embeds
// exactly these. Qt's engine cannot fetch() the app scheme, so nothing is split or loaded later.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2020",
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: { environment: "node" },
});
