import { defineConfig } from "vite";

// Both windows' shells; the build writes them with the hashed names of their scripts.
export default defineConfig({
  base: "/",
  build: {
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { main: "index.html", prtk: "prtk.html" },
    },
  },
});
