import { loadEnv } from "vite";
import { defineConfig } from "vitest/config";

// The viewer uses the host's STUN servers: the CMake build passes them from the build settings.
// Unit tests run without them and get a placeholder.
function stunServers(command: string, mode: string): string[] {
  const list = loadEnv(mode, ".", "TAMSVELO_").TAMSVELO_STUN_SERVERS;
  if (list) return list.split(",").filter((s) => s !== "");
  if (command === "build") throw new Error("TAMSVELO_STUN_SERVERS is not set (the CMake build sets it)");
  return ["stun:stun.test.invalid:3478"];
}

// One module script, one style sheet, index.html and the files of public/: the shell embeds
// exactly these. Qt's engine cannot fetch() the app scheme, so nothing is split or loaded later.
export default defineConfig(({ command, mode }) => ({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  define: { __TAMSVELO_STUN_SERVERS__: JSON.stringify(stunServers(command, mode)) },
  build: {
    target: "es2020",
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: { environment: "node" },
}));
