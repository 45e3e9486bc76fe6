/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// Both windows' shells; the build writes them with the hashed names of their scripts.
// The maker's web site that the brand button opens is a setting of the build.
export default defineConfig({
  base: "/",
  define: {
    __MAKER_SITE__: JSON.stringify(process.env.KORVANE_MAKER_SITE || "https://korvane.example/"),
  },
  // The unit tests assert what the code gives, never how fast: a test's time limit only ends one that
  // hangs, and a loaded machine may take several times the usual seconds over the largest of them.
  test: {
    testTimeout: 120_000,
  },
  build: {
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { main: "index.html", prtk: "prtk.html" },
    },
  },
});
